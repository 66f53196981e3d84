#include "server/upstream_pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace quillmarsh::server {
namespace {

// Whether an idle connection can carry a request: the server has not closed
// it (a read would see the end or an error) and sent nothing unasked (bytes
// waiting would be taken for the next answer's start).
bool usable(int fd) {
  char byte = 0;
  const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

UpstreamPool::UpstreamPool(std::string host, std::string port, Limits limits)
    : host_(std::move(host)), port_(std::move(port)), limits_(limits) {}

void UpstreamPool::drop_stale(std::chrono::steady_clock::time_point now) {
  while (!idle_.empty() && now - idle_.front().since > limits_.idle_limit) idle_.pop_front();
}

std::optional<UpstreamPool::Connection> UpstreamPool::take() {
  std::lock_guard hold(mutex_);
  drop_stale(std::chrono::steady_clock::now());
  while (!idle_.empty()) {
    Idle last = std::move(idle_.back());
    idle_.pop_back();
    if (usable(last.connection.fd.get())) return std::move(last.connection);
  }
  return std::nullopt;
}

void UpstreamPool::put(Connection connection) {
  std::lock_guard hold(mutex_);
  if (closed_ || limits_.max_idle == 0) return;
  const auto now = std::chrono::steady_clock::now();
  drop_stale(now);
  if (idle_.size() >= limits_.max_idle) idle_.pop_front();
  idle_.push_back(Idle{std::move(connection), now});
}

void UpstreamPool::close() {
  std::deque<Idle> closing;
  {
    std::lock_guard hold(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
}

std::size_t UpstreamPool::idle_count() const {
  std::lock_guard hold(mutex_);
  return idle_.size();
}

}  // namespace quillmarsh::server
