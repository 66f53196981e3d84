// The accounts routes as clients see them, behind the same layers as in the
// program: creation with its stored hash, login and its limiter, token
// verification, media tokens, and who may change what.
#include "routes/users.h"

#include "server/app_error.h"
#include "server/middleware/access_control.h"
#include "server/router.h"
#include "app/state.h"
#include "support/test_server.h"
#include "util/encoding.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

using namespace quillmarsh;
using server::middleware::access_control::Claims;
using server::middleware::access_control::decode_claims;
using server::middleware::access_control::encode_claims;

namespace {

// A request that names no peer counts as coming from the host machine over loopback. Limits and
// access levels depend on the peer, so tests name these addresses to act as two separate machines
// on the local network.
const std::string LAN_PEER = "192.168.1.20";
const std::string OTHER_LAN_PEER = "192.168.1.21";
// Both tests that send PATCH from a local network address start the server with this setting.
// Their 403 answers are then meant to come from the accounts handlers.
constexpr const char* ALLOW_LAN_SETTINGS = R"({"network": {"allow_settings_local_network": true}})";
constexpr const char* JSON = "application/json";

// Reaching this handler proves that access control let the request through. Throughout the tests a
// 404 on /api/x or on an image path means the credential was admitted, while a 401 means it was
// stopped earlier.
boost::asio::awaitable<server::Response> api_not_found(server::RequestContext&) {
  throw server::AppError::not_found("Not Found");
}

// The accounts routes with the layers and the API fallback the program's
// router gives them.
server::Router users_router(const std::shared_ptr<app::AppState>&) {
  server::Router router;
  router.mount("/api/users", routes::users::router());
  // The image routes read media tokens.
  router.fallback("/api/images/{*rest}", api_not_found, "", {.access = server::Access::MediaGet});
  // Paths such as /api/x end here and ask for an ordinary token. A media token, which the images
  // pattern above accepts in the query string, is refused here.
  router.fallback("/api/{*rest}", api_not_found, "", {.access = server::Access::Token});
  router.add_layer(server::LAYER_CACHE_CONTROL);
  router.add_layer(server::LAYER_REFERRER_POLICY);
  router.add_layer(server::LAYER_ACCESS_CONTROL);
  router.add_layer(server::LAYER_CORS);
  return router;
}

// The router is handed over as a function because it is built from the server's state. Without
// settings the options carry nullopt, so only tests that depend on a setting need to pass one.
test::TestServer::Options users_server(std::optional<std::string> settings = std::nullopt) {
  return {.settings_json = std::move(settings), .router = users_router};
}

// Whole seconds since the epoch, the unit of a token's exp, so the two can be subtracted directly.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

test::Headers json_type() { return {{"Content-Type", JSON}}; }
// Pass with_json for requests that carry a JSON body, since the routes that read one answer 415 to
// a missing or different content type.
test::Headers bearer(const std::string& token, bool with_json = false) {
  test::Headers headers{{"Authorization", "Bearer " + token}};
  if (with_json) headers["Content-Type"] = JSON;
  return headers;
}

// An account row written directly (no hashing cost); its hash is not a PHC string.
std::int64_t add_account(test::TestServer& server, const std::string& name, const std::string& level = "local_network",
                         bool can_write = true) {
  auto connection = server.state().libraries.primary()->pool().get();
  // Columns left out take their defaults: the account is active, has never logged in and has
  // credential version 0. The stored hash cannot be parsed, so tests that log in with success or
  // change a password as the user must make the account through the route instead.
  SQLite::Statement insert(*connection,
                           "INSERT INTO users (username, password_hash, access_level, can_write, created_at) "
                           "VALUES (?1, 'not-a-hash', ?2, ?3, '2024-01-02T03:04:05+00:00')");
  insert.bind(1, name);
  insert.bind(2, level);
  insert.bind(3, can_write ? 1 : 0);
  insert.exec();
  // SQLite keeps the last row id per connection, so it has to be read from the connection that did
  // the insert. In an empty table the first account gets id 1, which many tests rely on.
  return connection->getLastInsertRowid();
}

// Signs a token without going through login, so it uses up no login attempt and works for accounts
// with an unreadable hash. The final 0 is the credential version of a new account; once the
// password changes, a token made here is refused.
std::string token_for(test::TestServer& server, std::int64_t id, const std::string& name,
                      const std::string& level = "local_network", bool can_write = true) {
  return routes::users::issue_token(id, name, level, can_write, server.state().jwt_secret, 0);
}

// Returns the first column of the first row as text, so COUNT(*) over one row gives "1". A missing
// row and a NULL both give an empty string, and callers cannot tell the two apart.
std::string column_text(test::TestServer& server, const std::string& sql) {
  auto connection = server.state().libraries.primary()->pool().get();
  SQLite::Statement query(*connection, sql);
  if (!query.executeStep() || query.getColumn(0).isNull()) return {};
  return query.getColumn(0).getString();
}

// The token's payload as sent, to see its member order and the members the
// Claims record folds away.
std::string payload_of(const std::string& token) {
  // A token is three base64url parts joined by dots, with the payload in the middle. For
  // "aa.bbb.cc" the dots are at 2 and 6, so the slice starts at 3 and is 6 - 2 - 1 = 3 characters
  // long. The signature is not checked here.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return util::base64url_decode(token.substr(first + 1, second - first - 1)).value();
}

// Sent without a peer, therefore as the host machine, which is the caller allowed to create
// accounts.
test::HttpResponse create(test::TestServer& server, const std::string& body) {
  return server.request("POST", "/api/users", json_type(), body);
}

// The peer matters beyond access: failed and successful tries alike meet a limiter keyed by it, so
// tests with many logins spread them over peers or keep them below six. Callers can replace the
// headers to try a forwarding header.
test::HttpResponse login(test::TestServer& server, const std::string& name, const std::string& password,
                         std::optional<std::string> peer = std::nullopt, test::Headers headers = json_type()) {
  nlohmann::json body{{"username", name}, {"password", password}};
  return server.request("POST", "/api/users/login", std::move(headers), body.dump(), std::move(peer));
}

// ---------------------------------------------------------------------------

TEST(UsersAccounts, CreateStoresAnArgon2idHashAndLoginIssuesAThirtyDayToken) {
  test::TestServer server(users_server());
  // Only the name and password are sent, so the answer shows the defaults: local_network, no write
  // access, active.
  auto created = create(server, R"({"username":"ann","password":"Passw0rd"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body,
            R"({"success":true,"user":{"access_level":"local_network","can_write":false,"id":1,)"
            R"("is_active":true,"username":"ann"}})");
  EXPECT_EQ(*created.header("cache-control"), "no-store");

  const auto hash = column_text(server, "SELECT password_hash FROM users WHERE id = 1");
  // The base64 parts have no padding: 22 characters hold a 16-byte salt (128 bits need 22 groups
  // of 6) and 43 hold a 32-byte hash. The memory cost m is in KiB, so 19456 is 19 MiB. Changing
  // the hashing parameters means changing this pattern.
  EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << hash;
  const auto created_at = column_text(server, "SELECT created_at FROM users WHERE id = 1");
  // The fraction may be absent or have 3, 6 or 9 digits, but the offset must be written +00:00 and
  // not Z.
  EXPECT_TRUE(std::regex_match(created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created_at;
  // NULL reads as an empty string here, so creating an account does not count as a login. The
  // check after the login expects the column to be filled.
  EXPECT_EQ(column_text(server, "SELECT last_login FROM users WHERE id = 1"), "");

  const auto before = now_seconds();
  auto answer = login(server, "ann", "Passw0rd");
  const auto after = now_seconds();
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = answer.json();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["user"], (nlohmann::json{{"access_level", "local_network"}, {"can_write", false}, {"id", 1},
                                          {"username", "ann"}}));
  const auto token = body["token"].get<std::string>();
  const auto payload_text = payload_of(token);
  // The text is compared in two pieces around exp, the one value that changes from run to run. The
  // members without a value are sent as null and not left out, and the version starts at 0.
  EXPECT_TRUE(payload_text.starts_with(
      R"({"user_id":1,"username":"ann","access_level":"local_network","can_write":false,"exp":)"))
      << payload_text;
  EXPECT_TRUE(payload_text.ends_with(R"(,"scope":null,"device_id":null,"credential_version":0})")) << payload_text;
  const auto exp = nlohmann::json::parse(payload_text)["exp"].get<std::int64_t>();
  // The token is issued somewhere between the two clock readings. With readings 1000 and 1002 and
  // issue at 1001, exp is 1001 plus the lifetime L, so exp - before is L + 1 and exp - after is L
  // - 1. Together the two checks hold L without depending on the speed of the run.
  EXPECT_GE(exp - before, routes::users::LOGIN_TOKEN_SECONDS);
  EXPECT_LE(exp - after, routes::users::LOGIN_TOKEN_SECONDS);
  EXPECT_NO_THROW(decode_claims(token, server.state().jwt_secret));
  EXPECT_NE(column_text(server, "SELECT last_login FROM users WHERE id = 1"), "");

  // The token is good from the local network.
  EXPECT_EQ(server.request("GET", "/api/x", bearer(token), {}, LAN_PEER).status, 404);
}

TEST(UsersAccounts, ListReadChangeAndDelete) {
  test::TestServer server(users_server());
  // No accounts gives an empty array, not null or a 404.
  EXPECT_EQ(server.request("GET", "/api/users").body, R"({"users":[]})");
  // The ids follow the order of insertion: bob is 1, Zed is 2 and the empty name is 3. Bob starts
  // with public access and no write right so that the PATCH below visibly changes each of those
  // values.
  add_account(server, "bob", "public", false);
  add_account(server, "Zed");
  add_account(server, "");

  auto list = server.request("GET", "/api/users").json()["users"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["username"], "");
  EXPECT_EQ(list[1]["username"], "Zed");  // byte order: capitals first
  EXPECT_EQ(list[2]["username"], "bob");

  auto one = server.request("GET", "/api/users/1");
  EXPECT_EQ(one.body,
            R"({"access_level":"public","can_write":false,"created_at":"2024-01-02T03:04:05+00:00","id":1,)"
            R"("is_active":true,"last_login":null,"username":"bob"})");
  EXPECT_EQ(server.request("GET", "/api/users/99").body, R"({"detail":"User not found"})");
  // An id that is not a number is a bad request, unlike a well-formed id that matches no account.
  EXPECT_EQ(server.request("GET", "/api/users/abc").status, 400);

  // The username is ignored, not refused, when it comes along with fields that can change: the
  // request succeeds and the name stays bob. Sent alone it leaves nothing to update and is
  // answered with 400.
  auto patch = server.request("PATCH", "/api/users/1", json_type(),
                              R"({"is_active":false,"access_level":"local_network","can_write":true,"username":"x"})");
  EXPECT_EQ(patch.body, R"({"success":true})");
  auto changed = server.request("GET", "/api/users/1").json();
  EXPECT_EQ(changed["is_active"], false);
  EXPECT_EQ(changed["access_level"], "local_network");
  EXPECT_EQ(changed["can_write"], true);
  EXPECT_EQ(changed["username"], "bob");

  // Writing the stored values again still counts as a change.
  EXPECT_EQ(server.request("PATCH", "/api/users/1", json_type(), R"({"is_active":false})").status, 200);
  auto missing = server.request("PATCH", "/api/users/99", json_type(), R"({"is_active":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"User not found"})");

  auto deleted = server.request("DELETE", "/api/users/2");
  EXPECT_EQ(deleted.body, R"({"deleted_user_id":2,"success":true})");
  // Deleting is not silently repeatable: once the row is gone, the same request is answered like
  // one for an id that never existed.
  auto again = server.request("DELETE", "/api/users/2");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"detail":"User not found"})");
}

