/*
 * Tests a slot that keeps its first value and a cell that runs asynchronous work once for many
 * callers. The cell tests go through run_callers, which spawns the callers, drives them on four
 * threads and joins these before returning. Counters in CellRun then show how many fills began and
 * how many callers ended or failed.
 */
#include "util/once.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quillmarsh;
namespace asio = boost::asio;

namespace {

TEST(OnceSlot, KeepsTheFirstValue) {
  util::OnceSlot<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = std::make_shared<int>(1);
  EXPECT_TRUE(slot.set(first));
  EXPECT_FALSE(slot.set(std::make_shared<int>(2)));
  EXPECT_EQ(slot.get(), first);
}

// Runs `callers` coroutines against one cell on a four-thread io_context and
// waits for all of them; `fill` is the work each would run.
struct CellRun {
  std::atomic<int> started_fills{0};
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
};

asio::awaitable<void> slow_fill(CellRun& run, bool fail) {
  run.started_fills++;
  // The pause keeps a fill in progress long enough for other callers to arrive and find it
  // pending.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("stop work failed");
}

asio::awaitable<void> caller(util::AsyncOnceCell& cell, CellRun& run, std::shared_ptr<std::atomic<int>> fails_left) {
  // Named: GCC 12 destroys a temporary inside a co_await expression twice.
  auto fill = [&run, fails_left] { return slow_fill(run, fails_left->fetch_sub(1) > 0); };
  co_await cell.get_or_fill(fill);
}

// Callers are spawned before any thread starts, so run() has work from the outset and returns once
// all have completed; no work guard is needed.
void run_callers(util::AsyncOnceCell& cell, CellRun& run, int callers, int failing_fills) {
  asio::io_context io;
  auto fails_left = std::make_shared<std::atomic<int>>(failing_fills);
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(io, caller(cell, run, fails_left), [&run](std::exception_ptr error) {
      if (error) run.failures++;
      // Failed callers count as finished too.
      run.finished++;
    });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
}

TEST(AsyncOnceCell, ConcurrentCallersRunTheWorkOnceAndAllPass) {
  util::AsyncOnceCell cell;
  CellRun run;
  run_callers(cell, run, 16, 0);
  EXPECT_EQ(run.started_fills.load(), 1);
  EXPECT_EQ(run.finished.load(), 16);
  EXPECT_EQ(run.failures.load(), 0);
  EXPECT_TRUE(cell.filled());

  // A later caller passes at once.
  CellRun later;
  run_callers(cell, later, 1, 0);
  EXPECT_EQ(later.started_fills.load(), 0);
  EXPECT_EQ(later.finished.load(), 1);
}

TEST(AsyncOnceCell, AFailedFillLetsTheNextCallerFill) {
  util::AsyncOnceCell cell;
  CellRun run;
  run_callers(cell, run, 5, 1);
  // One fill throws and one succeeds; only the caller whose fill threw sees the error, so five
  // finish with one failure.
  EXPECT_EQ(run.started_fills.load(), 2);
  EXPECT_EQ(run.failures.load(), 1);
  EXPECT_EQ(run.finished.load(), 5);
  EXPECT_TRUE(cell.filled());
}

}  // namespace
