// One peer on the local network cannot stall the gallery for the host or
// for other peers: its handlers run a bounded number at a time, the rest wait
// in its own queue, and past that queue it is answered 503 with Retry-After.
// The peer's requests are held inside the blocking pool by a route that waits
// for the test, so what is shown is exact: how many run, how many wait, and
// that the host's and another peer's gallery answer meanwhile.
#include "routes/images/list.h"
#include "server/blocking.h"
#include "server/peer_work.h"
#include "support/eventually.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace quillmarsh;
namespace asio = boost::asio;

namespace {

const std::string LAN_PEER = "192.168.1.20";
const std::string OTHER_PEER = "192.168.1.21";

// Work that blocks a thread of the blocking pool until the test lets it go.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> entered{0};

  void wait() {
    ++entered;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// Lets the held work go however the test ends, before its clients are joined.
struct ReleaseOnExit {
  std::shared_ptr<Hold> hold;
  ~ReleaseOnExit() { hold->release(); }
};

// The process's gate goes back to its limits after the case.
struct RestoreLimits {
  server::PeerWorkGate& gate;
  server::PeerWorkGate::Limits limits;
  ~RestoreLimits() { gate.set_limits(limits); }
};

server::Router holding_router(const std::shared_ptr<Hold>& hold) {
  server::Router router;
  router.route(
      "GET", "/hold",
      [hold](server::RequestContext& context) -> asio::awaitable<server::Response> {
        auto work = [hold] { hold->wait(); };
        co_await server::run_blocking(*context.state->blocking_pool, work);
        co_return server::Response::text(server::http::status::ok, "held");
      },
      {.access = server::Access::Public});
  router.route("GET", "/api/images", routes::images::list_images, {.access = server::Access::Public});
  return router;
}

}  // namespace

TEST(PeerWork, OnePeersHeldRequestsLeaveTheGalleryToTheHostAndOtherPeers) {
  auto hold = std::make_shared<Hold>();
  test::TestServer server({.router = [hold](const std::shared_ptr<app::AppState>&) { return holding_router(hold); }});
  auto& gate = server::peer_work_gate();
  const RestoreLimits restore{gate, gate.limits()};
  constexpr std::size_t SLOTS = 2;
  // More requests than the blocking pool has threads: unbounded, they would
  // take every one of them.
  const std::size_t flood = std::min<std::size_t>(
      60, std::max<std::size_t>(4, std::thread::hardware_concurrency()) + 4);
  gate.set_limits({.slots = SLOTS, .queue = flood - SLOTS});

  std::vector<int> statuses(flood, 0);
  int host_hold_status = 0;
  std::vector<std::jthread> clients;
  ReleaseOnExit release_on_exit{hold};
  for (std::size_t i = 0; i < flood; ++i)
    clients.emplace_back([&, i] { statuses[i] = test::http_request(server.port(), "GET", "/hold", {}, {}, LAN_PEER).status; });

  ASSERT_TRUE(test::eventually([&] { return gate.running(LAN_PEER) == SLOTS && gate.waiting(LAN_PEER) == flood - SLOTS; }))
      << gate.running(LAN_PEER) << " running, " << gate.waiting(LAN_PEER) << " waiting";
  ASSERT_TRUE(test::eventually([&] { return hold->entered.load() == static_cast<int>(SLOTS); }));

  // The peer's queue is full: one more is refused at once.
  auto busy = server.request("GET", "/hold", {}, {}, LAN_PEER);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json()["detail"], "Too many requests from this address are in progress; try again shortly");
  ASSERT_NE(busy.header("Retry-After"), nullptr);
  EXPECT_EQ(*busy.header("Retry-After"), "1");

  // The host's gallery and another peer's answer while the flood is held.
  auto host_gallery = server.request("GET", "/api/images");
  EXPECT_EQ(host_gallery.status, 200) << host_gallery.body;
  auto other_gallery = server.request("GET", "/api/images", {}, {}, OTHER_PEER);
  EXPECT_EQ(other_gallery.status, 200) << other_gallery.body;

  // The host is never bounded: its own held request runs beside the peer's.
  clients.emplace_back([&] { host_hold_status = test::http_request(server.port(), "GET", "/hold").status; });
  ASSERT_TRUE(test::eventually([&] { return hold->entered.load() == static_cast<int>(SLOTS) + 1; }));
  EXPECT_EQ(gate.running(LAN_PEER), SLOTS) << "the peer's requests are still held";
  EXPECT_EQ(gate.waiting(LAN_PEER), flood - SLOTS);
  EXPECT_EQ(gate.running("127.0.0.1"), 0u);

  hold->release();
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<std::ptrdiff_t>(flood));
  EXPECT_EQ(host_hold_status, 200);
  EXPECT_EQ(hold->entered.load(), static_cast<int>(flood) + 1);
  EXPECT_EQ(gate.running(LAN_PEER), 0u);
  EXPECT_EQ(gate.waiting(LAN_PEER), 0u);
}

TEST(PeerWork, AddressesOfOneClientShareTheirSlots) {
  using server::PeerWorkGate;
  auto key = [](const char* text) { return PeerWorkGate::client_key(asio::ip::make_address(text)); };
  EXPECT_EQ(key("::ffff:192.168.1.20"), LAN_PEER);
  EXPECT_EQ(key("2001:db8:1:2::10"), key("2001:db8:1:2:aaaa::1"));
  EXPECT_NE(key("2001:db8:1:2::10"), key("2001:db8:1:3::10"));
}
