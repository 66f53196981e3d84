// Stale listeners for the tests of port recovery and of the add-on start:
// processes that hold a port with a parent that is not the test. A small
// Python launcher forks the listener away and, being a child subreaper,
// adopts it again, so the listener's parent is alive, readable and not this
// program, whatever pid 1 is on the machine (in a container it may be
// neither init nor readable, and an orphan given to it could not be proved
// to be stale).
#pragma once

#include "util/process.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::test {

// The Python interpreter's own file (not a wrapper in PATH that starts it).
std::string python_binary();

// The launched listener and everything it started; all of it is killed
// (SIGKILL) when the object goes, and dies with this process should it end
// first (a test killed at its time limit). `config`, a JSON object:
//   argv, cwd       the listener's command line and folder
//   own_group       whether the listener leads its own process group (default true)
//   inherit_port    the listener binds this port itself, then runs argv keeping it
//   shared_port     instead of argv: listen on this port, fork, both keep the socket
// Each process writes its pid to `pid_dir`/<role> (listener, twin);
// without a pid_dir nothing is written (a listener of another user) and the
// caller ends the listener itself. `prefix` goes before the launcher's
// command (setpriv ...); `python` runs it (python_binary() when empty).
class StaleListener {
 public:
  StaleListener(nlohmann::json config, std::filesystem::path pid_dir, std::vector<std::string> prefix = {},
                std::string python = {});
  ~StaleListener();
  StaleListener(const StaleListener&) = delete;
  StaleListener& operator=(const StaleListener&) = delete;

  // The pid a role wrote, once it has (waiting at most `within`).
  std::optional<pid_t> pid_of(const std::string& role,
                              std::chrono::milliseconds within = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path pid_dir_;
  util::process::Child launcher_;
};

}  // namespace quillmarsh::test
