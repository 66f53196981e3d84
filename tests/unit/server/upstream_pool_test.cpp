/*
 * Checks how the pool keeps idle connections and when it closes them instead of handing them out.
 * Each test puts one end of a local socket pair into the pool and holds the other end as the
 * server, so it can act as the peer and see whether the pool closed its side.
 */
#include "server/upstream_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::server {
namespace {

// A connected pair of stream sockets: `ours` goes into the pool, `theirs`
// plays the server.
struct Pair {
  util::UniqueFd ours;
  util::UniqueFd theirs;
};

// Throws on failure because ASSERT macros need a function that returns void.
Pair connected_pair() {
  std::array<int, 2> fds{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
  return Pair{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

UpstreamPool::Connection pooled(util::UniqueFd fd) { return UpstreamPool::Connection{std::move(fd), AF_UNIX}; }

// Whether the server's side sees its peer gone (read 0) without waiting.
bool peer_closed(const util::UniqueFd& theirs) {
  char byte = 0;
  // With MSG_DONTWAIT an open but silent peer gives -1 at once, so 0 can only mean that the other
  // end is closed.
  return ::recv(theirs.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(UpstreamPool, TakingSkipsWhatTheServerClosedOrSentUnasked) {
  struct Case {
    const char* name;
    void (*server_does)(Pair&);
    bool usable;
  };
  const Case cases[] = {
      {"nothing: still open", [](Pair&) {}, true},
      {"closed its end", [](Pair& pair) { pair.theirs.reset(); }, false},
      {"shut down its writing", [](Pair& pair) { ::shutdown(pair.theirs.get(), SHUT_WR); }, false},
      {"sent bytes nobody asked for", [](Pair& pair) { ASSERT_EQ(::send(pair.theirs.get(), "x", 1, 0), 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamPool pool("127.0.0.1", "1");
    auto pair = connected_pair();
    // The number is noted before the descriptor is moved away, to recognise the same connection
    // later.
    const int fd = pair.ours.get();
    pool.put(pooled(std::move(pair.ours)));
    // Acts after the connection is in the pool, so take has to notice the change itself.
    c.server_does(pair);
    auto taken = pool.take();
    EXPECT_EQ(taken.has_value(), c.usable);
    if (taken) {
      EXPECT_EQ(taken->fd.get(), fd);
    }
    // Holds for refused connections too: they leave the pool and are not tried again.
    EXPECT_EQ(pool.idle_count(), 0u);
  }
}

TEST(UpstreamPool, TheNewestIdleConnectionGoesFirstAndTheOldestBeyondTheBoundIsClosed) {
  UpstreamPool pool("127.0.0.1", "1", UpstreamPool::Limits{.max_idle = 2, .idle_limit = std::chrono::minutes(1)});
  std::vector<Pair> pairs;
  for (int k = 0; k < 3; ++k) pairs.push_back(connected_pair());
  std::vector<int> fds;
  for (auto& pair : pairs) {
    fds.push_back(pair.ours.get());
    pool.put(pooled(std::move(pair.ours)));
  }
  // Three go in with room for two, so the first is closed. Then the third comes out, then the
  // second, and then nothing is left.
  EXPECT_EQ(pool.idle_count(), 2u);
  EXPECT_TRUE(peer_closed(pairs[0].theirs));
  auto newest = pool.take();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->fd.get(), fds[2]);
  auto next = pool.take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->fd.get(), fds[1]);
  EXPECT_FALSE(pool.take());
}

TEST(UpstreamPool, AConnectionIdleForLongerThanTheLimitIsClosedInsteadOfUsed) {
  // A limit below zero makes every idle connection too old at once.
  UpstreamPool pool("127.0.0.1", "1", UpstreamPool::Limits{.max_idle = 4, .idle_limit = std::chrono::milliseconds(-1)});
  auto pair = connected_pair();
  pool.put(pooled(std::move(pair.ours)));
  EXPECT_FALSE(pool.take());
  EXPECT_TRUE(peer_closed(pair.theirs));
}

TEST(UpstreamPool, ClosingClosesTheIdleConnectionsAndEveryOneGivenBackLater) {
  UpstreamPool pool("127.0.0.1", "1");
  auto idle = connected_pair();
  auto busy = connected_pair();
  pool.put(pooled(std::move(idle.ours)));
  pool.close();
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_TRUE(peer_closed(idle.theirs));
  // Stands for a connection still in use when the pool was closed: giving it back must close it,
  // or it would stay open unused.
  pool.put(pooled(std::move(busy.ours)));
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_TRUE(peer_closed(busy.theirs));
  EXPECT_FALSE(pool.take());
}

}  // namespace
}  // namespace quillmarsh::server
