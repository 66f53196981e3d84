// Locks for coroutines: waiting for them suspends the coroutine instead of
// blocking its thread, so a lock may be held across a co_await.
//
// AsyncRwLock: many holders of the shared side, or one of the exclusive side.
// A waiting exclusive request keeps new shared requests out, so a writer is
// never starved by a stream of readers. The lock is handed over on release:
// a woken waiter already holds it when it resumes (on its own executor).
// AsyncMutex is the exclusive side alone.
//
// The lock must outlive its guards.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillmarsh::util {

class AsyncRwLock {
 public:
  // Releases its side of the lock when it goes (or at release()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_), exclusive_(other.exclusive_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = other.lock_;
        exclusive_ = other.exclusive_;
        other.lock_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> lock_shared() { return acquire(false); }
  boost::asio::awaitable<Guard> lock() { return acquire(true); }
  // Without waiting: an empty guard when the side is not free at once.
  Guard try_lock_shared();
  Guard try_lock();

 private:
  using Waker = std::function<void()>;
  struct Waiter {
    bool exclusive;
    Waker wake;
  };

  boost::asio::awaitable<Guard> acquire(bool exclusive) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, exclusive](auto handler) {
          // Move-only handler, resumed from whichever thread hands the lock over.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          if (enqueue(exclusive, [shared] { boost::asio::post(std::move(*shared)); }))
            boost::asio::post(std::move(*shared));
        },
        boost::asio::use_awaitable);
    co_return Guard(this, exclusive);
  }

  // Takes the side at once (true), or stores the waker, which runs once the
  // side has been handed to this waiter.
  bool enqueue(bool exclusive, Waker wake);
  bool free_for(bool exclusive) const;
  void unlock(bool exclusive);

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;
  boost::asio::awaitable<Guard> lock() { return lock_.lock(); }
  Guard try_lock() { return lock_.try_lock(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace quillmarsh::util
