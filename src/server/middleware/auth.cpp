/*
 * Gives handlers the identity behind a bearer token or ends the request with a 401. The check
 * reads the header, decodes the token, confirms it against the database and compares its access
 * level with the peer's class, stopping at the first failure with a message. The coroutine runs
 * that check, on the pool if it has one, and throws the message as a rejection.
 */
#include "server/middleware/auth.h"

#include "server/middleware/access_control.h"

#include "server/app_error.h"
#include "server/blocking.h"

namespace quillmarsh::server::middleware::auth {

namespace access = access_control;

std::variant<AuthenticatedUser, std::string> authenticated_user_from_parts(const Request& request,
                                                                           std::string_view secret,
                                                                           const db::DbPool& library_pool) {
  const auto header = tokens::read_bearer_header(request);
  switch (header.status) {
    case tokens::BearerHeader::Status::Missing:
      return std::string("Missing Authorization header");
    case tokens::BearerHeader::Status::Malformed:
      return std::string("Invalid Authorization header format. Expected: Bearer <token>");
    case tokens::BearerHeader::Status::Present:
      break;
  }

  tokens::Claims claims;
  try {
    claims = tokens::decode_claims(header.token, secret);
  } catch (const AppError& error) {
    return error.text();
  }
  if (claims.scope) return std::string("Scoped token cannot be used for authenticated requests");

  // From here on the confirmed claims count; for a user account their level and write permission
  // come from the database row.
  auto current = tokens::verify_credential_active(std::move(claims), library_pool);
  if (!current) return std::string("Credential identity is disabled or revoked");
  // The same admission as the access-control layer's: the routes that check
  // their callers themselves are reached without it.
  if (!access::access_level_allows(current->access_level, access::scope_text(access::classify_peer(request))))
    return std::string("Credential is not allowed from this network");
  // Write permission is not checked: a read-only credential succeeds too, with can_write false in
  // its claims.
  return AuthenticatedUser{std::move(*current)};
}

Response auth_rejection_response(const std::string& message) {
  return Response::json(nlohmann::json{{"detail", message}}, http::status::unauthorized);
}

boost::asio::awaitable<AuthenticatedUser> require_authenticated_user(const Request& request, std::string_view secret,
                                                                     const db::DbPool& library_pool,
                                                                     boost::asio::thread_pool* blocking_pool) {
  auto check = [&] { return authenticated_user_from_parts(request, secret, library_pool); };
  // Kept out of a conditional expression: GCC 12 mishandles co_await there.
  std::variant<AuthenticatedUser, std::string> outcome;
  // The job refers to locals of this coroutine, whose frame lasts until the await is over.
  if (blocking_pool)
    outcome = co_await run_blocking(*blocking_pool, check);
  else
    outcome = check();
  // The string alternative is the refusal. The variant starts out holding a default
  // AuthenticatedUser, so it means something only after the check has assigned it.
  if (auto* refusal = std::get_if<std::string>(&outcome)) throw RequestRejection(auth_rejection_response(*refusal));
  co_return std::get<AuthenticatedUser>(std::move(outcome));
}

}  // namespace quillmarsh::server::middleware::auth
