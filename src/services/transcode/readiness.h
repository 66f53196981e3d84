// Waiting for a starting stream without polling: the start sleeps until
// something that can change its answer happens. The kernel tells it when a
// file in the stream's folder is made, written or renamed (inotify), when
// ffmpeg ends (its pidfd), when the deadline passes (a timerfd) and when
// another thread asks it to look again (an eventfd: a newer start, a stop,
// the exit step). One epoll descriptor gathers the four, so the coroutine
// waits on a single descriptor of the event loop.
//
// Where the system refuses inotify or pidfd, the timer also fires every
// 100 ms, and the start looks again then, as a poll would.
#pragma once

#include "util/unique_fd.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>

namespace quillmarsh::services::transcode {

class ReadinessWatch {
 public:
  // Watches `folder` (which must exist) from now on, so nothing written
  // after the constructor returns goes unnoticed. Throws std::system_error
  // when not even the epoll, eventfd or timerfd descriptors can be made.
  ReadinessWatch(const boost::asio::any_io_executor& executor, const std::filesystem::path& folder,
                 std::chrono::milliseconds limit);
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Wakes the wait when the process behind `pidfd` ends (the descriptor is
  // copied; -1 leaves its end to the 100 ms fallback).
  void watch_exit(int pidfd);

  // Written by any thread to make the waiting start look again.
  int wake_fd() const { return wake_.get(); }

  // Returns once at least one of the watched things happened (or at once
  // when one already has), with what was pending consumed.
  boost::asio::awaitable<void> next();

  bool past_deadline() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  void add(int fd);
  void arm_timer();
  void drain();

  std::chrono::steady_clock::time_point deadline_;
  util::UniqueFd inotify_;
  util::UniqueFd exit_;
  util::UniqueFd wake_;
  util::UniqueFd timer_;
  bool fallback_ = false;
  boost::asio::posix::stream_descriptor epoll_;
};

}  // namespace quillmarsh::services::transcode
