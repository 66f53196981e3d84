// The accounts with which other devices reach the library, their login, and
// the tokens that follow from it (/api/users).
//
// The accounts and their passwords are services/accounts' (store.h,
// passwords.h); these routes decide who may ask for what. Access control
// decides who reaches these routes at all; beyond that, only the host machine (a
// loopback peer) may create or delete accounts or change an account's
// rights or state, while another device may change its own password only,
// and only by giving the current one (checked like a login, and limited
// like logins per account). A password change raises the account's
// credential_version, which ends every token issued before it, the media
// tokens and the caller's own included.
//
// Logins pass a keyed sliding-window limiter (5 per client address in 900 s)
// before their body is even read, and every password check costs one
// Argon2 verification, even for an unknown name, so that the answer's timing
// does not tell which names exist. Hashing runs on the blocking pool, a few
// hashes at a time (services/accounts/passwords.h).
#pragma once

#include "server/http.h"
#include "server/rate_limiter.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::users {

// GET "/", POST "/", GET/PATCH/DELETE "/{user_id}", POST "/login",
// POST "/verify", GET "/media-token"; mounted at "/api/users".
server::SubRouter router();

inline constexpr std::int64_t LOGIN_TOKEN_SECONDS = 2'592'000;  // 30 days
inline constexpr std::int64_t MEDIA_TOKEN_SECONDS = 86'400;     // 1 day
inline constexpr std::uint32_t LOGIN_MAX_ATTEMPTS = 5;
inline constexpr std::uint64_t LOGIN_WINDOW_SECONDS = 900;

// Records an attempt under `key` or throws AppError::too_many_requests("Rate
// limit exceeded. Try again in N seconds"). In memory only; safe to call on
// the async runtime's threads.
void check_rate_limit(server::RateLimiter& limiter, std::string_view key, std::uint32_t max,
                      std::uint64_t window_seconds);

// "login:" and the socket peer's IP in its standard text form ("0.0.0.0"
// without a peer). Forwarding headers are not trusted: any client could
// send them to get a fresh key per attempt.
std::string login_rate_limit_key(const server::Request& request);

// The login route's pre-body check: counts the attempt under the peer's key
// (check_rate_limit with LOGIN_MAX_ATTEMPTS in LOGIN_WINDOW_SECONDS) from
// the request's head, before its body is read, so that neither a malformed
// nor a huge body gets a free attempt or costs more than a refusal.
std::optional<server::Response> login_rate_check(const server::Request& request, app::AppState& state);

// A login token: the account's claims with its credential_version, exp =
// now + 30 days, no scope, no device. Throws AppError::internal("JWT error: ...").
std::string issue_token(std::int64_t user_id, const std::string& username, const std::string& access_level,
                        bool can_write, std::string_view secret, std::int64_t credential_version);

// The login answer {"success","token","user"} for a right password of an
// active account; throws util::DomainError Unauthorized otherwise. Blocking
// (one query, one Argon2 verification, the last_login stamp).
nlohmann::json verify_login(const app::AppState& state, std::string_view secret, const std::string& username,
                            const std::string& password);

// Handlers.
boost::asio::awaitable<server::Response> list_users(server::RequestContext& context);
boost::asio::awaitable<server::Response> create_user(server::RequestContext& context);
boost::asio::awaitable<server::Response> get_user(server::RequestContext& context);
boost::asio::awaitable<server::Response> update_user(server::RequestContext& context);
boost::asio::awaitable<server::Response> delete_user(server::RequestContext& context);
boost::asio::awaitable<server::Response> login(server::RequestContext& context);
boost::asio::awaitable<server::Response> verify_token(server::RequestContext& context);
boost::asio::awaitable<server::Response> get_media_token(server::RequestContext& context);

}  // namespace quillmarsh::routes::users
