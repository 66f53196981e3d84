// The checks and primitives both pairing roads share: the grant exchange and
// the desktop pairing sessions call them unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::services::device_pairing {

// The name without leading and trailing Unicode White_Space; 1 to 80
// characters (scalar values) remain, else AppError::bad_request("Device
// name must be between 1 and 80 characters").
std::string validate_device_name(std::string_view name);

// The desktop's signing key (P-256 SPKI, standard base64), its encryption
// key (RSA SPKI, standard base64) and the fingerprint over both texts;
// throws the first failing check's AppError::bad_request. The keys must
// decode strictly: the base64 re-encodes to the same text and the DER to the
// same bytes.
void validate_desktop_keys(std::string_view signing_spki, std::string_view encryption_spki,
                           std::string_view fingerprint);

// base64url (no padding) of SHA-256 over the signing key text, one 0x00 and
// the encryption key text: the fingerprint validate_desktop_keys expects.
std::string desktop_key_fingerprint(std::string_view signing_spki, std::string_view encryption_spki);

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

// False at once for different lengths; otherwise every byte is looked at.
bool constant_time_equal(std::string_view left, std::string_view right);

// 32 bytes of the system's secure randomness as 43 characters of base64url.
std::string random_pairing_token();

}  // namespace quillmarsh::services::device_pairing
