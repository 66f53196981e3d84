/*
 * Fills the claims for one paired device and has the token encoder sign them; a standard exception
 * from the encoder comes out as an internal AppError.
 */
#include "services/device_pairing/device_token.h"

#include "server/app_error.h"
#include "server/middleware/tokens.h"

#include <exception>

namespace quillmarsh::services::device_pairing {

std::string issue_device_token(std::string_view device_id, std::string_view display_name, std::string_view secret,
                               std::int64_t now_unix_seconds) {
  server::middleware::tokens::Claims claims;
  claims.user_id = 0;
  claims.username = std::string(display_name);
  claims.access_level = "local_network";
  claims.can_write = true;
  // The caller supplies the time, so the expiry follows its clock: 1,700,000,000 gives
  // 1,731,536,000.
  claims.exp = now_unix_seconds + DEVICE_TOKEN_LIFETIME_SECONDS;
  claims.device_id = std::string(device_id);
  try {
    return server::middleware::tokens::encode_claims(claims, secret);
  } catch (const std::exception& error) {
    throw server::AppError::internal(std::string("JWT error: ") + error.what());
  }
}

}  // namespace quillmarsh::services::device_pairing
