#include "server/peer_work.h"

#include "util/client_key.h"

#include <algorithm>
#include <thread>

// GCC 12 takes the coroutine frame's own operator delete in enter() for a
// mismatch with the frame's allocation; the frame is asio's, allocated and
// freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::server {

PeerWorkGate& peer_work_gate() {
  static auto* gate = new PeerWorkGate();
  return *gate;
}

PeerWorkGate::Limits PeerWorkGate::default_limits() {
  // The blocking pool's own default: the machine's threads, at least four.
  const std::size_t pool_threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  return Limits{.slots = std::max<std::size_t>(2, pool_threads / 4), .queue = 256};
}

PeerWorkGate::PeerWorkGate(Limits limits) { set_limits(limits); }

PeerWorkGate::~PeerWorkGate() {
  // A request still waiting here belongs to a connection whose threads have
  // stopped: resuming or destroying its coroutine would post to an executor
  // that is gone, so it is let go of without either.
  for (auto& [key, peer] : peers_)
    for (auto& waiter : peer.waiting) (void)waiter.release();
}

PeerWorkGate::Pass::~Pass() {
  if (gate_) gate_->leave(key_);
}

std::string PeerWorkGate::client_key(const boost::asio::ip::address& address) { return util::client_key(address); }

bool PeerWorkGate::take_free_slot(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& peer = peers_[key];
  if (peer.running < limits_.slots && peer.waiting.empty()) {
    ++peer.running;
    return true;
  }
  return false;
}

void PeerWorkGate::leave(const std::string& key) {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(key);
    if (found == peers_.end()) return;
    auto& peer = found->second;
    // The slot passes straight to the oldest waiting request while the peer
    // is within its bound; lowered limits take effect as slots come back.
    if (!peer.waiting.empty() && peer.running <= limits_.slots) {
      next = std::move(peer.waiting.front());
      peer.waiting.pop_front();
    } else {
      --peer.running;
      if (peer.running == 0 && peer.waiting.empty()) peers_.erase(found);
    }
  }
  if (next) next->admit();
}

template <class MakeWaiter>
PeerWorkGate::Entry PeerWorkGate::try_enter(const std::string& key, MakeWaiter&& make_waiter) {
  std::lock_guard lock(mutex_);
  auto& peer = peers_[key];
  if (peer.running < limits_.slots && peer.waiting.empty()) {
    ++peer.running;
    return Entry::Admitted;
  }
  if (peer.waiting.size() >= limits_.queue) return Entry::Refused;
  peer.waiting.push_back(make_waiter());
  return Entry::Queued;
}

boost::asio::awaitable<std::optional<PeerWorkGate::Pass>> PeerWorkGate::enter(std::string key) {
  // The usual case, a peer under its bound, never suspends.
  if (take_free_slot(key)) co_return Pass(this, std::move(key));
  const bool admitted = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      [this, &key](auto handler) {
        using Handler = decltype(handler);
        std::optional<Handler> kept(std::move(handler));
        const Entry entry = try_enter(key, [&] { return std::make_unique<HandlerWaiter<Handler>>(std::move(*kept)); });
        if (entry == Entry::Queued) return;
        auto executor = boost::asio::get_associated_executor(*kept);
        boost::asio::post(executor, [h = std::move(*kept), entry]() mutable { std::move(h)(entry == Entry::Admitted); });
      },
      boost::asio::use_awaitable);
  if (!admitted) co_return std::nullopt;
  co_return Pass(this, std::move(key));
}

std::size_t PeerWorkGate::running(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(key);
  return found == peers_.end() ? 0 : found->second.running;
}

std::size_t PeerWorkGate::waiting(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(key);
  return found == peers_.end() ? 0 : found->second.waiting.size();
}

void PeerWorkGate::set_limits(Limits limits) {
  std::lock_guard lock(mutex_);
  limits_ = Limits{.slots = std::max<std::size_t>(1, limits.slots), .queue = limits.queue};
}

PeerWorkGate::Limits PeerWorkGate::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

}  // namespace quillmarsh::server

#pragma GCC diagnostic pop
