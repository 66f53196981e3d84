/*
 * Starts programs with fork and execve and follows them to their end. Both ways in, the blocking
 * run() and the Child handle, go through launch(), which prepares memory before the fork and
 * learns through a close-on-exec pipe whether the exec worked. run() then feeds input and collects
 * output in one poll loop before it waits; a Child hands its pipes to the caller or leaves stderr
 * to a background thread. A pid may be signalled only until it is reaped, because the system can
 * then give the number to another process; the order of steps and the reaped_ flag keep to that.
 */
#include "util/process.h"

#include "util/unique_fd.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillmarsh::util::process {
namespace {

// The read end comes first, the write end second. Close-on-exec is set at creation, so a fork and
// exec on another thread cannot inherit the ends in between.
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The regular-file test matters because folders pass the X_OK check too.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed.
struct Prepared {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // argv and envp point into the strings of args and env. Moving a Prepared keeps those addresses
  // valid; copying it, or adding to args or env later, would not.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const Options& options) {
  if (options.argv.empty() || options.argv.front().empty())
    throw std::system_error(EINVAL, std::generic_category(), "no program to run");
  Prepared prepared;
  const auto& name = options.argv.front();
  // A name with a slash skips the PATH search. If it is relative, it is resolved in the child
  // after the chdir, so against options.cwd when that is set.
  if (name.find('/') != std::string::npos) {
    prepared.program = name;
  } else if (auto found = find_in_path(name)) {
    prepared.program = found->string();
  } else {
    throw std::system_error(ENOENT, std::generic_category(), name);
  }
  prepared.args = options.argv;

  // Starts from the program's own environment, where the first of two entries with the same name
  // wins. Then options.env is laid over it: a value replaces the variable, an empty optional
  // removes it.
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [key, value] : options.env) {
    if (value)
      env[key] = *value;
    else
      env.erase(key);
  }
  for (const auto& [key, value] : env) prepared.env.push_back(key + "=" + value);

  // Pointers are taken once both string vectors are complete, since growth could move the strings.
  // execve needs the closing null in each array.
  for (auto& arg : prepared.args) prepared.argv.push_back(arg.data());
  prepared.argv.push_back(nullptr);
  for (auto& entry : prepared.env) prepared.envp.push_back(entry.data());
  prepared.envp.push_back(nullptr);
  return prepared;
}

struct Launched {
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// Sends errno to the parent, where launch() throws it. _exit skips the exit handlers and stdio
// buffers copied from the parent, which must not run or be flushed twice.
[[noreturn]] void child_fail(int report_fd) {
  int code = errno;
  [[maybe_unused]] auto written = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// Starts the child; throws std::system_error with the system's text when it
// cannot be made or its program cannot be executed.
Launched launch(const Options& options, bool capture) {
  Prepared prepared = prepare(options);
  auto [report_read, report_write] = make_pipe();
  UniqueFd out_read, out_write, err_read, err_write;
  const bool capture_out =
      capture && (options.stdout_mode == Output::Capture || options.stdout_mode == Output::Pipe);
  const bool capture_err =
      capture && (options.stderr_mode == Output::Capture || options.stderr_mode == Output::Pipe);
  if (capture_out) std::tie(out_read, out_write) = make_pipe();
  if (capture_err) std::tie(err_read, err_write) = make_pipe();
  // A socket rather than a pipe: send() with MSG_NOSIGNAL fails with EPIPE
  // when the child stops reading, where a pipe's write would raise SIGPIPE.
  UniqueFd in_write, in_read;
  if (options.stdin_mode == Input::Data) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::system_error(errno, std::generic_category(), "socketpair");
    in_write = UniqueFd(fds[0]);
    in_read = UniqueFd(fds[1]);
  } else if (options.stdin_mode == Input::Pipe) {
    std::tie(in_read, in_write) = make_pipe();
  }
  // Both values are fetched before the fork: building the string allocates memory, and the child
  // compares its parent's pid with this one later.
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const pid_t parent = ::getpid();
  const int on_3 = options.descriptor_on_3;

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    int report = report_write.get();
    // Descriptor 3 is about to be taken; the failure report must not be
    // the descriptor that gets replaced.
    if (on_3 >= 0 && report == 3) {
      // Takes the lowest free number from 4 up and keeps close-on-exec, which the parent relies on
      // to see that the exec succeeded.
      report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
      if (report < 0) ::_exit(127);
    }
    // Blocked and ignored signals survive an exec. Without this reset the program could start deaf
    // to SIGTERM because a thread here had it blocked.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);

    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (options.stdin_mode == Input::Null && (null_fd < 0 || ::dup2(null_fd, 0) < 0)) child_fail(report);
    if ((options.stdin_mode == Input::Data || options.stdin_mode == Input::Pipe) && ::dup2(in_read.get(), 0) < 0)
      child_fail(report);
    // A pipe takes precedence, Inherit leaves the descriptor alone, and the rest goes to
    // /dev/null. Here `target` is the number that the program will see.
    auto route = [&](Output mode, int target, int pipe_end) {
      if (pipe_end >= 0) return ::dup2(pipe_end, target) >= 0;
      if (mode == Output::Inherit) return true;
      return null_fd >= 0 && ::dup2(null_fd, target) >= 0;
    };
    if (!route(options.stdout_mode, 1, capture_out ? out_write.get() : -1)) child_fail(report);
    if (!route(options.stderr_mode, 2, capture_err ? err_write.get() : -1)) child_fail(report);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report);
    // Descriptors the program holds (sockets, databases) must not leak into
    // children; the report pipe closes itself at exec.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);

