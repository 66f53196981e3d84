// An unbounded channel between threads: many senders, one receiver.
//
// The channel closes for the receiver when the last sender is gone (what was
// sent before stays readable), and for the senders when the receiver is gone
// (a send then hands the value back). The receiver also has a descriptor that
// is readable while a value waits or the channel is closed, so a thread that
// already waits on descriptors with poll() wakes for a message at once.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>

#include "util/unique_fd.h"

namespace quillmarsh::native_video {

enum class RecvError { Empty, Closed, TimedOut };

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  util::UniqueFd wake;

  // Both under the lock: the descriptor is readable exactly while a value
  // waits or no sender is left.
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }
  void clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(wake.get(), &count, sizeof count);
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Nothing when the value was queued; the value itself when the receiver is
  // gone (or this sender was reset), so that the caller decides its fate.
  std::optional<T> send(T value) {
    if (!shared_) return std::optional<T>(std::move(value));
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return std::optional<T>(std::move(value));
    if (shared_->queue.empty()) shared_->signal();
    shared_->queue.push_back(std::move(value));
    shared_->ready.notify_one();
    return std::nullopt;
  }

  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) {
        if (shared_->queue.empty()) shared_->signal();
        shared_->ready.notify_all();
      }
    }
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  using Result = std::variant<T, RecvError>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // A value, or Empty (senders remain), or Closed (none remain, none queued).
  Result try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

  // Waits at most `for_at_most`; TimedOut when nothing came in that time.
  Result recv_timeout(std::chrono::steady_clock::duration for_at_most) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_for(lock, for_at_most, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    Result result = take_locked();
    if (std::holds_alternative<RecvError>(result) && std::get<RecvError>(result) == RecvError::Empty)
      return RecvError::TimedOut;
    return result;
  }

  // Readable while a value waits or the channel is closed; for poll().
  int wait_fd() const { return shared_ ? shared_->wake.get() : -1; }

  // Drops everything queued (values are destroyed here) and closes the
  // channel for the senders.
  void reset() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  Result take_locked() {
    auto& shared = *shared_;
    if (shared.queue.empty()) return shared.senders == 0 ? RecvError::Closed : RecvError::Empty;
    T value = std::move(shared.queue.front());
    shared.queue.pop_front();
    if (shared.queue.empty() && shared.senders != 0) shared.clear();
    return Result(std::in_place_index<0>, std::move(value));
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  shared->wake = util::UniqueFd(fd);
  return {Sender<T>(shared), Receiver<T>(std::move(shared))};
}

}  // namespace quillmarsh::native_video
