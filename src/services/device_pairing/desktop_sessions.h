// The desktop pairing sessions this computer holds open (120 s each): the
// code another server authorizes, the deliveries it drops in, and the
// callback key that proves the session's address. Memory only.
#pragma once

#include <memory>

namespace quillmarsh::services::device_pairing {

class PairingClock;

class DesktopPairingSessions {
 public:
  explicit DesktopPairingSessions(std::shared_ptr<const PairingClock> clock);
  ~DesktopPairingSessions();
  DesktopPairingSessions(const DesktopPairingSessions&) = delete;
  DesktopPairingSessions& operator=(const DesktopPairingSessions&) = delete;

 private:
  std::shared_ptr<const PairingClock> clock_;
};

}  // namespace quillmarsh::services::device_pairing
