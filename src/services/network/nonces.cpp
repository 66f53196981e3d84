#include "services/network/nonces.h"

#include "services/device_pairing/clock.h"

#include <utility>

namespace quillmarsh::services::network {

PairingNonces::PairingNonces(std::shared_ptr<const device_pairing::PairingClock> clock) : clock_(std::move(clock)) {}
PairingNonces::~PairingNonces() = default;

}  // namespace quillmarsh::services::network
