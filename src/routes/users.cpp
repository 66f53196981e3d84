#include "routes/users.h"

#include "routes/authenticated_user.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "app/state.h"
#include "services/events.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <argon2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <semaphore>
#include <system_error>
#include <variant>
#include <vector>

namespace quillmarsh::routes::users {

namespace access = server::middleware::access_control;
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

struct VerifyTokenRequest {
  std::string token;
};
QUILLMARSH_RECORD(VerifyTokenRequest, REQUIRED(token));

struct UserCreate {
  std::string username;
  std::string password;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
};
QUILLMARSH_RECORD(UserCreate, REQUIRED(username), REQUIRED(password), OPTIONAL(access_level), OPTIONAL(can_write));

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
// passwords

constexpr std::uint32_t HASH_TIME_COST = 2;
constexpr std::uint32_t HASH_MEMORY_KIB = 19456;
constexpr std::uint32_t HASH_PARALLELISM = 1;
constexpr std::size_t HASH_SALT_BYTES = 16;
constexpr std::size_t HASH_OUTPUT_BYTES = 32;

// Verified in place of a missing account's hash, with the same cost as a
// real one, so an unknown name answers no sooner than a wrong password. No
// password is known to match it.
constexpr const char* UNKNOWN_USER_HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$3Qyv2O8kUVLjjapYjid3Gg$GjHswx240+N91KFIkxeLbQlB3tUBCIclBCq3UfzBhUE";

std::counting_semaphore<MAX_CONCURRENT_HASHES> hashing_slots(MAX_CONCURRENT_HASHES);

class HashingSlot {
 public:
  HashingSlot() { hashing_slots.acquire(); }
  ~HashingSlot() { hashing_slots.release(); }
  HashingSlot(const HashingSlot&) = delete;
  HashingSlot& operator=(const HashingSlot&) = delete;
};

std::array<unsigned char, HASH_SALT_BYTES> os_random_salt() {
  std::array<unsigned char, HASH_SALT_BYTES> salt{};
  std::size_t filled = 0;
  while (filled < salt.size()) {
    const auto got = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw AppError::internal("Password hashing error: " + std::system_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return salt;
}

// ---------------------------------------------------------------------------
// accounts

constexpr std::array<std::string_view, 3> ACCESS_LEVELS = {"localhost", "local_network", "public"};

constexpr std::string_view CURRENT_PASSWORD_INCORRECT = "Current password is incorrect";

void validate_access_level(const std::string& level) {
  for (auto known : ACCESS_LEVELS)
    if (level == known) return;
  throw AppError::bad_request("access_level must be one of localhost, local_network, public");
}

bool from_loopback(const RequestContext& context) {
  return access::classify_peer(context.request) == access::AccessScope::Localhost;
}

const db::DbPool& library_pool(const app::AppState& state) { return state.libraries.primary()->pool(); }

std::string now_timestamp() { return services::events::format_timestamp(std::chrono::system_clock::now()); }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string encode_or_fail(const access::Claims& claims, std::string_view secret) {
  try {
    return access::encode_claims(claims, secret);
  } catch (const std::exception& error) {
    throw AppError::internal(std::string("JWT error: ") + error.what());
  }
}

constexpr const char* USER_COLUMNS =
    "SELECT id, username, is_active, access_level, can_write, created_at, last_login\n"
    "        ";

nlohmann::json nullable_text(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  return column.getString();
}

// The columns of USER_COLUMNS as the user object.
nlohmann::json user_object(SQLite::Statement& row) {
  return {
      {"access_level", row.getColumn(3).getString()},
      {"can_write", row.getColumn(4).getInt64() != 0},
      {"created_at", nullable_text(row.getColumn(5))},
      {"id", row.getColumn(0).getInt64()},
      {"is_active", row.getColumn(2).getInt64() != 0},
      {"last_login", nullable_text(row.getColumn(6))},
      {"username", row.getColumn(1).getString()},
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// rate limiting

void check_rate_limit(server::RateLimiter& limiter, std::string_view key, std::uint32_t max,
                      std::uint64_t window_seconds) {
  if (auto wait = limiter.try_record(key, max, window_seconds))
    throw AppError::too_many_requests("Rate limit exceeded. Try again in " + std::to_string(*wait) + " seconds");
}

std::string login_rate_limit_key(const server::Request& request) {
  std::string key = "login:";
  key += request.peer ? request.peer->address().to_string() : std::string("0.0.0.0");
  return key;
}

// ---------------------------------------------------------------------------
// passwords

void validate_password(std::string_view password) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  // Beyond 2 GiB the length rule is met anyway; the scan stops there.
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(password.size(), std::numeric_limits<std::int32_t>::max()));
  std::size_t characters = 0;
  bool upper = false, lower = false, digit = false;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    ++characters;
    if (c < 0) continue;
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    digit = digit || (c >= '0' && c <= '9');
  }
  if (characters < 8) throw AppError::bad_request("Password must be at least 8 characters");
  if (!upper) throw AppError::bad_request("Password must contain at least one uppercase letter");
  if (!lower) throw AppError::bad_request("Password must contain at least one lowercase letter");
  if (!digit) throw AppError::bad_request("Password must contain at least one number");
}

std::string hash_password(std::string_view password) {
  const auto salt = os_random_salt();
  std::string encoded(argon2_encodedlen(HASH_TIME_COST, HASH_MEMORY_KIB, HASH_PARALLELISM, HASH_SALT_BYTES,
                                        HASH_OUTPUT_BYTES, Argon2_id),
                      '\0');
  int result = ARGON2_OK;
  {
    HashingSlot slot;
    result = argon2id_hash_encoded(HASH_TIME_COST, HASH_MEMORY_KIB, HASH_PARALLELISM, password.data(),
                                   password.size(), salt.data(), salt.size(), HASH_OUTPUT_BYTES, encoded.data(),
                                   encoded.size());
  }
  if (result != ARGON2_OK)
    throw AppError::internal(std::string("Password hashing error: ") + argon2_error_message(result));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool verify_password(std::string_view stored, std::string_view password) {
  argon2_type type;
  if (stored.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (stored.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (stored.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    throw AppError::internal(std::string("Invalid stored hash: ") + argon2_error_message(ARGON2_DECODING_FAIL));

  const std::string encoded(stored);  // argon2_verify reads up to a NUL
  int result = ARGON2_OK;
  {
    HashingSlot slot;
    result = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
  }
  switch (result) {
    case ARGON2_OK:
      return true;
    case ARGON2_DECODING_FAIL:
    case ARGON2_DECODING_LENGTH_FAIL:
    case ARGON2_INCORRECT_TYPE:
      throw AppError::internal(std::string("Invalid stored hash: ") + argon2_error_message(result));
    default:
      // A mismatch, or parameters the library will not run: either way not a match.
      return false;
  }
}

// ---------------------------------------------------------------------------
// tokens and login

std::string issue_token(std::int64_t user_id, const std::string& username, const std::string& access_level,
                        bool can_write, std::string_view secret, std::int64_t credential_version) {
  access::Claims claims{user_id, username, access_level, can_write, now_seconds() + LOGIN_TOKEN_SECONDS,
                        std::nullopt, std::nullopt, credential_version};
  return encode_or_fail(claims, secret);
}

nlohmann::json verify_login(const app::AppState& state, std::string_view secret, const std::string& username,
                            const std::string& password) {
  struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    bool is_active = false;
    std::string access_level;
    bool can_write = false;
    std::int64_t credential_version = 0;
  };
  std::optional<Account> account;
  {
    // Given back before the costly verification, which may wait for a slot.
    auto connection = library_pool(state).get();
    try {
      SQLite::Statement query(*connection,
                              "SELECT id, username, password_hash, is_active, access_level, can_write, "
                              "credential_version FROM users WHERE username = ?1");
      query.bind(1, username);
      if (query.executeStep()) {
        account = Account{query.getColumn(0).getInt64(),  query.getColumn(1).getString(),
                          query.getColumn(2).getString(), query.getColumn(3).getInt64() != 0,
                          query.getColumn(4).getString(), query.getColumn(5).getInt64() != 0,
                          query.getColumn(6).getInt64()};
      }
    } catch (const SQLite::Exception&) {
      account.reset();
    }
  }

  // The password is checked first, also for unknown names and disabled
  // accounts, so neither the answer nor its timing tells a guesser more
  // than "wrong".
  const bool matches = verify_password(account ? account->password_hash : UNKNOWN_USER_HASH, password);
  if (!account || !matches) throw AppError::unauthorized("Invalid username or password");
  if (!account->is_active) throw AppError::unauthorized("Account is disabled");

  try {
    auto connection = library_pool(state).get();
    SQLite::Statement stamp(*connection, "UPDATE users SET last_login = ?1 WHERE id = ?2");
    stamp.bind(1, now_timestamp());
    stamp.bind(2, account->id);
    stamp.exec();
  } catch (const std::exception&) {
    // The stamp is informational; a login that checked out is not refused over it.
  }

  const auto token = issue_token(account->id, account->username, account->access_level, account->can_write, secret,
                                 account->credential_version);
  return {
      {"success", true},
      {"token", token},
      {"user",
       {{"access_level", account->access_level},
        {"can_write", account->can_write},
        {"id", account->id},
        {"username", account->username}}},
  };
}

boost::asio::awaitable<Response> login(RequestContext& context) {
  // The attempt was counted before the body was read (login_rate_check).
  auto body = server::json_body<LoginRequest>(context);
  auto work = [state = context.state, secret = context.state->jwt_secret, body = std::move(body)] {
    return verify_login(*state, secret, body.username, body.password);
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> verify_token(RequestContext& context) {
  auto body = server::json_body<VerifyTokenRequest>(context);
  auto claims = access::decode_claims(body.token, context.state->jwt_secret);
  auto work = [state = context.state, claims = std::move(claims)] {
    return access::verify_credential_active(claims, library_pool(*state));
  };
  auto current = co_await server::run_blocking(*context.state->blocking_pool, work);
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

boost::asio::awaitable<Response> get_media_token(RequestContext& context) {
  auto caller = co_await require_authenticated_user(context);
  access::Claims claims = std::move(caller.claims);
  claims.can_write = false;
  claims.exp = now_seconds() + MEDIA_TOKEN_SECONDS;
  claims.scope = "media";
  const auto token = encode_or_fail(claims, context.state->jwt_secret);
  co_return Response::json({{"expires_in", MEDIA_TOKEN_SECONDS}, {"token", token}});
}

// ---------------------------------------------------------------------------
// accounts

boost::asio::awaitable<Response> list_users(RequestContext& context) {
  auto work = [state = context.state] {
    auto connection = library_pool(*state).get();
    SQLite::Statement query(*connection, std::string(USER_COLUMNS) + "FROM users ORDER BY username");
    auto users = nlohmann::json::array();
    // A row that cannot be read is left out and a failing step ends the
    // list: a partial list beats none for an overview.
    while (true) {
      try {
        if (!query.executeStep()) break;
      } catch (const SQLite::Exception&) {
        break;
      }
      try {
        users.push_back(user_object(query));
      } catch (const SQLite::Exception&) {
      }
    }
    return nlohmann::json{{"users", std::move(users)}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> get_user(RequestContext& context) {
  const auto user_id = server::path_param<std::int64_t>(context, "user_id");
  auto work = [state = context.state, user_id] {
    auto connection = library_pool(*state).get();
    try {
      SQLite::Statement query(*connection, std::string(USER_COLUMNS) + "FROM users WHERE id = ?1");
      query.bind(1, user_id);
      if (query.executeStep()) return user_object(query);
    } catch (const SQLite::Exception&) {
    }
    throw AppError::not_found("User not found");
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> create_user(RequestContext& context) {
  if (!from_loopback(context)) throw AppError::forbidden("Accounts can only be created on the host machine");
  auto body = server::json_body<UserCreate>(context);
  validate_password(body.password);
  const auto access_level = body.access_level.value_or("local_network");
  validate_access_level(access_level);
  const bool can_write = body.can_write.value_or(false);

  auto work = [state = context.state, body = std::move(body), access_level, can_write] {
    const auto password_hash = hash_password(body.password);
    auto connection = library_pool(*state).get();
    try {
      SQLite::Statement taken(*connection, "SELECT COUNT(*) FROM users WHERE username = ?1");
      taken.bind(1, body.username);
      if (taken.executeStep() && taken.getColumn(0).getInt64() > 0)
        throw AppError::bad_request("Username already exists");
    } catch (const SQLite::Exception&) {
      // The insert below meets the same uniqueness rule and reports it.
    }
    SQLite::Statement insert(*connection,
                             "INSERT INTO users (username, password_hash, is_active, access_level, can_write, "
                             "created_at)\n"
                             "        VALUES (?1, ?2, 1, ?3, ?4, ?5)");
    insert.bind(1, body.username);
    insert.bind(2, password_hash);
    insert.bind(3, access_level);
    insert.bind(4, can_write ? 1 : 0);
    insert.bind(5, now_timestamp());
    insert.exec();
    const auto id = connection->getLastInsertRowid();
    return nlohmann::json{
        {"success", true},
        {"user",
         {{"access_level", access_level},
          {"can_write", can_write},
          {"id", id},
          {"is_active", true},
          {"username", body.username}}},
    };
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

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
    if (body.is_active || body.access_level || body.can_write) throw AppError::forbidden(OWN_PASSWORD_ONLY);
    auto caller = co_await require_authenticated_user(context);
    if (caller.claims.device_id || caller.claims.user_id != user_id) throw AppError::forbidden(OWN_PASSWORD_ONLY);
    if (confirm_current && !body.current_password) throw AppError::bad_request("Current password is required");
  }

  if (body.password) validate_password(*body.password);
  if (body.access_level) validate_access_level(*body.access_level);
  if (!body.password && !body.is_active && !body.access_level && !body.can_write)
    throw AppError::bad_request("No fields to update");
  // Each check of the current password is a guess at it, limited as logins are.
  if (confirm_current)
    check_rate_limit(*context.state->rate_limiter, "password:" + std::to_string(user_id), LOGIN_MAX_ATTEMPTS,
                     LOGIN_WINDOW_SECONDS);

  auto work = [state = context.state, body = std::move(body), user_id, confirm_current] {
    std::optional<std::string> confirmed_hash;
    if (confirm_current) {
      std::string stored;
      {
        // Given back before the costly verification, which may wait for a slot.
        auto connection = library_pool(*state).get();
        SQLite::Statement query(*connection, "SELECT password_hash FROM users WHERE id = ?1");
        query.bind(1, user_id);
        if (!query.executeStep()) throw AppError::not_found("User not found");
        stored = query.getColumn(0).getString();
      }
      if (!verify_password(stored, *body.current_password))
        throw AppError::forbidden(std::string(CURRENT_PASSWORD_INCORRECT));
      confirmed_hash = std::move(stored);
    }

    using Value = std::variant<std::string, bool>;
    std::vector<Value> values;
    std::string assignments;
    auto assign = [&](const char* column, Value value) {
      values.push_back(std::move(value));
      if (!assignments.empty()) assignments += ", ";
      assignments += column;
      assignments += " = ?" + std::to_string(values.size());
    };
    if (body.password) {
      assign("password_hash", hash_password(*body.password));
      // Every token issued before now stops working.
      assignments += ", credential_version = credential_version + 1";
    }
    if (body.is_active) assign("is_active", *body.is_active);
    if (body.access_level) assign("access_level", *body.access_level);
    if (body.can_write) assign("can_write", *body.can_write);

    auto connection = library_pool(*state).get();
    std::string sql = "UPDATE users SET " + assignments + " WHERE id = ?" + std::to_string(values.size() + 1);
    // Only over the password just verified: a change that came in between wins.
    if (confirmed_hash) sql += " AND password_hash = ?" + std::to_string(values.size() + 2);
    SQLite::Statement update(*connection, sql);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (const auto* text = std::get_if<std::string>(&values[i]))
        update.bind(index, *text);
      else
        update.bind(index, std::get<bool>(values[i]) ? 1 : 0);
    }
    update.bind(static_cast<int>(values.size() + 1), user_id);
    if (confirmed_hash) update.bind(static_cast<int>(values.size() + 2), *confirmed_hash);
    if (update.exec() == 0) {
      if (confirmed_hash) throw AppError::forbidden(std::string(CURRENT_PASSWORD_INCORRECT));
      throw AppError::not_found("User not found");
    }
    return nlohmann::json{{"success", true}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> delete_user(RequestContext& context) {
  if (!from_loopback(context)) throw AppError::forbidden("Accounts can only be deleted on the host machine");
  const auto user_id = server::path_param<std::int64_t>(context, "user_id");
  auto work = [state = context.state, user_id] {
    auto connection = library_pool(*state).get();
    SQLite::Statement remove(*connection, "DELETE FROM users WHERE id = ?1");
    remove.bind(1, user_id);
    if (remove.exec() == 0) throw AppError::not_found("User not found");
    return nlohmann::json{{"deleted_user_id", user_id}, {"success", true}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return Response::json(answer);
}

// ---------------------------------------------------------------------------

std::optional<Response> login_rate_check(const server::Request& request, app::AppState& state) {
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
  auto login_options = small_json;
  login_options.access = server::Access::TokenFree;
  login_options.pre_body_check = login_rate_check;
  auto verify_options = small_json;
  verify_options.access = server::Access::read_only_post(server::Access::TokenFree);
  auto media_token_options = small_json;
  media_token_options.access = server::Access::TokenFree;

  server::SubRouter routes;
  routes.route("GET", "/", list_users, host_area);
  routes.route("POST", "/", create_user, small_json);
  routes.route("POST", "/login", login, login_options);
  routes.route("POST", "/verify", verify_token, verify_options);
  routes.route("GET", "/media-token", get_media_token, media_token_options);
  routes.route("GET", "/{user_id}", get_user, host_area);
  routes.route("PATCH", "/{user_id}", update_user, small_json);
  routes.route("DELETE", "/{user_id}", delete_user, host_area);
  return routes;
}

}  // namespace quillmarsh::routes::users
