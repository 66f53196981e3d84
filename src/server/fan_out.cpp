#include "server/fan_out.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillmarsh::server {
namespace {

// Outlives the call for helpers that start after it returned; they find no
// piece left and never touch `piece`, which lives only as long as the call.
struct Progress {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t next = 0;
  std::size_t count = 0;
  std::size_t running = 0;
  const std::function<void(std::size_t)>* piece = nullptr;
};

void work(Progress& progress) {
  std::unique_lock lock(progress.mutex);
  while (progress.next < progress.count) {
    const std::size_t index = progress.next++;
    ++progress.running;
    lock.unlock();
    (*progress.piece)(index);
    lock.lock();
    --progress.running;
  }
  if (progress.running == 0) progress.idle.notify_all();
}

}  // namespace

void fan_out(boost::asio::thread_pool& pool, std::size_t count, std::size_t max_threads,
             const std::function<void(std::size_t)>& piece) {
  auto progress = std::make_shared<Progress>();
  progress->count = count;
  progress->piece = &piece;
  const std::size_t helpers = std::min(count, std::max<std::size_t>(max_threads, 1)) - (count > 0 ? 1 : 0);
  for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(pool, [progress] { work(*progress); });
  work(*progress);
  std::unique_lock lock(progress->mutex);
  progress->idle.wait(lock, [&] { return progress->running == 0; });
}

}  // namespace quillmarsh::server
