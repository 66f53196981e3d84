// The server harness (tests/e2e/serve_for_tests.cpp: the real state and the
// program's router on a free loopback port) run as a process of its own, for
// tests whose server must live under limits of its own (a lowered open-file
// limit) while the test's clients do not count against them. The process
// ends with the object (its standard input closes; it is killed when it does
// not end within seconds).
#pragma once

#include "support/temp_dir.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillmarsh::test {

class ServerProcess {
 public:
  struct Options {
    std::optional<std::string> settings_json{};
    // Loopback source address -> the peer a connection from it is served as.
    std::map<std::string, std::string> peer_addresses{};
    // The process's open-file limit, soft and hard.
    std::optional<unsigned> open_files{};
  };

  // Starts the process and waits (at most 30 seconds) until it listens;
  // throws std::runtime_error when it does not.
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the process wrote to its standard output and error so far.
  std::string output() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

// The number of descriptors process `pid` holds now (entries of /proc/<pid>/fd).
std::size_t open_descriptors(pid_t pid);

}  // namespace quillmarsh::test
