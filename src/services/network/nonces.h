// The QR pairing nonces pending now: issued by the host's page, taken once
// by the phone's handshake, stale after 300 s. Memory only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmarsh::services::device_pairing {
class PairingClock;
}

namespace quillmarsh::services::network {

// How long a nonce admits a phone after its issue (exactly this age still does).
inline constexpr std::chrono::seconds PAIRING_NONCE_LIFETIME{300};

class PairingNonces {
 public:
  // What taking a nonce found.
  enum class Taken { Fresh, Stale, Unknown };

  explicit PairingNonces(std::shared_ptr<const device_pairing::PairingClock> clock);
  ~PairingNonces();
  PairingNonces(const PairingNonces&) = delete;
  PairingNonces& operator=(const PairingNonces&) = delete;

  // Forgets every nonce older than the lifetime, then makes a new one
  // (a random version-4 UUID) and records it as issued now.
  std::string issue();

  // Removes `nonce` (compared byte for byte) whatever its age, so it can
  // never be presented twice, and says whether it was pending and fresh.
  Taken take(std::string_view nonce);

  // How many nonces are held now, stale ones included.
  std::size_t size() const;

  const device_pairing::PairingClock& clock() const { return *clock_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Instant> created;
  };
  static constexpr std::size_t SHARDS = 16;

  Shard& shard_of(std::string_view nonce);
  bool is_stale(Instant created, Instant now) const;
  void prune();

  std::shared_ptr<const device_pairing::PairingClock> clock_;
  std::array<Shard, SHARDS> shards_;
};

}  // namespace quillmarsh::services::network
