// Work handed to the GTK main loop from any thread. `post` queues a task and
// wakes the default main context (it may be sleeping in its poll); `call`
// runs a task there and waits for its result, or runs it at once when the
// caller already is the main thread. After `close` (the loop has ended)
// nothing runs any more: queued tasks are dropped, posts fail and waiting
// callers get no result, so no thread waits for a loop that is gone.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

typedef struct _GSource GSource;

namespace quillmarsh::shell {

class MainThread {
 public:
  // Binds to the calling thread, which must be the one that runs the loop.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool is_current() const { return std::this_thread::get_id() == owner_; }

  // False (and nothing is queued) once closed.
  bool post(std::function<void()> task);

  // The task's result, or nullopt when the loop ended before it ran. A void
  // task answers true when it ran.
  template <class F>
  auto call(F&& task) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return call_value([&task] {
        task();
        return true;
      }).value_or(false);
    } else {
      return call_value(std::forward<F>(task));
    }
  }

  void close();
  bool is_closed() const;  // any thread

 private:
  template <class F>
  auto call_value(F&& task) -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (is_current()) return task();
    struct Waiter {
      std::mutex mutex;
      std::condition_variable done_signal;
      std::optional<R> result;
      bool done = false;
      void finish() {
        std::lock_guard lock(mutex);
        done = true;
        done_signal.notify_all();
      }
    };
    // Signals the waiter when the queued task is destroyed, whether it ran or
    // was dropped by close().
    struct Notify {
      std::shared_ptr<Waiter> waiter;
      ~Notify() {
        if (waiter) waiter->finish();
      }
    };
    auto waiter = std::make_shared<Waiter>();
    auto notify = std::make_shared<Notify>();
    notify->waiter = waiter;
    const bool queued = post([&task, waiter, notify]() mutable {
      auto value = task();
      std::lock_guard lock(waiter->mutex);
      waiter->result = std::move(value);
    });
    notify.reset();
    if (!queued) return std::nullopt;
    std::unique_lock lock(waiter->mutex);
    waiter->done_signal.wait(lock, [&] { return waiter->done; });
    return std::move(waiter->result);
  }

  static int drain(void* self);

  const std::thread::id owner_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  GSource* source_ = nullptr;  // the pending drain, if any
  bool closed_ = false;
};

}  // namespace quillmarsh::shell