TEST(UsersAccounts, BadInputIsRefusedWithItsOwnAnswer) {
  test::TestServer server(users_server());
  // This account has id 1. It is the target of the PATCH cases and the name that the creation
  // attempts collide with.
  add_account(server, "taken");

  // A null answer means the exact text is left open and only the plain text content type is
  // checked. That separates bodies refused while being read (415, 400, 422) from refusals by the
  // accounts rules, which are JSON with a detail.
  struct Case {
    const char* method;
    const char* target;
    test::Headers headers;
    const char* body;
    int status;
    const char* answer;
  };
  // The passwords sent with POST each break a single rule, so each message can be tied to its own
  // check: "short1A" has all the character kinds but only 7 characters, "passw0rd" lacks just the
  // capital, and so on. The first case also uses the taken name, which shows that the password
  // policy is checked before the name. "weak" breaks several rules and gets the length message, so
  // length comes first.
  const Case cases[] = {
      {"POST", "/api/users", json_type(), R"({"username":"taken","password":"short1A"})", 400,
       R"({"detail":"Password must be at least 8 characters"})"},
      {"POST", "/api/users", json_type(), R"({"username":"n","password":"passw0rd"})", 400,
       R"({"detail":"Password must contain at least one uppercase letter"})"},
      {"POST", "/api/users", json_type(), R"({"username":"n","password":"PASSW0RD"})", 400,
       R"({"detail":"Password must contain at least one lowercase letter"})"},
      {"POST", "/api/users", json_type(), R"({"username":"n","password":"Password"})", 400,
       R"({"detail":"Password must contain at least one number"})"},
      {"POST", "/api/users", json_type(), R"({"username":"n","password":"Passw0rd","access_level":"admin"})", 400,
       R"({"detail":"access_level must be one of localhost, local_network, public"})"},
      {"PATCH", "/api/users/1", json_type(), R"({"access_level":"Localhost"})", 400,
       R"({"detail":"access_level must be one of localhost, local_network, public"})"},
      {"PATCH", "/api/users/1", json_type(), "{}", 400, R"({"detail":"No fields to update"})"},
      {"PATCH", "/api/users/1", json_type(), R"({"username":"renamed"})", 400, R"({"detail":"No fields to update"})"},
      // The policy is checked before the account's existence.
      {"PATCH", "/api/users/99", json_type(), R"({"password":"weak"})", 400,
       R"({"detail":"Password must be at least 8 characters"})"},
      {"POST", "/api/users", {{"Content-Type", "text/plain"}}, R"({"username":"n","password":"Passw0rd"})", 415,
       nullptr},
      {"POST", "/api/users", json_type(), R"({"username":"n",)", 400, nullptr},
      {"POST", "/api/users", json_type(), R"({"username":"n"})", 422, nullptr},
      {"PATCH", "/api/users/1", json_type(), R"({"is_active":"no"})", 422, nullptr},
      {"POST", "/api/users/login", {}, R"({"username":"n","password":"p"})", 415, nullptr},
      {"POST", "/api/users/login", json_type(), R"({"username":"n")", 400, nullptr},
      {"POST", "/api/users/login", json_type(), R"({"username":"n"})", 422, nullptr},
      {"POST", "/api/users/verify", json_type(), R"({"tok":"x"})", 422, nullptr},
  };
  // All cases come from the same peer and three of them go to login. A sixth login attempt from
  // one peer is answered with 429, so many more login cases would need a peer of their own.
  for (const auto& c : cases) {
    auto answer = server.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (c.answer)
      EXPECT_EQ(answer.body, c.answer) << c.body;
    else
      EXPECT_EQ(*answer.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  // The refused requests must leave no trace: no account was added, and the one present kept its
  // level.
  EXPECT_EQ(column_text(server, "SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(column_text(server, "SELECT access_level FROM users WHERE id = 1"), "local_network");

  // A strong password for a taken name reaches the name check.
  auto duplicate = create(server, R"({"username":"taken","password":"Passw0rd"})");
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_EQ(duplicate.body, R"({"detail":"Username already exists"})");
}

TEST(UsersAccounts, OnlyTheHostManagesAccountsAndOthersTheirOwnPassword) {
  test::TestServer server(users_server(ALLOW_LAN_SETTINGS));
  // Made through the route because the later steps need a real hash to check the current password
  // against. It has write access, so the refusals below cannot be put down to a lack of it.
  ASSERT_EQ(create(server, R"({"username":"lan-user","password":"Passw0rd","can_write":true})").status, 200);
  const std::int64_t own = 1;
  const auto other = add_account(server, "other");
  const auto token = token_for(server, own, "lan-user");

  // Reading passes access control and the route.
  EXPECT_EQ(server.request("GET", "/api/users", bearer(token), {}, LAN_PEER).status, 200);

  struct Case {
    const char* method;
    std::string target;
    const char* body;
  };
  // A user may not create or delete accounts, not even delete their own, nor touch another
  // account's password. On the own account any field besides the password is refused even when it
  // repeats the stored value, as can_write and is_active do here: the field decides, not the
  // change.
  const Case refused[] = {
      {"POST", "/api/users", R"({"username":"new","password":"Passw0rd"})"},
      {"DELETE", "/api/users/" + std::to_string(other), nullptr},
      {"DELETE", "/api/users/" + std::to_string(own), nullptr},
      {"PATCH", "/api/users/" + std::to_string(other), R"({"password":"Passw0rd","current_password":"Passw0rd"})"},
      {"PATCH", "/api/users/" + std::to_string(own), R"({"can_write":true})"},
      {"PATCH", "/api/users/" + std::to_string(own), R"({"access_level":"public"})"},
      {"PATCH", "/api/users/" + std::to_string(own), R"({"is_active":true})"},
  };
  for (const auto& c : refused) {
    auto answer = server.request(c.method, c.target, bearer(token, true), c.body ? c.body : "", LAN_PEER);
    EXPECT_EQ(answer.status, 403) << c.method << " " << c.target << " " << (c.body ? c.body : "");
    EXPECT_EQ(answer.json().size(), 1u) << answer.body;  // a handler's answer: detail only
  }
  // Both accounts are still there and no third was added, so the refused POST and DELETE requests
  // changed nothing.
  EXPECT_EQ(column_text(server, "SELECT COUNT(*) FROM users"), "2");

  // A paired device's token names no account of its own.
  {
    auto connection = server.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint) "
        "VALUES ('phone', 'Phone', 'spki', 'fp')");
  }
  // Claims are filled by position: user id, name, level, write right, expiry, scope, device id,
  // credential version. This one names the user's own account and a paired device, and the body
  // sent with it is the one that succeeds below with the user's own token. The device id is what
  // makes the difference.
  Claims device{own, "lan-user", "local_network", true, now_seconds() + 3600, std::nullopt, std::string("phone"),
      std::nullopt};
  auto device_token = encode_claims(device, server.state().jwt_secret);
  EXPECT_EQ(server.request("PATCH", "/api/users/" + std::to_string(own), bearer(device_token, true),
                           R"({"password":"N3wPassword","current_password":"Passw0rd"})", LAN_PEER)
                .status,
            403);

  // The password it replaces must come along, and be the right one.
  const std::string own_target = "/api/users/" + std::to_string(own);
  // Kept to show that failed attempts leave the hash alone and that the successful one replaces
  // it.
  const auto old_hash = column_text(server, "SELECT password_hash FROM users WHERE id = 1");
  struct Attempt {
    const char* body;
    int status;
    const char* answer;
  };
  // Leaving out the current password is a malformed request (400), while a wrong one is a refusal
  // (403). Wrong guesses count against a limit of five per account, so adding many here would turn
  // the successful change below into a 429.
  const Attempt attempts[] = {
      {R"({"password":"N3wPassword"})", 400, R"({"detail":"Current password is required"})"},
      {R"({"password":"N3wPassword","current_password":"Wrong-passw0rd"})", 403,
       R"({"detail":"Current password is incorrect"})"},
  };
  for (const auto& a : attempts) {
    auto answer = server.request("PATCH", own_target, bearer(token, true), a.body, LAN_PEER);
    EXPECT_EQ(answer.status, a.status) << a.body;
    EXPECT_EQ(answer.body, a.answer) << a.body;
  }
  EXPECT_EQ(column_text(server, "SELECT password_hash FROM users WHERE id = 1"), old_hash);

  auto changed = server.request("PATCH", own_target, bearer(token, true),
                                R"({"password":"N3wPassword","current_password":"Passw0rd"})", LAN_PEER);
  EXPECT_EQ(changed.status, 200) << changed.body;
  const auto new_hash = column_text(server, "SELECT password_hash FROM users WHERE id = 1");
  EXPECT_NE(new_hash, old_hash);
  EXPECT_TRUE(new_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // The new password works, the old one and the caller's own token no longer do.
  EXPECT_EQ(login(server, "lan-user", "Passw0rd", LAN_PEER).status, 401);
  auto fresh = login(server, "lan-user", "N3wPassword", LAN_PEER);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // This token was signed with credential version 0, and the password change has moved the account
  // past it. The user therefore has to log in again, as the token from the new login shows.
  EXPECT_EQ(server.request("GET", "/api/x", bearer(token), {}, LAN_PEER).status, 401);
  EXPECT_EQ(server.request("GET", "/api/x", bearer(fresh.json()["token"].get<std::string>()), {}, LAN_PEER).status,
            404);

  // The host machine sets a password without the current one.
  EXPECT_EQ(server.request("PATCH", own_target, json_type(), R"({"password":"H0stChosen"})").status, 200);
  EXPECT_EQ(login(server, "lan-user", "H0stChosen", OTHER_LAN_PEER).status, 200);
}

TEST(UsersAccounts, GuessesAtTheCurrentPasswordAreLimitedPerAccount) {
  test::TestServer server(users_server(ALLOW_LAN_SETTINGS));
  ASSERT_EQ(create(server, R"({"username":"ann","password":"Passw0rd","can_write":true})").status, 200);
  const auto token = token_for(server, 1, "ann");
  // The new password meets the policy, so the 403 can only come from the wrong current password.
  const std::string wrong = R"({"password":"N3wPassword","current_password":"Guess-passw0rd"})";
  // Even turns use OTHER_LAN_PEER and odd turns LAN_PEER, which makes three guesses from one
  // address and two from the other. Neither reaches five alone, so the refusal of the sixth
  // request, from a third address, shows that the count belongs to the account.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(server.request("PATCH", "/api/users/1", bearer(token, true), wrong, i % 2 ? LAN_PEER : OTHER_LAN_PEER)
                  .status,
              403);
  // Another address does not buy fresh guesses, nor does the right password.
  auto limited = server.request("PATCH", "/api/users/1", bearer(token, true),
                                R"({"password":"N3wPassword","current_password":"Passw0rd"})", "192.168.1.99");
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_TRUE(limited.body.starts_with(R"({"detail":"Rate limit exceeded. Try again in )")) << limited.body;
  // Logging in still works, so the guess limit does not lock the user out of the login route. The
  // old password being accepted also shows that the limited request changed nothing.
  EXPECT_EQ(login(server, "ann", "Passw0rd", LAN_PEER).status, 200);
}

TEST(UsersLogin, WrongPasswordsAreLimitedPerSocketPeer) {
  test::TestServer server(users_server());
  ASSERT_EQ(create(server, R"({"username":"ann","password":"Passw0rd"})").status, 200);

  // Turns 0, 2 and 4 use a real name and turns 1 and 3 an unknown one. The answers are identical,
  // so a caller cannot learn which names exist, and both kinds add to the same count.
  for (int i = 0; i < 5; ++i) {
    auto wrong = login(server, i % 2 == 0 ? "ann" : "nobody", "Wrong-passw0rd");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, R"({"detail":"Invalid username or password"})");
  }
  // A forwarding header does not buy a fresh key, nor does the right password.
  for (const char* forwarded : {"", "203.0.113.5, 10.0.0.1"}) {
    // The header is sent once empty and once with a list of addresses. The peer of the connection
    // stays the key both times.
    auto headers = json_type();
    headers["X-Forwarded-For"] = forwarded;
    auto limited = login(server, "ann", "Passw0rd", std::nullopt, headers);
    EXPECT_EQ(limited.status, 429);
    std::smatch wait;
    ASSERT_TRUE(std::regex_match(limited.body, wait,
                                 std::regex(R"(\{"detail":"Rate limit exceeded\. Try again in (\d+) seconds"\})")))
        << limited.body;
    // The wait runs down from 900 seconds. The lower bound leaves 20 seconds for the earlier
    // attempts, whose password hashing takes time.
    EXPECT_GE(std::stoi(wait[1]), 880);
    EXPECT_LE(std::stoi(wait[1]), 900);
  }
  // Other peers have their own count (a malformed attempt counts too: attempts are counted before the body is read).
  EXPECT_EQ(server.request("POST", "/api/users/login", json_type(), "[", LAN_PEER).status, 400);
  // The malformed attempt just before used one of this peer's tries, yet enough remain for a
  // normal login even while the host's own address is limited.
  EXPECT_EQ(login(server, "ann", "Passw0rd", LAN_PEER).status, 200);
  EXPECT_EQ(login(server, "ann", "Passw0rd", OTHER_LAN_PEER).status, 200);
}

TEST(UsersLogin, DisablingAnAccountEndsItsLoginsAndTokens) {
  test::TestServer server(users_server());
  ASSERT_EQ(create(server, R"({"username":"ann","password":"Passw0rd"})").status, 200);
  auto issued = login(server, "ann", "Passw0rd", LAN_PEER);
  ASSERT_EQ(issued.status, 200);
  const auto token = issued.json()["token"].get<std::string>();
  // Shows that the token works beforehand, so the 401 for the same request later can only come
  // from disabling the account.
  EXPECT_EQ(server.request("GET", "/api/x", bearer(token), {}, LAN_PEER).status, 404);

  ASSERT_EQ(server.request("PATCH", "/api/users/1", json_type(), R"({"is_active":false})").status, 200);

  // Only the right password learns that the account is disabled.
  auto wrong = login(server, "ann", "Wrong-passw0rd", OTHER_LAN_PEER);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"detail":"Invalid username or password"})");
  auto disabled = login(server, "ann", "Passw0rd", OTHER_LAN_PEER);
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(disabled.body, R"({"detail":"Account is disabled"})");

  EXPECT_EQ(server.request("GET", "/api/x", bearer(token), {}, LAN_PEER).status, 401);
  // The token is still correctly signed and unexpired, hence this message and not "Invalid or
  // expired token". The account's current row is consulted as well as the token.
  auto verified = server.request("POST", "/api/users/verify", json_type(),
                                 nlohmann::json{{"token", token}}.dump(), LAN_PEER);
  EXPECT_EQ(verified.status, 401);
  EXPECT_EQ(verified.body, R"({"detail":"Credential identity is disabled or revoked"})");
}