    // The confinement, last before exec so that nothing above undoes it.
    if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) child_fail(report);
    if (options.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(report);
    // The parent may have died before the death signal was armed; the child
    // then belongs to another process and must not run on its own.
    if (::getppid() != parent) ::_exit(127);
    // The child leads a group numbered like its pid, which lets kill_child() address it as -pid.
    // The parent waits for the exec, so the group exists before launch() returns.
    if (options.new_process_group && ::setpgid(0, 0) != 0) child_fail(report);
    for (const auto& [resource, value] : options.limits) {
      // Soft and hard limit get the same value, so an unprivileged program cannot raise it again.
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) child_fail(report);
    }
    // This has to follow the close_range call, which marks descriptor 3 as well. That call sets
    // flags and closes nothing, so on_3 is still open here.
    if (on_3 >= 0) {
      if (::dup2(on_3, 3) < 0) child_fail(report);
      // dup2 onto itself keeps the flag, so it is cleared either way.
      const int flags = ::fcntl(3, F_GETFD);
      if (flags < 0 || ::fcntl(3, F_SETFD, flags & ~FD_CLOEXEC) != 0) child_fail(report);
    }
    ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
    // Reached only when execve failed, since it does not return on success.
    child_fail(report);
  }

  // The parent must give up its copies of the child's ends. With report_write still open, the read
  // below would never see the end of the pipe after a successful exec, and the output pipes would
  // never end either.
  report_write.reset();
  out_write.reset();
  err_write.reset();
  in_read.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A whole int is the child's errno. Zero bytes mean that the pipe closed without a report,
  // normally through the exec. The failed child is reaped here because no caller ever learns its
  // pid.
  if (got == sizeof child_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), prepared.program);
  }
  return Launched{pid, std::move(in_write), std::move(out_read), std::move(err_read)};
}

// Gives -1 when the system cannot provide one; Child::kill() then falls back to the plain pid.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return {};
  }
}

