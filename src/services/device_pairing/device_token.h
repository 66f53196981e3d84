// The token a paired device (a phone by QR, a desktop by key exchange)
// carries: local-network, writing, bound to its paired_devices row, and
// valid for a year, after which the device pairs again. Revoking the row
// ends it at once (the access layer looks the row up on every request).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::services::device_pairing {

inline constexpr std::int64_t DEVICE_TOKEN_LIFETIME_SECONDS = 31'536'000;

// Claims {user_id 0, username display_name, access_level "local_network",
// can_write true, exp now + a year, scope null, device_id}, signed with the
// program's secret. Throws AppError::internal("JWT error: {}") when the
// claims cannot be written (text that is not UTF-8).
std::string issue_device_token(std::string_view device_id, std::string_view display_name, std::string_view secret,
                               std::int64_t now_unix_seconds);

}  // namespace quillmarsh::services::device_pairing