TEST(UsersLogin, UnreadableStoredHashIsAServerFault) {
  test::TestServer server(users_server());
  add_account(server, "legacy");
  // The password plays no part: the stored text cannot be read as a hash, so no comparison is
  // possible. Answering 500 keeps damaged data apart from a wrong password, which gives 401.
  auto answer = login(server, "legacy", "Passw0rd");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with("Invalid stored hash: ")) << answer.body;
}

TEST(UsersTokens, VerifyConfirmsTheCurrentIdentity) {
  test::TestServer server(users_server());
  const auto id = add_account(server, "ann", "public", true);
  const auto token = token_for(server, id, "ann", "public", true);

  // Unknown members in the body, such as extra, are ignored, whereas leaving out token gives 422.
  auto verified = server.request("POST", "/api/users/verify", json_type(),
                                 nlohmann::json{{"token", token}, {"extra", 1}}.dump(), LAN_PEER);
  EXPECT_EQ(verified.body,
            R"({"user":{"access_level":"public","can_write":true,"id":1,"username":"ann"},"valid":true})");

  // The answer carries the account's rights as they are now.
  server.state().libraries.primary()->pool().get()->exec("UPDATE users SET can_write = 0 WHERE id = 1");
  // The token still claims write access, but the answer says false because the rights are taken
  // from the account's row.
  auto refreshed = server.request("POST", "/api/users/verify", json_type(), nlohmann::json{{"token", token}}.dump());
  EXPECT_EQ(refreshed.json()["user"]["can_write"], false);

  // Correctly signed but without an expiry. Such a token is refused, so whatever issues tokens
  // must set exp.
  Claims forever{id, "ann", "public", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Claims expired{id, "ann", "public", true, now_seconds() - 120, std::nullopt, std::nullopt, std::nullopt};
  // A missing expiry, a past one, another key, a damaged signature and text that is no token at
  // all share one answer, so the caller is not told which check failed.
  for (const auto& bad : {encode_claims(forever, server.state().jwt_secret),
                          encode_claims(expired, server.state().jwt_secret), encode_claims(expired, "other-secret"),
                          token_for(server, id, "ann") + "x", std::string("not-a-jwt")}) {
    auto refused = server.request("POST", "/api/users/verify", json_type(), nlohmann::json{{"token", bad}}.dump());
    EXPECT_EQ(refused.status, 401) << bad;
    EXPECT_EQ(refused.body, R"({"detail":"Invalid or expired token"})") << bad;
  }

  // Signed with the right key and unexpired, but no paired device has the id "gone". It passes the
  // token checks and fails on identity, hence the different message from the one above.
  Claims revoked_device{id, "ann", "public", true, now_seconds() + 3600, std::nullopt, std::string("gone"),
      std::nullopt};
  auto device = server.request("POST", "/api/users/verify", json_type(),
                               nlohmann::json{{"token", encode_claims(revoked_device, server.state().jwt_secret)}}.dump());
  EXPECT_EQ(device.status, 401);
  EXPECT_EQ(device.body, R"({"detail":"Credential identity is disabled or revoked"})");
}

TEST(UsersTokens, MediaTokenOpensImageReadsOnly) {
  test::TestServer server(users_server());
  const auto id = add_account(server, "ann", "local_network", true);
  const auto token = token_for(server, id, "ann");

  const auto before = now_seconds();
  auto answer = server.request("GET", "/api/users/media-token", bearer(token), {}, LAN_PEER);
  const auto after = now_seconds();
  ASSERT_EQ(answer.status, 200) << answer.body;
  // 86400 seconds is 24 hours, and the claims checked below must agree with it.
  EXPECT_EQ(answer.json()["expires_in"], 86400);
  const auto media = answer.json()["token"].get<std::string>();
  auto claims = decode_claims(media, server.state().jwt_secret);
  EXPECT_EQ(claims.user_id, id);
  EXPECT_EQ(claims.username, "ann");
  EXPECT_EQ(claims.access_level, "local_network");
  // Both the account and the token used to ask have write access, yet the media token drops it. It
  // can end up in image URLs, so it carries as few rights as possible.
  EXPECT_FALSE(claims.can_write);
  EXPECT_EQ(claims.scope, "media");
  EXPECT_EQ(claims.device_id, std::nullopt);
  EXPECT_GE(*claims.exp - before, routes::users::MEDIA_TOKEN_SECONDS);
  EXPECT_LE(*claims.exp - after, routes::users::MEDIA_TOKEN_SECONDS);

  // Past access control (the images routes answer 404 here), and only there.
  auto image = server.request("GET", "/api/images/5/file?token=" + media, {}, {}, LAN_PEER);
  EXPECT_EQ(image.status, 404);
  // The body is the fallback's own, which confirms that the request went past access control and
  // was not refused with a similar status.
  EXPECT_EQ(image.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(server.request("GET", "/api/images/5/file", {}, {}, LAN_PEER).status, 401);
  // Outside the image paths the media token fails both in the query string and as a bearer header,
  // so the way it is sent makes no difference.
  EXPECT_EQ(server.request("GET", "/api/x?token=" + media, {}, {}, LAN_PEER).status, 401);
  EXPECT_EQ(server.request("GET", "/api/x", bearer(media), {}, LAN_PEER).status, 401);

  // A scoped token buys no further tokens, and no token buys none.
  auto again = server.request("GET", "/api/users/media-token", bearer(media), {}, LAN_PEER);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"detail":"Scoped token cannot be used for authenticated requests"})");
  auto anonymous = server.request("GET", "/api/users/media-token", {}, {}, LAN_PEER);
  EXPECT_EQ(anonymous.body, R"({"detail":"Missing Authorization header"})");

  // It verifies like any other token.
  auto verified = server.request("POST", "/api/users/verify", json_type(), nlohmann::json{{"token", media}}.dump());
  EXPECT_EQ(verified.json()["valid"], true);
}

