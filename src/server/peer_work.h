// PeerWorkGate: how many requests of one peer other than the host machine
// run their handlers at once. Every handler that reads the library takes a
// thread of the shared blocking pool and a database connection; a client on
// the local network can open dozens of connections with hundreds of HTTP/2
// streams each, and without a bound its flood queues the host's gallery (and
// every other peer's) behind its own work. Each peer, counted as a client
// (an IPv4 address, also when mapped into IPv6, or the /64 of an IPv6 one),
// runs at most `slots` handlers at once; its further requests wait their turn
// in arrival order, at most `queue` of them, and a request beyond that is
// refused (the dispatcher answers 503 with Retry-After). Loopback callers
// never pass through the gate.
//
// One gate serves the process (peer_work_gate()): a peer's work is bounded
// across every service the program builds, a listener bound again included.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillmarsh::server {

class PeerWorkGate {
 public:
  struct Limits {
    std::size_t slots = 4;
    std::size_t queue = 256;
  };

  // A quarter of the blocking pool's default size, at least two: a peer
  // never holds the whole pool, and a page's parallel requests still overlap.
  static Limits default_limits();

  explicit PeerWorkGate(Limits limits = default_limits());
  ~PeerWorkGate();
  PeerWorkGate(const PeerWorkGate&) = delete;
  PeerWorkGate& operator=(const PeerWorkGate&) = delete;

  // A running handler's slot; handed to the peer's next waiting request, or
  // given back, when it is dropped.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    friend class PeerWorkGate;
    Pass(PeerWorkGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    PeerWorkGate* gate_;
    std::string key_;
  };

  // The key a peer's address is counted under: "192.168.1.20", "2001:db8:1:2::/64".
  static std::string client_key(const boost::asio::ip::address& address);

  // A slot of `key`: at once while the peer runs fewer than `slots`
  // handlers, else when one of its handlers ends and the requests queued
  // before this one have had theirs. Nothing, at once, when `queue` requests
  // of the peer already wait.
  boost::asio::awaitable<std::optional<Pass>> enter(std::string key);

  // Handlers of the peer running now, and its requests waiting for a slot.
  std::size_t running(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;

  // Tests: the limits from now on (slots already handed out stay).
  void set_limits(Limits limits);
  Limits limits() const;

 private:
  // A waiting request: resumed, on its own executor, with a slot.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void admit() = 0;
  };
  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void admit() override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(true); });
    }
    Handler handler;
  };
  struct Peer {
    std::size_t running = 0;
    std::deque<std::unique_ptr<Waiter>> waiting;
  };
  enum class Entry { Admitted, Queued, Refused };

  // Takes a free slot, or queues `waiter` (made only when needed), under the lock.
  template <class MakeWaiter>
  Entry try_enter(const std::string& key, MakeWaiter&& make_waiter);
  bool take_free_slot(const std::string& key);
  void leave(const std::string& key);

  mutable std::mutex mutex_;
  Limits limits_;
  std::unordered_map<std::string, Peer> peers_;
};

// The process's gate, made on first use with the default limits. Never
// destroyed: requests may still wait in it while the program ends.
PeerWorkGate& peer_work_gate();

}  // namespace quillmarsh::server
