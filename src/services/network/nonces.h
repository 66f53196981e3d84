// The QR pairing nonces pending now: issued by the host's page, taken once
// by the phone's handshake, stale after 300 s. Memory only.
#pragma once

#include <memory>

namespace quillmarsh::services::device_pairing {
class PairingClock;
}

namespace quillmarsh::services::network {

class PairingNonces {
 public:
  explicit PairingNonces(std::shared_ptr<const device_pairing::PairingClock> clock);
  ~PairingNonces();
  PairingNonces(const PairingNonces&) = delete;
  PairingNonces& operator=(const PairingNonces&) = delete;

 private:
  std::shared_ptr<const device_pairing::PairingClock> clock_;
};

}  // namespace quillmarsh::services::network
