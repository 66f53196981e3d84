/*
 * Checks shared, exclusive and queued locking, first with try calls on one thread, then with
 * coroutines that must wait. The waiting tests take the lock on the test thread, spawn coroutines
 * on a Runtime, release, and then block on futures. Each coroutine records its name in a shared
 * Order, which is compared once they finish.
 */
#include "util/async_lock.h"

#include "support/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::util {
namespace {

namespace asio = boost::asio;

struct Order {
  std::mutex mutex;
  std::vector<std::string> names;
  void add(std::string name) {
    std::lock_guard hold(mutex);
    names.push_back(std::move(name));
  }
  // Returns a copy made under the mutex, so the test can inspect it while pool threads still add
  // names.
  std::vector<std::string> get() {
    std::lock_guard hold(mutex);
    return names;
  }
};

// The name is added while the guard is held, so a writer's entry precedes that of anyone admitted
// after it.
asio::awaitable<void> take(AsyncRwLock& lock, bool exclusive, std::string name, Order& order) {
  auto guard = exclusive ? co_await lock.lock() : co_await lock.lock_shared();
  order.add(std::move(name));
}

asio::awaitable<void> take_mutex(AsyncMutex& mutex, Order& order) {
  auto guard = co_await mutex.lock();
  order.add("waiter");
}

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    // Without the reset, run() would never return and the joins would hang.
    work.reset();
    for (auto& thread : threads) thread.join();
  }
};

TEST(AsyncRwLock, ReadersShareTheLockAndAWriterHasItAlone) {
  AsyncRwLock lock;
  auto first = lock.try_lock_shared();
  auto second = lock.try_lock_shared();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(lock.try_lock());
  // One of two readers leaves; the remaining one must still block a writer.
  first.release();
  EXPECT_FALSE(lock.try_lock());
  second.release();
  auto writer = lock.try_lock();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  writer.release();
  EXPECT_TRUE(lock.try_lock_shared());
}

TEST(AsyncRwLock, AWaitingWriterKeepsLaterReadersOutAndGetsTheLockFirst) {
  AsyncRwLock lock;
  Order order;
  // Declared last, so it is destroyed first and joins its threads while lock and order still
  // exist.
  Runtime runtime;
  auto reader = lock.try_lock_shared();
  ASSERT_TRUE(reader);
  auto writer_done = asio::co_spawn(runtime.io, take(lock, true, "writer", order), asio::use_future);
  // Once the writer waits, no reader is let in past it.
  ASSERT_TRUE(test::eventually([&] { return !lock.try_lock_shared(); }));
  auto late_done = asio::co_spawn(runtime.io, take(lock, false, "late reader", order), asio::use_future);
  EXPECT_TRUE(order.get().empty());
  reader.release();
  writer_done.get();
  late_done.get();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncRwLock, TheMutexIsHandedToItsWaiterOnRelease) {
  AsyncMutex mutex;
  Order order;
  Runtime runtime;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  auto waiter = asio::co_spawn(runtime.io, take_mutex(mutex, order), asio::use_future);
  // A zero wait only polls: the waiter cannot finish while held owns the mutex.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held.release();
  waiter.get();
  EXPECT_EQ(order.get(), std::vector<std::string>{"waiter"});
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quillmarsh::util
