// Account passwords: the policy a new password must meet, and their Argon2id
// hashes. Each hash or verification holds 19 MiB for about 50 ms, so at most
// MAX_CONCURRENT_HASHES run at once, program-wide; the others wait for a
// slot. Hashing and verifying are blocking: call them from blocking work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::services::accounts {

// More at once would only trade memory for nothing.
inline constexpr std::ptrdiff_t MAX_CONCURRENT_HASHES = 3;

// A stored hash no password is known to match, verified in place of a
// missing account's so that an unknown name costs as much as a wrong
// password.
extern const std::string_view UNKNOWN_ACCOUNT_HASH;

// The password policy: nothing when `password` meets it, else throws
// util::DomainError Invalid with the first rule it breaks: "Password must be
// at least 8 characters" (code points), "... contain at least one uppercase
// letter", "... one lowercase letter" (Unicode case properties), "... one
// number" (ASCII digits).
void validate_password(std::string_view password);

// A fresh Argon2id PHC string (v19, m=19456, t=2, p=1, 16-byte OS salt,
// 32-byte output). Throws util::DomainError Internal "Password hashing
// error: {}".
std::string hash_password(std::string_view password);

// The same hash of any secret (a family-mode PIN); hashing errors read
// "<error_label>: {}" ("PIN hashing error").
std::string hash_secret(std::string_view secret, std::string_view error_label);

// Nothing when `stored` has the form of an Argon2 PHC string ($argon2id,
// $argon2i or $argon2d, an optional v=16 or v=19, m=, t= and p= with decimal
// values, then a salt and a hash in unpadded standard Base64); else throws
// util::DomainError Internal "Invalid stored hash: {}". Needs no hashing
// slot, so a caller can tell a damaged record from a wrong secret first.
void check_stored_hash(std::string_view stored);

// Whether `password` matches the PHC string `stored` (any Argon2 variant,
// with the parameters the string names). Throws util::DomainError Internal
// "Invalid stored hash: {}" when `stored` is not an Argon2 PHC string.
bool verify_password(std::string_view stored, std::string_view password);

}  // namespace quillmarsh::services::accounts
