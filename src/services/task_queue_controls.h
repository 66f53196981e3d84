// The task queue's shared controls, held by the application state: the pause
// flag, the running flag, the wake-up of idle workers and the cancellation
// tokens of running tasks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace quillmarsh::services::task_queue {

// Wakes idle workers when tasks are queued, a retry falls due or the queue is
// resumed. A waiter that took a generation() before looking for work sees
// every notification made after that, so no wake-up is lost between the look
// and the wait.
class WakeNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  void notify_all() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  // Wakes the waiters once `when` has come (the first waiter to see it passed
  // wakes the others). Nothing runs in between: no timer thread is needed.
  void notify_at(Clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      scheduled_.insert(when);
    }
    // A waiter may have to shorten its wait for the new due time.
    changed_.notify_all();
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // Waits until a notification made after `seen`, a scheduled wake falling
  // due, `stop()` turning true or `timeout` passing. True unless it timed out.
  // Whoever makes `stop()` true must call notify_all() afterwards.
  template <class Duration, class Stop>
  bool wait_for(std::uint64_t seen, Duration timeout, Stop stop) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    for (;;) {
      if (generation_ != seen || stop()) return true;
      const auto now = Clock::now();
      if (!scheduled_.empty() && *scheduled_.begin() <= now) {
        scheduled_.erase(scheduled_.begin(), scheduled_.upper_bound(now));
        ++generation_;
        changed_.notify_all();
        return true;
      }
      if (now >= deadline) return false;
      auto until = deadline;
      if (!scheduled_.empty()) until = std::min(until, *scheduled_.begin());
      changed_.wait_until(lock, until);
    }
  }

  // Waits until notified or `timeout` passes.
  template <class Duration>
  void wait_for(Duration timeout) {
    wait_for(generation(), timeout, [] { return false; });
  }

  // Sleeps for `duration` unless `stop()` turns true first; notifications do
  // not end it.
  template <class Duration, class Stop>
  void sleep_for(Duration duration, Stop stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, stop);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::multiset<Clock::time_point> scheduled_;
};

using CancellationToken = std::shared_ptr<std::atomic<bool>>;

inline CancellationToken make_cancellation_token() { return std::make_shared<std::atomic<bool>>(false); }

class CancellationMap {
 public:
  void insert(std::int64_t task_id, CancellationToken token) {
    std::lock_guard lock(mutex_);
    tokens_[task_id] = std::move(token);
  }
  void erase(std::int64_t task_id) {
    std::lock_guard lock(mutex_);
    tokens_.erase(task_id);
  }
  // Sets the task's token; false when the task is not running here.
  bool cancel(std::int64_t task_id) {
    std::lock_guard lock(mutex_);
    auto found = tokens_.find(task_id);
    if (found == tokens_.end()) return false;
    found->second->store(true);
    return true;
  }
  bool contains(std::int64_t task_id) const {
    std::lock_guard lock(mutex_);
    return tokens_.count(task_id) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, CancellationToken> tokens_;
};

// The worker threads of a started queue (defined by the queue service).
class WorkerGroup;

struct TaskQueueControls {
  std::atomic<bool> paused{false};
  std::atomic<bool> running{false};
  WakeNotifier wake;
  CancellationMap cancellations;

  // Sets the paused flag; the value it had before.
  bool pause() { return paused.exchange(true); }
  // Clears the paused flag and wakes idle workers; the value it had before.
  bool resume() {
    const bool was_paused = paused.exchange(false);
    wake.notify_all();
    return was_paused;
  }
  bool is_paused() const { return paused.load(); }
  // Sets the cancellation token of a task a worker is running; false when
  // no worker here runs it.
  bool cancel_running_task(std::int64_t task_id) { return cancellations.cancel(task_id); }

  // Owned by the queue service's start and stop.
  std::mutex lifecycle;
  std::shared_ptr<WorkerGroup> workers;
};

}  // namespace quillmarsh::services::task_queue
