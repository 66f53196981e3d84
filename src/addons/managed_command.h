// Short-lived helper programs of the add-on platform (the LADA runtime
// probe): run to a deadline with their output read back, and nothing they
// started outliving them. The command leads a process group of its own, and
// the whole group is killed when the command has exited, when the deadline
// passes and when the caller gives up; each output stream is kept up to a
// limit (the rest is read and dropped, so the child never blocks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmarsh::addons {

struct ManagedCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  // The whole run: start, exit and reading the output to the end.
  std::chrono::milliseconds time_limit{0};
  // The most bytes kept of standard output, and separately of standard error.
  std::size_t output_limit = 0;
};

struct ManagedCommandOutput {
  std::optional<int> exit_code;    // when it exited by itself
  std::optional<int> exit_signal;  // the signal that ended it
  std::string stdout_text;         // UTF-8, invalid sequences replaced
  std::string stderr_text;

  bool success() const { return exit_code == 0; }
};

struct ManagedCommandError {
  enum class Kind { Spawn, Wait, Timeout, Abandoned };
  Kind kind = Kind::Spawn;
  std::string detail;                      // the system's text (spawn, wait)
  std::chrono::milliseconds time_limit{0};  // timeout

  // "failed to spawn managed command: …", "failed to wait for managed
  // command: …", "managed command timed out after 30.0 seconds", "managed
  // command was abandoned".
  std::string message() const;
};

using ManagedCommandResult = std::variant<ManagedCommandOutput, ManagedCommandError>;

// Runs the command on the caller's executor, never blocking it on the
// child; the group kill of a clean-up runs on `blocking_pool`. Its standard
// input is /dev/null. A non-zero exit is not an error here: the caller
// judges the status.
boost::asio::awaitable<ManagedCommandResult> run_managed_command(ManagedCommand command,
                                                                 boost::asio::thread_pool& blocking_pool);
// The same, watching `abandon` every 500 ms while the command runs: once it
// is set, the whole group is killed at once and the result is Abandoned
// (quitting never waits for a helper that may run for minutes).
boost::asio::awaitable<ManagedCommandResult> run_managed_command(ManagedCommand command,
                                                                 boost::asio::thread_pool& blocking_pool,
                                                                 std::shared_ptr<const std::atomic<bool>> abandon);

// Trimmed of white space; beyond 512 characters (code points), the first
// 512 followed by "…".
std::string clip_diagnostic_text(std::string_view text);

}  // namespace quillmarsh::addons
