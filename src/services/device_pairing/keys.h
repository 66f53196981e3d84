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

// base64url (no padding) of the SHA-256 of the secret's text: what is kept
// of a secret.
std::string secret_hash(std::string_view secret);

// The proof that the desktop holds its signing key: `signature`, base64url
// without padding of the raw 64-byte r||s ECDSA P-256 / SHA-256 signature of
// `message`, under the P-256 key `signing_spki` (standard base64 SPKI, read
// as strictly as validate_desktop_keys reads it). Throws, in this order:
// 400 "Invalid stored pairing public key", 400 "Invalid pairing proof
// encoding" (not strict base64url), 400 "Invalid pairing proof" (not 64
// bytes, r or s outside 1..n-1), 401 "Desktop proof-of-possession failed".
void verify_possession_proof(std::string_view signing_spki, std::string_view message, std::string_view signature);

}  // namespace quillmarsh::services::device_pairing
