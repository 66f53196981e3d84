/*
 * Logs users in, checks and issues tokens, and manages the accounts behind them. Passwords and
 * account records are handled by services::accounts and tokens by access_control; the handlers
 * here decide who may ask, then run the database work on the blocking pool. A login goes through
 * login_rate_check before its body is read, then verify_login, then issue_token. Creating and
 * deleting accounts is tied to a loopback connection, while an update from another device is
 * narrowed to the caller's own password. Logins and password confirmations share the state's rate
 * limiter under separate keys.
 */
#include "routes/users.h"

#include "routes/authenticated_user.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "app/state.h"
#include "services/accounts/store.h"

#include <chrono>
#include <optional>

namespace quillmarsh::routes::users {

namespace access = server::middleware::access_control;
namespace accounts = services::accounts;
using server::AppError;
using server::RequestContext;
using server::Response;

namespace {

// ---------------------------------------------------------------------------
// request records

struct LoginRequest {
  std::string username;
  std::string password;
};
QUILLMARSH_RECORD(LoginRequest, REQUIRED(username), REQUIRED(password));

// The token to check travels in the body and is independent of any credential the request itself
// carries.
struct VerifyTokenRequest {
  std::string token;
};
QUILLMARSH_RECORD(VerifyTokenRequest, REQUIRED(token));

// Missing rights are filled in by create_user with the narrow choice: access level "local_network"
// and no write access.
struct UserCreate {
  std::string username;
  std::string password;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
};
QUILLMARSH_RECORD(UserCreate, REQUIRED(username), REQUIRED(password), OPTIONAL(access_level), OPTIONAL(can_write));

// An empty member means "leave as it is", so presence and value are different things:
// {"is_active": false} switches an account off, {} says nothing about it. current_password is no
// change but the proof for one.
struct UserUpdate {
  std::optional<std::string> password;
  std::optional<std::string> current_password;
  std::optional<bool> is_active;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
};
QUILLMARSH_RECORD(UserUpdate, OPTIONAL(password), OPTIONAL(current_password), OPTIONAL(is_active),
                  OPTIONAL(access_level), OPTIONAL(can_write));

// ---------------------------------------------------------------------------
// accounts

bool from_loopback(const RequestContext& context) {
  // Decided by the connection's peer alone. A valid token, whatever its rights, does not make a
  // caller count as the host machine.
  return access::classify_peer(context.request) == access::AccessScope::Localhost;
}

// Credentials are checked against the primary library's database, whichever library a client is
// working with.
const db::DbPool& library_pool(const app::AppState& state) { return state.libraries.primary()->pool(); }

// Wall-clock seconds since the Unix epoch, the unit a JWT expiry is written in. A steady clock
// would not do, since tokens have to keep their meaning across restarts.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Failing to sign is the server's fault and not the caller's, so any exception becomes an internal
// error with the cause in its text.
std::string encode_or_fail(const access::Claims& claims, std::string_view secret) {
  try {
    return access::encode_claims(claims, secret);
  } catch (const std::exception& error) {
    throw AppError::internal(std::string("JWT error: ") + error.what());
  }
}

// Keeps the key in the answer with a null value, so a client can tell "never" from a missing
// member.
nlohmann::json nullable_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The fields are written out one by one, so a new member of Account reaches clients only when it
// is added here.
nlohmann::json user_object(const accounts::Account& account) {
  return {
      {"access_level", account.access_level},
      {"can_write", account.can_write},
      {"created_at", nullable_text(account.created_at)},
      {"id", account.id},
      {"is_active", account.is_active},
      {"last_login", nullable_text(account.last_login)},
      {"username", account.username},
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// rate limiting

void check_rate_limit(server::RateLimiter& limiter, std::string_view key, std::uint32_t max,
                      std::uint64_t window_seconds) {
  // try_record both asks and counts: an empty result means the attempt was recorded and may go on,
  // a value is the number of seconds to wait. Call it once per attempt, since a second call would
  // use up another.
  if (auto wait = limiter.try_record(key, max, window_seconds))
    throw AppError::too_many_requests("Rate limit exceeded. Try again in " + std::to_string(*wait) + " seconds");
}

// The "login:" prefix keeps these counts apart from the "password:" ones of update_user in the
// same limiter. Requests without a peer all share one key, and with it one allowance.
std::string login_rate_limit_key(const server::Request& request) {
  std::string key = "login:";
  key += request.peer ? request.peer->address().to_string() : std::string("0.0.0.0");
  return key;
}

// ---------------------------------------------------------------------------
// tokens and login

std::string issue_token(std::int64_t user_id, const std::string& username, const std::string& access_level,
                        bool can_write, std::string_view secret, std::int64_t credential_version) {
  // Filled by position, so a change to the order of the members of Claims must be repeated here.
  // The expiry is an absolute time: now plus the lifetime, not the lifetime itself.
  access::Claims claims{user_id, username, access_level, can_write, now_seconds() + LOGIN_TOKEN_SECONDS,
                        std::nullopt, std::nullopt, credential_version};
  return encode_or_fail(claims, secret);
}

// The account is used without a check, so a wrong name or password has to leave authenticate as an
// exception. Blocking; login runs it on the pool.
nlohmann::json verify_login(const app::AppState& state, std::string_view secret, const std::string& username,
                            const std::string& password) {
  const auto account = accounts::authenticate(state, username, password);
  // The token is made from the stored record, not from what was typed, so the name, rights and
  // credential version in it are those of the account at this moment.
  const auto token = issue_token(account.id, account.username, account.access_level, account.can_write, secret,
                                 account.credential_version);
  return {
      {"success", true},
      {"token", token},
      {"user",
       {{"access_level", account.access_level},
        {"can_write", account.can_write},
        {"id", account.id},
        {"username", account.username}}},
  };
}

boost::asio::awaitable<Response> login(RequestContext& context) {
  // The attempt was counted before the body was read (login_rate_check).
  auto body = server::json_body<LoginRequest>(context);
  // The job owns the body and its own copy of the secret, so verify_login can take references to
  // them on the pool thread.
  auto work = [state = context.state, secret = context.state->jwt_secret, body = std::move(body)] {
    return verify_login(*state, secret, body.username, body.password);
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// Two separate tests: decoding shows that the token was made with this secret, and the database
// then shows whether its identity is still active. The answer is built from the database's result,
// not from the token's claims, so it carries what the second test returned.
boost::asio::awaitable<Response> verify_token(RequestContext& context) {
  auto body = server::json_body<VerifyTokenRequest>(context);
  auto claims = access::decode_claims(body.token, context.state->jwt_secret);
  auto work = [state = context.state, claims = std::move(claims)] {
    return access::verify_credential_active(claims, library_pool(*state));
  };
  auto current = co_await server::run_blocking(*context.state->blocking_pool, work);
  // An empty result means that the token decoded but its identity no longer counts.
  if (!current) throw AppError::unauthorized("Credential identity is disabled or revoked");
  co_return Response::json({
      {"user",
       {{"access_level", current->access_level},
        {"can_write", current->can_write},
        {"id", current->user_id},
        {"username", current->username}}},
      {"valid", true},
  });
}

// Derives a narrower token from the caller's own: the identity is copied from the verified claims,
// then write access, expiry and scope are overwritten. Members not named here, such as device_id,
// carry over, so a new right added to Claims would carry over too unless it is cleared here.
boost::asio::awaitable<Response> get_media_token(RequestContext& context) {
  auto caller = co_await require_authenticated_user(context);
  access::Claims claims = std::move(caller.claims);
  claims.can_write = false;
  // Replaces the caller's expiry, counting from now; expires_in in the answer is the same span in
  // seconds.
  claims.exp = now_seconds() + MEDIA_TOKEN_SECONDS;
  claims.scope = "media";
  const auto token = encode_or_fail(claims, context.state->jwt_secret);
  co_return Response::json({{"expires_in", MEDIA_TOKEN_SECONDS}, {"token", token}});
}

// ---------------------------------------------------------------------------
// accounts

boost::asio::awaitable<Response> list_users(RequestContext& context) {
  // The JSON is built inside the job as well, so only the finished answer comes back to the
  // coroutine.
  auto work = [state = context.state] {
    auto users = nlohmann::json::array();
    for (const auto& account : accounts::list_accounts(*state)) users.push_back(user_object(account));
    return nlohmann::json{{"users", std::move(users)}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// A user_id that has no account has to end in an exception from get_account, as its result is
// encoded unchecked.
boost::asio::awaitable<Response> get_user(RequestContext& context) {
  const auto user_id = server::path_param<std::int64_t>(context, "user_id");
  auto work = [state = context.state, user_id] { return user_object(accounts::get_account(*state, user_id)); };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// The connection is judged first, so a caller from elsewhere is refused before its body is
// decoded. The account is checked before the pool job, which keeps a malformed one away from the
// database.
boost::asio::awaitable<Response> create_user(RequestContext& context) {
  if (!from_loopback(context)) throw AppError::forbidden("Accounts can only be created on the host machine");
  auto body = server::json_body<UserCreate>(context);
  accounts::NewAccount account{std::move(body.username), std::move(body.password),
                               body.access_level.value_or("local_network"), body.can_write.value_or(false)};
  accounts::check_new_account(account);

  // The account is moved into the job and the answer is put together there, after create_account
  // has returned the id.
  auto work = [state = context.state, account = std::move(account)] {
    const auto id = accounts::create_account(*state, account);
    return nlohmann::json{
        {"success", true},
        {"user",
         {{"access_level", account.access_level},
          {"can_write", account.can_write},
          {"id", id},
          {"is_active", true},
          {"username", account.username}}},
    };
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// The checks run in a fixed order: origin of the request, ownership, validity of the new values,
// rate limit, and then the database. For example, user 7 on another device may send a new password
// with the current one for user 7; the same body for user 8 is forbidden, and from the host
// machine it needs no current password.
boost::asio::awaitable<Response> update_user(RequestContext& context) {
  const auto user_id = server::path_param<std::int64_t>(context, "user_id");
  auto body = server::json_body<UserUpdate>(context);

  // Another device proves it knows the password it replaces: a token alone
  // (a stolen one, say) must not be enough to take the account over.
  const bool confirm_current = !from_loopback(context) && body.password.has_value();
  if (!from_loopback(context)) {
    // Another device may only set its own account's password; rights and
    // state stay with the host machine.
    constexpr const char* OWN_PASSWORD_ONLY = "Only your own password can be changed from another device";
    // These are tests for presence, not for value: {"can_write": false} from another device is
    // refused just like true.
    if (body.is_active || body.access_level || body.can_write) throw AppError::forbidden(OWN_PASSWORD_ONLY);
    auto caller = co_await require_authenticated_user(context);
    // A token with a device_id is refused even when its user_id matches: it belongs to a device
    // and does not stand for a user who logged in.
    if (caller.claims.device_id || caller.claims.user_id != user_id) throw AppError::forbidden(OWN_PASSWORD_ONLY);
    if (confirm_current && !body.current_password) throw AppError::bad_request("Current password is required");
  }

  accounts::AccountChanges changes{std::move(body.password), body.is_active, std::move(body.access_level),
                                  body.can_write};
  // Comes before the rate limit, so a new password that breaks the rules does not use up one of
  // the attempts.
  accounts::check_account_changes(changes);
  // Each check of the current password is a guess at it, limited as logins are.
  if (confirm_current)
    check_rate_limit(*context.state->rate_limiter, "password:" + std::to_string(user_id), LOGIN_MAX_ATTEMPTS,
                     LOGIN_WINDOW_SECONDS);

  // Filled only when the proof is demanded. A current password sent from the host machine is
  // dropped here, so update_account gets none in that case.
  std::optional<std::string> current_password;
  if (confirm_current) current_password = std::move(body.current_password);
  auto work = [state = context.state, changes = std::move(changes), user_id,
               current_password = std::move(current_password)] {
    accounts::update_account(*state, user_id, changes, current_password);
    return nlohmann::json{{"success", true}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// Write access or a token is not enough to delete: the request has to come over loopback, and that
// is tested before the path is decoded.
boost::asio::awaitable<Response> delete_user(RequestContext& context) {
  if (!from_loopback(context)) throw AppError::forbidden("Accounts can only be deleted on the host machine");
  const auto user_id = server::path_param<std::int64_t>(context, "user_id");
  auto work = [state = context.state, user_id] {
    accounts::delete_account(*state, user_id);
    return nlohmann::json{{"deleted_user_id", user_id}, {"success", true}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// ---------------------------------------------------------------------------

std::optional<Response> login_rate_check(const server::Request& request, app::AppState& state) {
  // An exhausted allowance leaves as an exception; the empty return lets the request go on to its
  // body. Because this runs before the body is read, malformed logins count as attempts too, and
  // successful ones are counted as well.
  check_rate_limit(*state.rate_limiter, login_rate_limit_key(request), LOGIN_MAX_ATTEMPTS, LOGIN_WINDOW_SECONDS);
  return std::nullopt;
}

server::SubRouter router() {
  // Accounts are managed on the host machine (or from the local network when
  // the user allows it); logging in and checking a token bring their own proof.
  const server::RouteOptions host_area{.access = server::Access::HostArea};
  // Every body here is a small JSON object.
  const server::RouteOptions small_json{
      .access = server::Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  // Login cannot ask for a token, since it is how a caller gets one. The pre-body check belongs to
  // this route alone; the copies made from small_json for the other routes do not have it.
  auto login_options = small_json;
  login_options.access = server::Access::TokenFree;
  login_options.pre_body_check = login_rate_check;
  // A POST only because the token travels in the body. Marking it as reading keeps it usable where
  // changes would need write access.
  auto verify_options = small_json;
  verify_options.access = server::Access::read_only_post(server::Access::TokenFree);
  // Token-free for the access layer only: get_media_token itself calls require_authenticated_user
  // and needs the claims that come from it.
  auto media_token_options = small_json;
  media_token_options.access = server::Access::TokenFree;

  server::SubRouter routes;
  routes.route("GET", "/", list_users, host_area);
  routes.route("POST", "/", create_user, small_json);
  routes.route("POST", "/login", login, login_options);
  routes.route("POST", "/verify", verify_token, verify_options);
  routes.route("GET", "/media-token", get_media_token, media_token_options);
  // "/media-token" also fits this pattern, so the fixed path has to win; taken as a user_id, it
  // would not be a number.
  routes.route("GET", "/{user_id}", get_user, host_area);
  routes.route("PATCH", "/{user_id}", update_user, small_json);
  routes.route("DELETE", "/{user_id}", delete_user, host_area);
  return routes;
}

}  // namespace quillmarsh::routes::users
