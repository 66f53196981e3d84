// Idle keep-alive connections to one upstream endpoint, for the upstream
// client (server/upstream.h) to use again instead of connecting anew.
//
// One pool serves one endpoint for as long as that endpoint stays the same
// server: the add-on manager makes one per start of a sidecar and closes it
// when that sidecar stops, so a restart (on the same port or another) never
// meets a connection of the old one.
//
// The pool holds plain descriptors, not sockets of an I/O context: whoever
// takes one wraps it on its own executor, and the pool (owned by the
// manager, which outlives the server's runtime) never destroys an I/O
// object after its context went. Nothing waits on an idle connection; one
// the server closed meanwhile is found out when it is taken.
#pragma once

#include "util/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::server {

class UpstreamPool {
 public:
  struct Limits {
    // Idle connections kept; one more that comes back closes the oldest.
    std::size_t max_idle = 8;
    // An idle connection older than this is closed instead of used: well
    // below the keep-alive time of the sidecars' server (uvicorn closes idle
    // connections after 5 s), so a request never races that close.
    std::chrono::milliseconds idle_limit = std::chrono::seconds(3);
  };

  // A connection taken from the pool: its descriptor and address family.
  struct Connection {
    util::UniqueFd fd;
    int family = 0;
  };

  UpstreamPool(std::string host, std::string port) : UpstreamPool(std::move(host), std::move(port), Limits{}) {}
  UpstreamPool(std::string host, std::string port, Limits limits);
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

  // The most recently returned idle connection that is still open and has
  // nothing unread waiting; the others met on the way are closed. Nothing
  // when none is left (or the pool was closed).
  std::optional<Connection> take();
  // Keeps a connection whose last answer was read to its end and that both
  // sides left open; closes it when the pool is closed.
  void put(Connection connection);
  // Closes every idle connection, and every one given back from now on.
  void close();

  std::size_t idle_count() const;

 private:
  struct Idle {
    Connection connection;
    std::chrono::steady_clock::time_point since;
  };
  // Drops the connections idle for longer than the limit (oldest first).
  void drop_stale(std::chrono::steady_clock::time_point now);

  const std::string host_;
  const std::string port_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // oldest first
  bool closed_ = false;
};

}  // namespace quillmarsh::server