TEST(UsersTokens, APasswordChangeEndsEveryEarlierTokenOfTheAccount) {
  test::TestServer server(users_server());
  ASSERT_EQ(create(server, R"({"username":"ann","password":"Passw0rd"})").status, 200);
  ASSERT_EQ(create(server, R"({"username":"bob","password":"Passw0rd"})").status, 200);
  const auto& secret = server.state().jwt_secret;
  // The lambdas use EXPECT because the ASSERT macros return without a value and do not compile in
  // a function that returns one. The three logins made in this test share one peer and stay below
  // the limiter's five attempts.
  auto login_token = [&](const std::string& name, const std::string& password) {
    auto answer = login(server, name, password, LAN_PEER);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["token"].get<std::string>();
  };
  auto media_token = [&](const std::string& token) {
    auto answer = server.request("GET", "/api/users/media-token", bearer(token), {}, LAN_PEER);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["token"].get<std::string>();
  };
  {
    auto connection = server.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint) "
        "VALUES ('phone', 'Phone', 'spki', 'fp')");
  }

  const auto login_before = login_token("ann", "Passw0rd");
  const auto media_before = media_token(login_before);
  // Issued before tokens carried a credential version.
  Claims unversioned{1, "ann", "local_network", false, now_seconds() + 3600, std::nullopt, std::nullopt, std::nullopt};
  const auto old_form = encode_claims(unversioned, secret);
  // Differs from the unversioned claims above only in the device id. After the password change
  // that token is dead and this one still works, so the device id alone decides.
  Claims device_claims{1, "ann", "local_network", false, now_seconds() + 3600, std::nullopt, std::string("phone"),
      std::nullopt};
  const auto device = encode_claims(device_claims, secret);
  const auto other_account = login_token("bob", "Passw0rd");

  auto reaches_api = [&](const std::string& token) {
    return server.request("GET", "/api/x", bearer(token), {}, LAN_PEER).status == 404;
  };
  auto reads_images = [&](const std::string& token) {
    return server.request("GET", "/api/images/5/file?token=" + token, {}, {}, LAN_PEER).status == 404;
  };
  // The tokens that must stop working are first shown to work; otherwise the refusals after the
  // reset would prove nothing.
  ASSERT_TRUE(reaches_api(login_before));
  ASSERT_TRUE(reads_images(media_before));
  ASSERT_TRUE(reaches_api(old_form));

  // The host resets the password.
  ASSERT_EQ(server.request("PATCH", "/api/users/1", json_type(), R"({"password":"N3wPassword"})").status, 200);
  // The reset raises the version from 0 to 1. Tokens that carry 0, or no version and no device, no
  // longer match the account.
  EXPECT_EQ(column_text(server, "SELECT credential_version FROM users WHERE id = 1"), "1");

  EXPECT_FALSE(reaches_api(login_before));
  EXPECT_FALSE(reads_images(media_before));
  EXPECT_FALSE(reaches_api(old_form));
  // Verification runs its own route, so it has to apply the version check too. The message is the
  // one for a revoked identity because signature and expiry are still in order.
  for (const auto& dead : {login_before, media_before, old_form}) {
    auto verified = server.request("POST", "/api/users/verify", json_type(), nlohmann::json{{"token", dead}}.dump());
    EXPECT_EQ(verified.status, 401);
    EXPECT_EQ(verified.body, R"({"detail":"Credential identity is disabled or revoked"})");
  }
  // A login token from before the change cannot be traded for a new media token, which would
  // otherwise outlive the reset.
  auto refused = server.request("GET", "/api/users/media-token", bearer(login_before), {}, LAN_PEER);
  EXPECT_EQ(refused.status, 401);
  // Paired devices and other accounts are not touched.
  EXPECT_TRUE(reaches_api(device));
  EXPECT_TRUE(reaches_api(other_account));

  // Tokens issued after the change carry the new version and work.
  const auto login_after = login_token("ann", "N3wPassword");
  // The version in the claims has to equal the account's column, which is now 1.
  EXPECT_EQ(decode_claims(login_after, secret).credential_version, 1);
  EXPECT_TRUE(reaches_api(login_after));
  EXPECT_TRUE(reads_images(media_token(login_after)));

  // Changing anything but the password leaves the tokens alone.
  ASSERT_EQ(server.request("PATCH", "/api/users/1", json_type(), R"({"can_write":true})").status, 200);
  // The version rises with the password only, so a change of rights does not log the user out.
  EXPECT_TRUE(reaches_api(login_after));
}

