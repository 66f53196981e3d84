#include "services/device_pairing/desktop_sessions.h"

#include "services/device_pairing/clock.h"

#include <utility>

namespace quillmarsh::services::device_pairing {

DesktopPairingSessions::DesktopPairingSessions(std::shared_ptr<const PairingClock> clock) : clock_(std::move(clock)) {}
DesktopPairingSessions::~DesktopPairingSessions() = default;

}  // namespace quillmarsh::services::device_pairing
