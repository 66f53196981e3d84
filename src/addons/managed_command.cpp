#include "addons/managed_command.h"

#include "util/process.h"
#include "util/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/fmt/fmt.h>
#include <unicode/utf8.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

namespace quillmarsh::addons {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 8192;
constexpr std::size_t DIAGNOSTIC_LIMIT = 512;
constexpr auto CLEANUP_STEP_LIMIT = std::chrono::seconds(2);
constexpr auto ABANDON_TICK = std::chrono::milliseconds(500);

// Kills the command's whole process group unless disarmed: a caller that
// gives up (its task cancelled or destroyed) leaves nothing running.
struct GroupGuard {
  pid_t group = -1;
  ~GroupGuard() {
    if (group > 0) ::kill(-group, SIGKILL);
  }
  void disarm() { group = -1; }
};

// The two output readers' shared state; it lives on the run's strand (the
// executor handed in is that strand).
struct Readers {
  Readers(const asio::any_io_executor& strand, std::size_t limit)
      : out(strand), err(strand), both_done(strand, asio::steady_timer::time_point::max()), limit(limit) {}

  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  // Cancelled when both readers have finished: what the run waits on.
  asio::steady_timer both_done;
  std::size_t limit;
  int finished = 0;
  std::string out_text;
  std::string err_text;
  std::optional<std::string> failure;

  void close() {
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
};

// Reads one pipe to its end, keeping at most `limit` bytes.
asio::awaitable<void> read_pipe(std::shared_ptr<Readers> readers, bool is_out) {
  asio::posix::stream_descriptor& pipe = is_out ? readers->out : readers->err;
  std::string kept;
  kept.reserve(std::min(readers->limit, READ_CHUNK));
  std::array<char, READ_CHUNK> chunk{};
  boost::system::error_code ec;
  while (true) {
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && kept.size() < readers->limit) kept.append(chunk.data(), std::min(n, readers->limit - kept.size()));
    if (ec) break;
  }
  if (ec != asio::error::eof) {
    // Cancelled by the end of the run, or a read that failed: no success then.
    if (ec != asio::error::operation_aborted && !readers->failure) readers->failure = ec.message();
  }
  (is_out ? readers->out_text : readers->err_text) = util::utf8_lossy(kept);
  if (++readers->finished == 2) readers->both_done.cancel();
}

// Waits on the strand until `fd` (a process descriptor) is readable, or
// `until` has passed. The error of the wait when it failed.
// With `abandon`, the wait also ends (abandoned) within a tick of it being set.
struct ExitWait {
  bool exited = false;
  std::optional<std::string> failure;
  bool abandoned = false;
};
using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;
asio::awaitable<ExitWait> wait_for_exit(asio::posix::stream_descriptor& process, Clock::time_point until,
                                        const AbandonFlag& abandon = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    if (abandon && abandon->load()) co_return ExitWait{false, std::nullopt, true};
    const Clock::time_point wake = abandon ? std::min(until, Clock::now() + ABANDON_TICK) : until;
    asio::steady_timer timer(executor, wake);
    auto [order, wait_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            process.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) {
      if (Clock::now() >= until) co_return ExitWait{};
      continue;
    }
    if (wait_error) co_return ExitWait{false, wait_error.message()};
    co_return ExitWait{true, std::nullopt};
  }
}

