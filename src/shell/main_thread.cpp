/*
 * Runs tasks posted from any thread, in order, on GLib's default main context. post() fills a
 * queue behind a mutex, and a single idle source empties it through drain(). After close() new
 * tasks are refused and waiting ones dropped.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace quillmarsh::shell {

MainThread::MainThread() : owner_(std::this_thread::get_id()) {}

bool MainThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    // One source serves everything queued until drain() runs.
    if (!source_) {
      source_ = g_idle_source_new();
      g_source_set_priority(source_, G_PRIORITY_DEFAULT);
      g_source_set_callback(source_, &MainThread::drain, this, nullptr);
      g_source_attach(source_, g_main_context_default());
    }
  }
  // The loop may be asleep in its poll: wake it so the task runs now.
  GMainContext* context = g_main_context_ref(g_main_context_default());
  g_main_context_wakeup(context);
  g_main_context_unref(context);
  return true;
}

int MainThread::drain(void* self) {
  auto& thread = *static_cast<MainThread*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(thread.mutex_);
    // The batch is taken under the lock but run outside it, so a task may itself call post(); with
    // source_ cleared, that schedules a new source.
    batch.swap(thread.queue_);
    g_source_unref(thread.source_);
    thread.source_ = nullptr;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void MainThread::close() {
  // Declared outside the locked block so the tasks are destroyed after the mutex is released; a
  // captured object whose destructor calls post() would otherwise deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }
}

bool MainThread::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

MainThread::~MainThread() { close(); }

}  // namespace quillmarsh::shell
