// PinAttemptTracker: the lock-out of addresses that guess the family-mode
// PIN. Every guess is counted before it is verified, under one mutex, so
// guesses sent in parallel cannot slip past a lock-out: from the sixth wrong
// PIN on, an address waits 15 s, doubling per further failure up to 900 s.
// A right PIN forgets the address. Addresses are keyed by client, not by
// socket: an IPv4 address (also when mapped into IPv6), or the /64 prefix of
// an IPv6 one, which one machine usually owns whole. The table is bounded;
// when full, addresses without an active lock-out are forgotten first.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::services::accounts {

class PinAttemptTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::uint32_t FREE_FAILURES = 5;
  static constexpr std::size_t DEFAULT_CAPACITY = 10'000;

  explicit PinAttemptTracker(Clock clock = {}, std::size_t capacity = DEFAULT_CAPACITY);

  // The key an address is counted under: "203.0.113.7", "2001:db8:1:2::/64".
  static std::string client_key(const boost::asio::ip::address& address);

  // The lock-out of failure number `n`: none below 6, then 15 s doubling to 900 s.
  static std::chrono::seconds lockout_for(std::uint32_t failures);

  // The seconds left of the key's lock-out, rounded up, while it lasts.
  std::optional<std::int64_t> locked_out(const std::string& key) const;

  // One step: refuses (the seconds, as locked_out) while the key is locked
  // out, else counts the attempt as a failure, starting the next lock-out
  // from the sixth, and gives nothing. A right PIN is then cleared.
  std::optional<std::int64_t> begin_attempt(const std::string& key);

  // The key's PIN was right: its count is forgotten.
  void clear(const std::string& key);

  // Takes back an attempt begun with begin_attempt that never tested a PIN (the stored record would not
  // decode). The attempt was let through only while no lock-out lasted, so none is left from it.
  void withdraw_attempt(const std::string& key);

  // Tests: the clock from now on.
  void set_clock(Clock clock);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t failed_attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  std::optional<std::int64_t> remaining(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  void make_room(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  Clock clock_;
  std::size_t capacity_;
  std::map<std::string, Entry> entries_;
};

}  // namespace quillmarsh::services::accounts
