// Spreading one request's pieces over the blocking pool.
#include "server/fan_out.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

using quillmarsh::server::fan_out;

TEST(FanOut, RunsEveryPieceOnceOnSeveralThreads) {
  boost::asio::thread_pool pool(4);
  std::vector<std::atomic<int>> runs(100);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  fan_out(pool, runs.size(), 4, [&](std::size_t index) {
    ++runs[index];
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
  fan_out(pool, 0, 4, [](std::size_t) { FAIL(); });
  pool.join();
}

TEST(FanOut, ABusyPoolCannotStallTheCaller) {
  // The caller runs on the pool's only thread, so no helper can start until
  // it returns: it must do every piece itself.
  boost::asio::thread_pool pool(1);
  std::promise<int> done;
  boost::asio::post(pool, [&] {
    int total = 0;
    fan_out(pool, 50, 4, [&](std::size_t index) { total += static_cast<int>(index); });
    done.set_value(total);
  });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 1225);
  pool.join();
}
