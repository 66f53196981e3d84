// Pairing a phone by QR code: the payload the host's page shows (with a
// one-time nonce) and the phone's handshake that trades the nonce for a
// paired_devices row and its device token.
#pragma once

#include "services/network/network_settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::db::library {
class Library;
}

namespace quillmarsh::services::network {

class PairingNonces;

inline constexpr const char* QR_PAIRED_DEVICE_NAME = "Android device";

// {auth, cert_fingerprint, fingerprint, local, name, nonce, nonce_expires,
// public, tailscale, type, version}, issuing a nonce (stale ones are
// forgotten first). `port` is the running port. Blocking (reads interfaces).
nlohmann::json build_qr_pairing_payload(const config::SettingsStore& settings, std::uint16_t port,
                                        PairingNonces& nonces, const OutboundLookup& outbound);

// Takes `nonce` (it can never be used again, whatever follows), records the
// phone and answers {serverId, serverName, success, token, verified}.
// Throws util::DomainError: Invalid "Invalid handshake nonce. ..." or
// "Handshake nonce has expired"; Internal for the database and the token.
// Blocking.
nlohmann::json verify_handshake(PairingNonces& nonces, const db::library::Library& library, std::string_view secret,
                                std::string_view nonce);

}  // namespace quillmarsh::services::network