TEST(UsersTokens, MediaTokensOnlyForCredentialsAdmittedFromTheCaller) {
  test::TestServer server(users_server());
  // The host-only account gets id 1 and the lan account id 2; the update at the end of the test
  // addresses the second by that number.
  const auto host_only = add_account(server, "host-only", "localhost");
  const auto lan = add_account(server, "lan", "local_network");
  const auto host_token = token_for(server, host_only, "host-only", "localhost");
  const auto lan_token = token_for(server, lan, "lan", "local_network");

  struct Case {
    std::string token;
    std::optional<std::string> peer;
    int status;
  };
  // Each token is refused from outside its level and accepted within it: localhost admits only the
  // host machine, and local_network does not reach to a public address. A missing peer stands for
  // the host.
  const Case cases[] = {
      {host_token, LAN_PEER, 401},
      {host_token, "203.0.113.5", 401},
      {lan_token, "203.0.113.5", 401},
      {host_token, std::nullopt, 200},
      {lan_token, LAN_PEER, 200},
  };
  for (const auto& c : cases) {
    auto answer = server.request("GET", "/api/users/media-token", bearer(c.token), {}, c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body << " from " << c.peer.value_or("loopback");
    if (c.status == 401) {
      EXPECT_EQ(answer.body, R"({"detail":"Credential is not allowed from this network"})");
    }
  }
  // Lowering an account's level takes effect on its next request.
  server.state().libraries.primary()->pool().get()->exec("UPDATE users SET access_level = 'localhost' WHERE id = 2");
  // The same token from the same peer got 200 in the table above and still claims local_network.
  // The refusal shows that the level in the account's row counts, not only the one in the token.
  EXPECT_EQ(server.request("GET", "/api/users/media-token", bearer(lan_token), {}, LAN_PEER).status, 401);
}

}  // namespace
