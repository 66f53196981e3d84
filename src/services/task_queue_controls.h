// The task queue's shared controls, held by the application state: the pause
// flag, the running flag, the wake-up of idle workers and the cancellation
// tokens of running tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quillmarsh::services::task_queue {

// Wakes idle workers when tasks are queued or the queue is resumed.
class WakeNotifier {
 public:
  void notify_all() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  // Waits until notified or `timeout` passes.
  template <class Duration>
  void wait_for(Duration timeout) {
    std::unique_lock lock(mutex_);
    const auto seen = generation_;
    changed_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

using CancellationToken = std::shared_ptr<std::atomic<bool>>;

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

 private:
  std::mutex mutex_;
  std::unordered_map<std::int64_t, CancellationToken> tokens_;
};

struct TaskQueueControls {
  std::atomic<bool> paused{false};
  std::atomic<bool> running{false};
  WakeNotifier wake;
  CancellationMap cancellations;
};

}  // namespace quillmarsh::services::task_queue
