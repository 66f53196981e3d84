// Child processes (ffmpeg, ffprobe, xdg-open, dbus-send, sidecars, ...): the
// one place the program starts them. Every child gets a parent-death signal
// (SIGKILL) and, unless asked otherwise, its own process group, so killing
// the group takes its descendants along; descriptors other than the three
// standard ones are closed in the child; output is captured with a limit.
//
// The parent-death signal fires when the *thread* that started the child
// ends. Start long-lived children from threads that live as long as the
// program (the blocking pool, the runtime), never from a short-lived thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace quillmarsh::util::process {

// Data (run() only): `Options::input` is written to the child's standard
// input, which then closes; a child that stops reading before the end makes
// Result::input_failed true.
// Pipe (Child only): the write end is handed to the caller (take_stdin), who
// may make it non-blocking; closing it gives the child end of file.
enum class Input { Null, Inherit, Data, Pipe };
// Pipe (Child only): the read end is handed to the caller (take_stdout,
// take_stderr), who must keep reading it, or the child blocks once the pipe
// is full.
enum class Output { Discard, Capture, Inherit, Pipe };

struct Options {
  // argv[0] is the program: a path when it holds a "/", else looked up in
  // PATH (as the shell does) before the child is made.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd = {};
  Input stdin_mode = Input::Null;
  // With Input::Data; must stay valid until run() returns.
  std::string_view input = {};
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // Bytes kept per captured stream; the rest is read and dropped.
  std::size_t capture_limit = 16 * 1024 * 1024;
  // run(): the child's whole process group is killed when it runs longer.
  std::optional<std::chrono::milliseconds> timeout = {};
  bool new_process_group = true;
  // Child only: the destructor of the last handle kills the child's group
  // (SIGKILL) when it has not been reaped, and reaps it in the background.
  bool kill_on_drop = false;
  // Confinement applied in the child just before exec, in this order: the
  // parent-death signal, no-new-privileges, the check that the parent is
  // still the one that forked it, the own process group, the resource
  // limits, and `descriptor_on_3` placed on descriptor 3 without
  // close-on-exec. A failing step stops the start with its system error.
  int parent_death_signal = SIGKILL;
  bool no_new_privileges = false;
  // Each resource (RLIMIT_*) gets this value as both its soft and hard limit.
  std::vector<std::pair<int, rlim_t>> limits = {};
  // A descriptor of the caller's that the child finds on 3 (the only one
  // besides the standard three that it inherits); -1 for none.
  int descriptor_on_3 = -1;
  // Variables set (value) or removed (nullopt) in the child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  // run() only: called with the child's pid once it runs (true) and again
  // just before it is reaped (false), so that a registry which may kill its
  // group meanwhile (the orderly stop) never signals a reused pid.
  std::function<void(pid_t, bool running)> on_lifecycle = {};
};

struct Result {
  // False when the child could not be made or its program not executed;
  // `start_error` then says why (the system's text).
  bool started = false;
  std::string start_error;
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;  // the signal that ended it, 0 when none
  bool timed_out = false;
  bool truncated = false;  // a captured stream exceeded the limit
  bool input_failed = false;  // Input::Data could not be written whole
  std::string out;
  std::string err;

  bool success() const { return started && exit_code == 0 && !timed_out && !input_failed; }
};

// Starts the child, collects its output and waits for it to end. Blocking.
Result run(const Options& options);

// How much of a long-lived child's standard error is kept: its last bytes,
// where a failing tool (ffmpeg) puts its reason, read in chunks of this size.
inline constexpr std::size_t STDERR_TAIL_BYTES = 8192;
inline constexpr std::size_t STDERR_READ_CHUNK = 4096;

// A child that runs on its own (not waited for by the caller at once). The
// destructor does not kill it; call kill_group() for that. Standard output
// in mode Capture is treated as Discard (nobody reads it); standard error in
// mode Capture is drained by a thread of its own, so the child never blocks
// on a full pipe, and only its last STDERR_TAIL_BYTES are kept.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Throws std::system_error when the child cannot be started.
  static Child spawn(const Options& options);

  pid_t pid() const { return pid_; }
  bool running();  // false once it has ended (and been reaped here)
  // Waits at most `for_at_most` for the child to end; true when it has.
  bool wait_for(std::chrono::milliseconds for_at_most);
  // Waits for the child to end, however long that takes.
  void wait() { reap(true); }
  // SIGKILL to its process group (or to it alone when it has none).
  void kill_group();
  // SIGKILL to the child alone, through its process descriptor when the
  // system gave one (immune to the pid being reused), else by pid. False
  // (errno set) when the signal could not be sent; a child that is already
  // gone counts as killed.
  bool kill();
  // The process descriptor (pidfd_open), -1 when the system has none. It
  // becomes readable when the child ends: a reactor can wait on it.
  int pidfd() const { return pidfd_.get(); }
  // The read ends of the Pipe streams (the write end for standard input);
  // an invalid descriptor after the first take or when the stream was not
  // piped.
  UniqueFd take_stdin() { return std::move(stdin_pipe_); }
  UniqueFd take_stdout() { return std::move(stdout_pipe_); }
  UniqueFd take_stderr() { return std::move(stderr_pipe_); }
  // "exit status: N" or "signal: N (SIGNAME)" once reaped, as the log and
  // status texts show it; "still running" before.
  std::string exit_description() const;
  std::optional<int> exit_code() const { return exit_code_; }
  // The signal that ended it, once reaped; nothing when it exited by itself.
  std::optional<int> exit_signal() const { return exit_signal_; }

  // The last bytes the child wrote to standard error (empty unless it was
  // captured). Once the child has been reaped, waits a moment for the pipe
  // to close so that its final words are included.
  std::string stderr_tail() const;

  struct Tail;

 private:
  bool reap(bool block);
  void drop();

  std::shared_ptr<Tail> tail_;
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  UniqueFd pidfd_;
  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  std::optional<int> exit_signal_;
};

// Starts a child that nobody waits for (xdg-open, for example); a detached
// thread reaps it when it ends. Throws std::system_error when it cannot start.
void spawn_and_forget(const Options& options);

// The first executable named `program` in PATH, or nullopt.
std::optional<std::filesystem::path> find_in_path(const std::string& program);

}  // namespace quillmarsh::util::process