// A negative pid addresses the whole process group. The child must not have been reaped yet, or
// the number could belong to a stranger.
void kill_child(pid_t pid, bool own_group) {
  if (own_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Sets one of the two and leaves the other as it was, so callers tell the cases apart by the
// values they passed in.
void record_status(int status, int& exit_code, int& signal) {
  if (WIFEXITED(status)) {
    exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    // Without a colon left, this takes the whole rest. An empty entry means the current folder:
    // "/a::/b" tries /a, then ".", then /b.
    std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs a program to its end on the calling thread. A failed start is returned as start_error;
// after a start, on_lifecycle hears true once and false once, the latter before the reap.
Result run(const Options& options) {
  Result result;
  Launched child;
  try {
    child = launch(options, true);
  } catch (const std::system_error& e) {
    result.start_error = e.code().message();
    return result;
  }
  result.started = true;
  if (options.on_lifecycle) options.on_lifecycle(child.pid, true);

  using Clock = std::chrono::steady_clock;
  const bool has_deadline = options.timeout.has_value();
  // Without a timeout the deadline is the largest time point, so the comparison in the wait loop
  // below never holds.
  const auto deadline = has_deadline ? Clock::now() + *options.timeout : Clock::time_point::max();
  auto drain = [&](UniqueFd& fd, std::string& into) {
    char buffer[65536];
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      // Bytes beyond the limit are still read, then dropped, so that the child does not block on a
      // full pipe. With a limit of 100, 90 bytes held and 30 read, 10 are kept and truncated is
      // set.
      std::size_t room = options.capture_limit > into.size() ? options.capture_limit - into.size() : 0;
      std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(got));
      into.append(buffer, keep);
      if (keep < static_cast<std::size_t>(got)) result.truncated = true;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  };
  std::string_view input = options.input;
  // With nothing to send, closing at once lets the child read end of file.
  if (child.in.get() >= 0 && input.empty()) child.in.reset();
  auto feed = [&] {
    while (!input.empty()) {
      // Must not block: a child stuck writing output that nobody drains would never get round to
      // reading its input. When the socket is full, the poll loop calls again later.
      const ssize_t sent = ::send(child.in.get(), input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (sent < 0) {
        result.input_failed = true;
        break;
      }
      input.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Reached after the last byte or a failed send; the close is the child's end of input.
    child.in.reset();
  };
  while (child.out.get() >= 0 || child.err.get() >= 0 || child.in.get() >= 0) {
    pollfd fds[3];
    int count = 0;
    if (child.out.get() >= 0) fds[count++] = {child.out.get(), POLLIN, 0};
    if (child.err.get() >= 0) fds[count++] = {child.err.get(), POLLIN, 0};
    if (child.in.get() >= 0) fds[count++] = {child.in.get(), POLLOUT, 0};
    int wait_ms = -1;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Output collected so far is kept, but the streams are closed undrained, since a descendant
      // could hold them open long after the kill.
      if (left <= 0) {
        result.timed_out = true;
        kill_child(child.pid, options.new_process_group);
        if (child.in.get() >= 0) result.input_failed = true;
        child.in.reset();
        child.out.reset();
        child.err.reset();
        break;
      }
      // Waits at most a second at a time, which keeps the value within an int; each round works
      // out the remaining time afresh.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count && ready > 0; ++i) {
      // A hang-up or error also sets revents, and the read or send that follows then finds the end
      // and closes the stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.in.get())
        feed();
      else if (fds[i].fd == child.out.get())
        drain(child.out, result.out);
      else
        drain(child.err, result.err);
    }
  }

  // Without captured streams (or once they closed) the wait itself honours
  // the deadline. The pid stays ours until the reap: the wait looks without
  // reaping, the registry hears of the end, and only then is it reaped.
  int status = 0;
  while (true) {
    // While a deadline is pending the wait must return at once so the clock can be checked. After
    // a kill it may block, as SIGKILL ends the child soon.
    const bool poll_only = has_deadline && !result.timed_out;
    siginfo_t info{};
    const int waited =
        ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT | (poll_only ? WNOHANG : 0));
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      if (options.on_lifecycle) options.on_lifecycle(child.pid, false);
      return result;
    }
    // With WNOHANG, waitid succeeds even when nothing has ended and leaves si_pid at zero, hence
    // the fresh info in each round.
    if (info.si_pid != 0) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      kill_child(child.pid, options.new_process_group);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (options.on_lifecycle) options.on_lifecycle(child.pid, false);
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  record_status(status, result.exit_code, result.signal);
  return result;
}

// Shared by the child's handle and its drain thread, which outlives the
// handle when a descendant keeps the pipe open.
struct Child::Tail {
  std::mutex mutex;
  std::condition_variable closed_cv;
  std::string text;
  // Set once the drain thread has read its last byte; stderr_tail() waits for it on closed_cv.
  bool closed = false;
};

namespace {

// Runs on its own detached thread and owns the descriptor. The lock is taken after the blocking
// read, so stderr_tail() is not held up by a silent child.
void drain_into_tail(UniqueFd fd, const std::shared_ptr<Child::Tail>& tail) {
  char buffer[STDERR_READ_CHUNK];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(tail->mutex);
    tail->text.append(buffer, static_cast<std::size_t>(got));
    // Drops the oldest bytes: a text 10 bytes over the limit loses its first 10.
    if (tail->text.size() > STDERR_TAIL_BYTES) tail->text.erase(0, tail->text.size() - STDERR_TAIL_BYTES);
  }
  std::lock_guard lock(tail->mutex);
  tail->closed = true;
  tail->closed_cv.notify_all();
}

}  // namespace

// The source is left with pid -1 and no kill on drop, so its destructor does nothing and the child
// has a single owner.
Child::Child(Child&& other) noexcept
    : tail_(std::move(other.tail_)),
      pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      kill_on_drop_(std::exchange(other.kill_on_drop_, false)),
      pidfd_(std::move(other.pidfd_)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      exit_signal_(other.exit_signal_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is dealt with first, because overwriting pid_ would lose the means to
    // kill and reap it.
    drop();
    tail_ = std::move(other.tail_);
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    kill_on_drop_ = std::exchange(other.kill_on_drop_, false);
    pidfd_ = std::move(other.pidfd_);
    stdin_pipe_ = std::move(other.stdin_pipe_);
    stdout_pipe_ = std::move(other.stdout_pipe_);
    stderr_pipe_ = std::move(other.stderr_pipe_);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    exit_signal_ = other.exit_signal_;
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  // Without kill_on_drop the child simply runs on after its handle is gone.
  if (!kill_on_drop_ || pid_ < 0 || reaped_) return;
  kill_group();
  kill();
  // SIGKILL ends it within moments; the zombie is collected off this thread.
  std::thread([pid = pid_] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // From here the detached thread owns the reap, so this handle must not signal the pid again.
  reaped_ = true;
}

// A pidfd names the process itself, not a number that may be reused. True means that the signal
// was sent or that there is nothing left to kill.
bool Child::kill() {
  if (pid_ < 0 || reaped_) return true;
  int result = pidfd_ ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U))
                      : ::kill(pid_, SIGKILL);
  return result == 0 || errno == ESRCH;
}

// Gives texts such as "exit status: 1" or "signal: 9 (SIGKILL)". The unknown case arises when the
// child was reaped elsewhere and its status was lost.
std::string Child::exit_description() const {
  if (exit_code_) return "exit status: " + std::to_string(*exit_code_);
  if (exit_signal_) {
    const auto name = signal_name(*exit_signal_);
    return "signal: " + std::to_string(*exit_signal_) + (name.empty() ? "" : " (" + name + ")");
  }
  return reaped_ ? "exit status: unknown" : "still running";
}

Child Child::spawn(const Options& options) {
  Options effective = options;
  // The handle keeps no captured stdout, and a pipe without a reader would fill up and stall the
  // child. Captured stderr stays allowed, because the drain thread below reads it.
  if (effective.stdout_mode == Output::Capture) effective.stdout_mode = Output::Discard;
  Launched launched = launch(effective, true);
  Child child;
  child.pid_ = launched.pid;
  child.own_group_ = options.new_process_group;
  child.kill_on_drop_ = options.kill_on_drop;
  // The child cannot have been reaped yet, so the pid is still its own.
  child.pidfd_ = UniqueFd(open_pidfd(launched.pid));
  if (options.stdin_mode == Input::Pipe) child.stdin_pipe_ = std::move(launched.in);
  if (options.stdout_mode == Output::Pipe) child.stdout_pipe_ = std::move(launched.out);
  if (options.stderr_mode == Output::Pipe) {
    child.stderr_pipe_ = std::move(launched.err);
  } else if (launched.err.get() >= 0) {
    child.tail_ = std::make_shared<Tail>();
    std::thread(drain_into_tail, std::move(launched.err), child.tail_).detach();
  }
  return child;
}

std::string Child::stderr_tail() const {
  if (!tail_) return {};
  // While the child runs this returns what has arrived so far. After the reap it gives the drain
  // thread up to a second to take in the last output.
  std::unique_lock lock(tail_->mutex);
  // A descendant may hold the pipe past the child's end: do not wait long.
  if (reaped_) tail_->closed_cv.wait_for(lock, std::chrono::seconds(1), [&] { return tail_->closed; });
  return tail_->text;
}

// The one place where a handle records how its child ended. Returns true when nothing is left to
// wait for, false when a non-blocking look finds the child still running.
bool Child::reap(bool block) {
  if (pid_ < 0 || reaped_) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    reaped_ = true;
    // -1 and 0 cannot come from a real exit or signal, so they show which of the two
    // record_status() left unset.
    int code = -1, signal = 0;
    record_status(status, code, signal);
    if (code >= 0) exit_code_ = code;
    if (signal != 0) exit_signal_ = signal;
    return true;
  }
  // ECHILD: somebody else reaped it; it is gone either way.
  if (done < 0) {
    reaped_ = true;
    return true;
  }
  return false;
}

bool Child::running() { return !reap(false); }

// Looks at least once, even for a zero duration. The pauses grow 1, 2, 4, 8, 16, 32 and then 50
// ms, and are not cut to the deadline, so the answer can come about one pause late.
bool Child::wait_for(std::chrono::milliseconds for_at_most) {
  const auto deadline = std::chrono::steady_clock::now() + for_at_most;
  auto pause = std::chrono::milliseconds(1);
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

void spawn_and_forget(const Options& options) {
  // Nobody reads what it says, and what it starts (a browser) may hold the
  // pipe for ever.
  Options quiet = options;
  if (quiet.stdout_mode == Output::Capture) quiet.stdout_mode = Output::Discard;
  if (quiet.stderr_mode == Output::Capture) quiet.stderr_mode = Output::Discard;
  auto child = std::make_shared<Child>(Child::spawn(quiet));
  // The thread holds the handle until the child ends and is reaped. If it were destroyed here
  // instead, kill_on_drop would end the program just started.
  std::thread([child] { child->wait(); }).detach();
}

void Child::kill_group() {
  if (pid_ < 0 || reaped_) return;
  kill_child(pid_, own_group_);
}

}  // namespace quillmarsh::util::process