// Waits until both readers have finished or `until` has passed; true when they have.
asio::awaitable<bool> wait_for_readers(std::shared_ptr<Readers> readers, Clock::time_point until) {
  if (readers->finished == 2) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto [order, done_error, timer_error] =
      co_await asio::experimental::make_parallel_group(readers->both_done.async_wait(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)done_error;
  (void)timer_error;
  co_return order[0] == 0 && readers->finished == 2;
}

// SIGKILL to the group from the blocking pool; waits at most 2 s for it.
asio::awaitable<void> kill_group_from_pool(pid_t group, asio::thread_pool& pool) {
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(executor, Clock::now() + CLEANUP_STEP_LIMIT);
  auto kill_group = [group, done, executor] {
    ::kill(-group, SIGKILL);
    asio::post(executor, [done] { done->cancel(); });
  };
  asio::post(pool, kill_group);
  boost::system::error_code ignored;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// After a failed wait or a timeout: the group killed, the child reaped as
// far as 4 s allow, the readers stopped.
asio::awaitable<void> clean_up(util::process::Child& child, asio::posix::stream_descriptor& process,
                               std::shared_ptr<Readers> readers, GroupGuard& guard, asio::thread_pool& pool) {
  co_await kill_group_from_pool(child.pid(), pool);
  if (child.running()) co_await wait_for_exit(process, Clock::now() + CLEANUP_STEP_LIMIT);
  child.running();  // collects the status if it has ended meanwhile
  readers->close();
  guard.disarm();
}

asio::awaitable<ManagedCommandResult> run_on_strand(ManagedCommand command, asio::thread_pool& pool,
                                                   AbandonFlag abandon) {
  auto strand = co_await asio::this_coro::executor;
  // The spawn counts against the limit.
  const Clock::time_point deadline = Clock::now() + command.time_limit;
  const ManagedCommandError timed_out{ManagedCommandError::Kind::Timeout, {}, command.time_limit};

  util::process::Options options;
  options.argv.push_back(command.program.string());
  options.argv.insert(options.argv.end(), command.arguments.begin(), command.arguments.end());
  options.cwd = command.working_directory;
  // Its own group must not stop on SIGTTIN reading a terminal it does not own.
  options.stdin_mode = util::process::Input::Null;
  options.stdout_mode = util::process::Output::Pipe;
  options.stderr_mode = util::process::Output::Pipe;
  options.new_process_group = true;
  options.kill_on_drop = true;
  // Numeric libraries run single-threaded: a probe needs no thread pools.
  for (const char* name : {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "NUMEXPR_NUM_THREADS"})
    options.env.emplace_back(name, "1");

  util::process::Child child;
  try {
    child = util::process::Child::spawn(options);
  } catch (const std::system_error& error) {
    co_return ManagedCommandError{ManagedCommandError::Kind::Spawn, error.code().message(), command.time_limit};
  }
  GroupGuard guard{child.pid()};

  auto readers = std::make_shared<Readers>(strand, command.output_limit);
  readers->out.assign(child.take_stdout().release());
  readers->err.assign(child.take_stderr().release());
  asio::co_spawn(strand, read_pipe(readers, true), asio::detached);
  asio::co_spawn(strand, read_pipe(readers, false), asio::detached);

  asio::posix::stream_descriptor process(strand);
  if (child.pidfd() >= 0) {
    int watched = ::dup(child.pidfd());
    if (watched >= 0) process.assign(watched);
  }
  if (!process.is_open()) {
    std::string text = std::error_code(errno, std::generic_category()).message();
    co_await clean_up(child, process, readers, guard, pool);
    co_return ManagedCommandError{ManagedCommandError::Kind::Wait, text, command.time_limit};
  }

  ExitWait exit = co_await wait_for_exit(process, deadline, abandon);
  if (exit.abandoned) {
    // At once, not through the pool, which may be busy while the program stops.
    ::kill(-child.pid(), SIGKILL);
    if (child.running()) co_await wait_for_exit(process, Clock::now() + CLEANUP_STEP_LIMIT);
    child.running();  // collects the status if it has ended meanwhile
    readers->close();
    guard.disarm();
    co_return ManagedCommandError{ManagedCommandError::Kind::Abandoned, {}, command.time_limit};
  }
  if (!exit.exited) {
    co_await clean_up(child, process, readers, guard, pool);
    if (exit.failure) co_return ManagedCommandError{ManagedCommandError::Kind::Wait, *exit.failure, command.time_limit};
    co_return timed_out;
  }
  child.wait();  // it has ended: this only collects the status
  // Whatever it left behind in its group dies now, which also closes the
  // pipes a background member kept open.
  ::kill(-child.pid(), SIGKILL);
  guard.disarm();

  const bool read_all = co_await wait_for_readers(readers, deadline);
  readers->close();
  if (!read_all) co_return timed_out;
  if (readers->failure) co_return ManagedCommandError{ManagedCommandError::Kind::Wait, *readers->failure, command.time_limit};
  co_return ManagedCommandOutput{child.exit_code(), child.exit_signal(), std::move(readers->out_text),
                                 std::move(readers->err_text)};
}

}  // namespace

std::string ManagedCommandError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return fmt::format("failed to spawn managed command: {}", detail);
    case Kind::Wait:
      return fmt::format("failed to wait for managed command: {}", detail);
    case Kind::Abandoned:
      return "managed command was abandoned";
    case Kind::Timeout:
      break;
  }
  return fmt::format("managed command timed out after {:.1f} seconds",
                     std::chrono::duration<double>(time_limit).count());
}

asio::awaitable<ManagedCommandResult> run_managed_command(ManagedCommand command, asio::thread_pool& blocking_pool) {
  co_return co_await run_managed_command(std::move(command), blocking_pool, nullptr);
}

asio::awaitable<ManagedCommandResult> run_managed_command(ManagedCommand command, asio::thread_pool& blocking_pool,
                                                          std::shared_ptr<const std::atomic<bool>> abandon) {
  // Everything of one run (the readers, the waits, the clean-up's wake-up)
  // shares one strand, so no state of the run needs a lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(command), blocking_pool, std::move(abandon)),
                                    asio::use_awaitable);
}

std::string clip_diagnostic_text(std::string_view text) {
  std::string_view trimmed = util::trim_unicode_whitespace(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  std::int32_t at = 0;
  for (std::size_t characters = 0; at < length; ++characters) {
    if (characters == DIAGNOSTIC_LIMIT) return std::string(trimmed.substr(0, static_cast<std::size_t>(at))) + "…";
    U8_FWD_1(bytes, at, length);
  }
  return std::string(trimmed);
}

}  // namespace quillmarsh::addons
