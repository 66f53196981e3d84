// Starts of the real program as a desktop would make them, each in a home of
// its own (HOME and the XDG directories), with its own data directory, on a
// port the kernel chooses when it binds, and with its output in a file the test reads: the first start
// that runs until it is ended, and second starts that hand over and return.
#pragma once

#include "support/temp_dir.h"
#include "util/process.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

using namespace std::chrono_literals;

// Where the build put the program, its page build, and the folder for the tests' screenshots. Named in one file
// only, so that the others compile the same in every checkout (and a compiler cache serves them).
const std::filesystem::path& program_binary();
const std::filesystem::path& frontend_dist();
const std::filesystem::path& test_output_dir();

// Where one program keeps its files, and the variables its starts get.
class ProgramHome {
 public:
  ProgramHome();

  const std::filesystem::path& root() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home_ / "data"; }
  // Adds a variable (nothing: removes it) for every later start.
  void set(std::string name, std::optional<std::string> value);
  // Later starts run this program file instead of the build's (a copy of it elsewhere).
  void use_program(std::filesystem::path program) { program_ = std::move(program); }
  util::process::Options options(std::vector<std::string> arguments, const std::filesystem::path& output) const;

 private:
  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  std::filesystem::path program_ = program_binary();
};

class ProgramRun {
 public:
  // Starts the program; its standard output and error go to a file in the home.
  ProgramRun(const ProgramHome& home, std::vector<std::string> arguments = {});
  // A program still running is killed with its process group.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return child_.pid(); }
  std::string output() const;
  // Waits until the output holds `fragment`; false (and the output in the
  // failure message) when it does not come in time.
  bool wait_output(const std::string& fragment, std::chrono::milliseconds limit = 60s) const;
  std::size_t count_output(const std::string& fragment) const;
  // The port of the program's first "Listening on" line, waiting for it; 0
  // (and a failure) when it does not come in time.
  std::uint16_t port() const;
  bool running() { return child_.running(); }
  // The exit status once the program ended, waiting up to `limit`; nothing
  // when it is still running or was ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s);
  // Every process below the program, now.
  std::set<pid_t> descendants() const;

 private:
  std::filesystem::path output_;
  util::process::Child child_;
};

// A second start with `arguments` from `working_directory`: run to its end.
util::process::Result start_again(const ProgramHome& home, std::vector<std::string> arguments,
                                  const std::filesystem::path& working_directory);

// Whether none of `processes` is alive any more (ended processes that wait
// to be reaped count as ended), waiting up to `limit`.
bool all_ended(const std::set<pid_t>& processes, std::chrono::milliseconds limit = 15s);

// A running program's API over loopback, with curl as the client. An answer
// that is no JSON reads as a discarded value.
class ProgramApi {
 public:
  explicit ProgramApi(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) const;

 private:
  std::string base_;
};

}  // namespace quillmarsh::test
