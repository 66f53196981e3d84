// The AuthenticatedUser extractor: handlers that need the caller's identity
// read and check the bearer token themselves through it.
#pragma once

#include "server/http.h"
#include "db/pool.h"
#include "server/middleware/tokens.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::server::middleware::auth {

struct AuthenticatedUser {
  tokens::Claims claims;
};

// The confirmed claims of the request's bearer token, or the refusal message:
// the token must decode, carry no scope, pass verify_credential_active and
// have an access level that admits the request's peer (access_level_allows
// for classify_peer). Blocking (one database query); call from blocking work.
// `secret` signs the tokens; `library_pool` is the primary library's.
std::variant<AuthenticatedUser, std::string> authenticated_user_from_parts(const Request& request,
                                                                           std::string_view secret,
                                                                           const db::DbPool& library_pool);

// 401 {"detail": message}.
Response auth_rejection_response(const std::string& message);

// For handlers: the AuthenticatedUser, or throws the 401 answer as a
// RequestRejection, which the dispatcher sends as it is. The check runs on
// `blocking_pool` (inline when null).
boost::asio::awaitable<AuthenticatedUser> require_authenticated_user(const Request& request, std::string_view secret,
                                                                     const db::DbPool& library_pool,
                                                                     boost::asio::thread_pool* blocking_pool);

}  // namespace quillmarsh::server::middleware::auth
