#include "routes/create/credential.h"

#include "app/state.h"
#include "server/middleware/access_control.h"

#include <functional>
#include <string>

namespace quillmarsh::routes::create {
namespace {

namespace http = server::http;
namespace access = server::middleware::access_control;
namespace tokens = server::middleware::tokens;
using server::AppError;
using server::Request;

constexpr std::string_view INVALID_CREDENTIAL = "Invalid or revoked creation credential";
constexpr std::string_view WRITE_REQUIRED = "Creation requires write access";

// Decoded and not scoped; the signature and expiry checked. Nothing when
// the token is not one the program would honour for creation.
std::optional<tokens::Claims> creation_claims(std::string_view token, std::string_view secret) {
  try {
    auto claims = tokens::decode_claims(token, secret);
    if (claims.scope) return std::nullopt;
    return claims;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the head decides. `verify` confirms a decoded token against the
// accounts (nothing when it was revoked); null leaves that out.
std::optional<AppError> check_creation_credential(
    const Request& request, std::string_view secret,
    const std::function<std::optional<tokens::Claims>(const tokens::Claims&)>& verify) {
  if (!request.header(http::field::authorization)) {
    if (creation_loopback_peer(request)) return std::nullopt;
    return AppError::unauthorized(std::string(WRITE_REQUIRED));
  }
  const auto bearer = tokens::read_bearer_header(request);
  if (bearer.status != tokens::BearerHeader::Status::Present)
    return AppError::unauthorized(std::string(INVALID_CREDENTIAL));
  auto claims = creation_claims(bearer.token, secret);
  if (claims && verify) claims = verify(*claims);
  if (!claims) return AppError::unauthorized(std::string(INVALID_CREDENTIAL));
  if (!claims->can_write) return AppError::forbidden(std::string(WRITE_REQUIRED));
  return std::nullopt;
}

}  // namespace

bool creation_loopback_peer(const Request& request) {
  if (!request.peer) return false;
  const auto address = request.peer->address();
  // Deliberately stricter than the access layer, which reads a mapped
  // address by its IPv4 part: a dual-stack socket that hands out
  // ::ffff:127.0.0.1 is not trusted to drive generation without a token.
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<AppError> creation_credential_from_head(const Request& request, std::string_view signing_secret) {
  return check_creation_credential(request, signing_secret, {});
}

std::optional<AppError> require_creation_credential(const Request& request, app::AppState& state) {
  const auto scope = access::classify_peer(request);
  const auto verify = [&](const tokens::Claims& decoded) -> std::optional<tokens::Claims> {
    auto current = tokens::verify_credential_active(decoded, state.libraries.primary()->pool());
    if (!current || !access::access_level_allows(current->access_level, access::scope_text(scope)))
      return std::nullopt;
    return current;
  };
  return check_creation_credential(request, state.jwt_secret, verify);
}

}  // namespace quillmarsh::routes::create
