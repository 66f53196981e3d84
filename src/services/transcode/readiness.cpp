/*
 * Turns several kernel descriptors into one awaitable wake-up for a starting stream. The
 * constructor fixes the deadline, opens the descriptors and puts them in the epoll set; watch_exit
 * adds the process later, and next waits on the set and then drains what is pending. A wake
 * carries no reason, so the caller has to look at its own conditions again after each one,
 * past_deadline included.
 */
#include "services/transcode/readiness.h"

#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quillmarsh::services::transcode {

namespace {

constexpr std::chrono::milliseconds FALLBACK_PERIOD{100};

// Lets the constructor's initialisers throw with the errno of the call that just failed, before
// another call can overwrite it.
int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

// Splits a span into whole seconds and the nanoseconds left over: 1.5 s becomes 1 and 500,000,000.
timespec as_timespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

// Reads whatever is pending on a non-blocking descriptor and throws it away.
void discard_pending(int fd) {
  if (fd < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

ReadinessWatch::ReadinessWatch(const boost::asio::any_io_executor& executor, const std::filesystem::path& folder,
                               std::chrono::milliseconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit),
      wake_(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      timer_(checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create")),
      epoll_(executor, checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")) {
  // A folder the kernel will not watch (no watches left) still works, by
  // looking every 100 ms.
  inotify_ = util::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_ && ::inotify_add_watch(inotify_.get(), folder.c_str(),
                                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
    inotify_.reset();
  fallback_ = !inotify_;
  add(wake_.get());
  add(timer_.get());
  if (inotify_) add(inotify_.get());
  arm_timer();
}

void ReadinessWatch::watch_exit(int pidfd) {
  // Its own copy: the child's descriptor goes with the child, possibly
  // while this still waits.
  if (pidfd >= 0) exit_ = util::UniqueFd(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
  if (exit_) {
    add(exit_.get());
  } else if (!fallback_) {
    // The timer was armed for the deadline alone until now, so it is set again to get the 100 ms
    // period.
    fallback_ = true;
    arm_timer();
  }
}

// The set is level-triggered: a descriptor left unread would make the next wait return at once,
// which is why drain follows each wait.
void ReadinessWatch::add(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void ReadinessWatch::arm_timer() {
  itimerspec spec{};
  // A zero it_value would disarm the timer, so a deadline already past becomes 1 ns and fires at
  // once. With 30 ms left, the fallback fires after 30 ms and then every 100 ms; without the
  // fallback the timer fires once.
  const auto left = std::max<std::chrono::nanoseconds>(deadline_ - std::chrono::steady_clock::now(),
                                                        std::chrono::nanoseconds(1));
  spec.it_value = as_timespec(fallback_ ? std::min<std::chrono::nanoseconds>(left, FALLBACK_PERIOD) : left);
  if (fallback_) spec.it_interval = as_timespec(FALLBACK_PERIOD);
  ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
}

void ReadinessWatch::drain() {
  // Four slots hold the whole set: wake, timer, inotify and exit. The zero timeout keeps this call
  // from blocking the event loop.
  epoll_event events[4];
  int ready;
  do {
    ready = ::epoll_wait(epoll_.native_handle(), events, 4, 0);
  } while (ready < 0 && errno == EINTR);
  for (int k = 0; k < ready; ++k) {
    const int fd = events[k].data.fd;
    // An ended process stays readable; the start stops waiting once it sees
    // the end, so it needs no consuming.
    if (fd != exit_.get()) discard_pending(fd);
  }
}

boost::asio::awaitable<void> ReadinessWatch::next() {
  co_await epoll_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  drain();
}

}  // namespace quillmarsh::services::transcode
