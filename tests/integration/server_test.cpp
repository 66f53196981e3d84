// The program's HTTP server as clients see it: fixed endpoints, layers,
// access rules for loopback, local-network and public peers, file answers
// and the live event stream.
#include "app/router_table.h"
#include "server/middleware/access_control.h"
#include "server/server.h"
#include "services/events.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::middleware::access_control::Claims;
using server::middleware::access_control::encode_claims;

namespace {

// Given as the peer argument of a request, this makes the server judge the caller by this address;
// 192.168.x.x lies in a private range, so it counts as local network. A request with no peer
// argument counts as loopback.
const std::string LAN_PEER = "192.168.1.20";

// Runs the context in short slices until `done` holds (or ten seconds pass).
template <class Predicate>
bool run_until(boost::asio::io_context& context, Predicate done) {
  // The steady clock keeps the limit at ten seconds even if the system time is changed during a
  // test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Short slices let `done` be checked between them, since a listener that keeps accepting would
    // never let a plain run() return. If the context has run out of work, run_for returns at once
    // and the loop goes on to the deadline, then reports false.
    context.run_for(10ms);
  }
  return true;
}
// From a range reserved for documentation, so it is neither loopback nor private and gets the
// rules for public peers.
const std::string PUBLIC_PEER = "203.0.113.9";

// Expiry as whole seconds since the Unix epoch, 3600 ahead, so no token runs out during a test. It
// uses the system clock because the epoch has no meaning on the steady one.
std::int64_t in_one_hour() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

// Adds an account and returns a login-style token for it.
std::string account_token(test::TestServer& server, std::int64_t id, const std::string& level, bool can_write) {
  // The row has to exist as well as the token: the server checks the account on each request, as
  // RevokedDeviceAndDisabledUserStopAtTheNextRequest shows. Each call on one server takes an id of
  // its own, which also gives the user name, such as "user2" for 2.
  auto connection = server.state().libraries.primary()->pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO users (id, username, password_hash, access_level, can_write) "
                           "VALUES (?1, ?2, 'x', ?3, ?4)");
  insert.bind(1, static_cast<int64_t>(id));
  insert.bind(2, "user" + std::to_string(id));
  insert.bind(3, level);
  insert.bind(4, can_write ? 1 : 0);
  insert.exec();
  // Level and write flag repeat the row, so token and account agree. The last three fields stay
  // empty; the middle one would name a paired device, and leaving it out is what makes this a
  // login token.
  Claims claims{id, "user" + std::to_string(id), level, can_write, in_one_hour(), std::nullopt, std::nullopt,
      std::nullopt};
  return encode_claims(claims, server.state().jwt_secret);
}

test::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace

TEST(Server, FixedEndpointsAnswerTheirJsonToEveryClient) {
  test::TestServer server;
  // The empty optional stands for a loopback client. Neither peer sends a token, so a 200 for the
  // public one shows that these endpoints lie outside the access check.
  for (const auto& peer : {std::optional<std::string>{}, std::optional<std::string>{PUBLIC_PEER}}) {
    auto health = server.request("GET", "/health", {}, {}, peer);
    EXPECT_EQ(health.status, 200);
    // Compared as text rather than parsed, so key order and spacing are pinned too.
    EXPECT_EQ(health.body, R"({"status":"healthy"})");
    EXPECT_EQ(*health.header("content-type"), "application/json");
    auto api = server.request("GET", "/api?x=1", {}, {}, peer);
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.body, R"({"name":"Hollowmere","status":"running","version":"2.1.0"})");
  }
  auto head = server.request("HEAD", "/api");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(*head.header("cache-control"), "no-store");
  EXPECT_EQ(*head.header("referrer-policy"), "no-referrer");
}

TEST(Server, UnknownApiPathsAndMethods) {
  test::TestServer server;
  auto unknown = server.request("GET", "/api/library/no-such-route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Not Found"})");
  auto wrong_method = server.request("PATCH", "/health");
  // The path is known and only the method is not, hence 405 instead of 404. HEAD is listed because
  // GET endpoints answer it as well.
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(*wrong_method.header("allow"), "GET,HEAD");
  // Outside /api a miss has no JSON detail, just the status and an empty body.
  auto other = server.request("GET", "/not-an-api-path");
  EXPECT_EQ(other.status, 404);
  EXPECT_TRUE(other.body.empty());
}

TEST(Server, CorsForTheDesktopPageOnly) {
  test::TestServer server;
  auto preflight = server.request("OPTIONS", "/api/library/events",
                                  {{"Origin", "http://localhost:5210"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_TRUE(preflight.body.empty());
  EXPECT_EQ(*preflight.header("access-control-allow-origin"), "http://localhost:5210");
  EXPECT_EQ(*preflight.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_NE(preflight.header("access-control-allow-headers"), nullptr);

  // A preflight from the local network is answered too, without allowing its origin.
  auto lan = server.request("OPTIONS", "/api/library/events", {{"Origin", "http://192.168.1.20:8790"}}, {}, LAN_PEER);
  EXPECT_EQ(lan.status, 200);
  EXPECT_EQ(lan.header("access-control-allow-origin"), nullptr);

  // Near misses of the allowed origins: another scheme, a host that merely begins with
  // "localhost", and the IPv6 loopback. The GET itself is still served; the missing header only
  // keeps a browser from showing the answer to the page.
  for (const char* origin : {"https://localhost", "http://localhostx", "http://[::1]:8790"}) {
    auto answer = server.request("GET", "/api", {{"Origin", origin}});
    EXPECT_EQ(answer.status, 200) << origin;
    EXPECT_EQ(answer.header("access-control-allow-origin"), nullptr) << origin;
  }
  // Another loopback spelling and another port than the 5210 above, so the rule is not tied to one
  // exact origin.
  auto allowed = server.request("GET", "/api", {{"Origin", "http://127.0.0.1:8790"}});
  EXPECT_EQ(*allowed.header("access-control-expose-headers"), "content-range,content-length,accept-ranges");
  EXPECT_EQ(allowed.header("access-control-allow-credentials"), nullptr);
}

TEST(Server, LoopbackRequestsMustNameThisServer) {
  test::TestServer server;
  // A web page can have its own host name resolve to loopback, so the peer address does not prove
  // that a request was meant for this server. The port is right in both lines, which leaves the
  // name alone to decide.
  EXPECT_EQ(server.request("GET", "/api", {{"Host", "evil.example:" + std::to_string(server.port())}}).status, 403);
  EXPECT_EQ(server.request("GET", "/api", {{"Host", "localhost:" + std::to_string(server.port())}}).status, 200);
  // The route does not exist, yet the answer is 403 and not 404: the origin is checked before the
  // route is looked up.
  auto cross_site = server.request("POST", "/api/library/no-such-route", {{"Origin", "http://evil.example"}}, "{}");
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_EQ(cross_site.json()["error"], "Cross-origin request refused");
  // The desktop page and clients without an Origin keep working.
  EXPECT_EQ(server.request("POST", "/api/library/no-such-route", {{"Origin", "http://localhost:5210"}}).status, 404);
  // For a route that does not exist, 404 means the request got through every access check. Several
  // tests below use this to see acceptance without needing a real handler.
  EXPECT_EQ(server.request("POST", "/api/library/no-such-route").status, 404);
}

TEST(Server, OtherPeersNeedATokenOfTheirLevel) {
  test::TestServer server;
  // Without a token the answer is 401 even for an unknown path, so a stranger cannot find out
  // which routes exist.
  auto refused = server.request("GET", "/api/library/no-such-route", {}, {}, LAN_PEER);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.","error":"Authentication required"})");
  EXPECT_EQ(refused.header("cache-control"), nullptr);

  // One account per level. The public one is also read-only, which the PATCH below relies on.
  auto lan_token = account_token(server, 1, "local_network", true);
  auto host_token = account_token(server, 2, "localhost", true);
  auto public_token = account_token(server, 3, "public", false);

  // A token works from its own level or a nearer one: local_network passes from the local network
  // but not from a public address, and localhost passes from neither of the two peers. The public
  // token passes from both, since the PATCH below gets as far as the write check.
  EXPECT_EQ(server.request("GET", "/api/library/no-such-route", bearer(lan_token), {}, LAN_PEER).status, 404);
  EXPECT_EQ(server.request("GET", "/api/library/no-such-route", bearer(host_token), {}, LAN_PEER).status, 401);
  EXPECT_EQ(server.request("GET", "/api/library/no-such-route", bearer(lan_token), {}, PUBLIC_PEER).status, 401);
  EXPECT_EQ(server.request("GET", "/api/library/no-such-route", bearer(public_token), {}, PUBLIC_PEER).status, 404);
  // The same token passed above with "Bearer "; the scheme is matched by case, so "BEARER " counts
  // as having no valid token.
  EXPECT_EQ(server.request("GET", "/api/library/no-such-route", {{"Authorization", "BEARER " + lan_token}}, {}, LAN_PEER)
                .status,
            401);

  // 403 and not 401: the token is accepted, and the refusal comes from its missing write right.
  auto read_only = server.request("PATCH", "/api/library/events", bearer(public_token), "{}", LAN_PEER);
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.json()["error"], "Write access required");
  EXPECT_EQ(read_only.json()["detail"], "This credential is read-only.");

  // The event stream itself, for an authenticated local-network client.
  auto stream = server.stream("/api/library/events", 10s, "\"connected\"", LAN_PEER,
                              {{"Authorization", "Bearer " + lan_token}});
  EXPECT_EQ(stream.status, 200);
  EXPECT_NE(stream.body.find("\"type\":\"connected\""), std::string::npos);
}

TEST(Server, HostOnlyAreasFollowTheSetting) {
  test::TestServer server;
  auto token = account_token(server, 1, "local_network", true);
  // The token is valid for this peer and may write, so the 403 comes from the area's own rule and
  // shows that the setting is off by default.
  auto settings = server.request("GET", "/api/settings", bearer(token), {}, LAN_PEER);
  EXPECT_EQ(settings.status, 403);
  EXPECT_EQ(settings.json()["error"], "This endpoint is only accessible from localhost");

  // This replaces the whole document, and the next request already follows it without a restart.
  server.state().settings->update([](nlohmann::json& document) {
    document = nlohmann::json::parse(R"({"network": {"allow_settings_local_network": true}, "library_uuid": "x"})");
  });
  EXPECT_EQ(server.request("GET", "/api/settings", bearer(token), {}, LAN_PEER).status, 200);
  // The setting opens the settings area only; device pairing stays with the host.
  EXPECT_EQ(server.request("GET", "/api/device-pairing/devices", bearer(token), {}, LAN_PEER).status, 403);
  // Opening the area does not drop the need for a token. Here its absence gives 403, where an
  // ordinary /api path gives 401.
  EXPECT_EQ(server.request("GET", "/api/settings", {}, {}, LAN_PEER).status, 403);
}

TEST(Server, LocalNetworkRequestsNeverReadTheSettingsFile) {
  test::TestServer server;
  auto& settings = *server.state().settings;
  auto token = account_token(server, 1, "local_network", true);
  // Taken after the server's start and the account's creation, so reads made by those do not
  // count.
  const auto reads_at_start = settings.file_reads();
  // With fifty requests, even one read per request would move the counter by 50.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(server.request("GET", "/api/settings", bearer(token), {}, LAN_PEER).status, 403);
  EXPECT_EQ(settings.file_reads(), reads_at_start);

  settings.update([](nlohmann::json& document) { document["network"]["allow_settings_local_network"] = true; });
  // A new baseline, because the update may touch the file itself and only reads made by requests
  // matter here.
  const auto reads_after_write = settings.file_reads();
  // Requests go by the store alone: the file changed beside the program is not looked at.
  test::write_file(server.data_dir() / "settings.json", R"({"network": {"allow_settings_local_network": false}})");
  // The file now says false while the store holds true, so a 200 can only come from the store.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(server.request("GET", "/api/settings", bearer(token), {}, LAN_PEER).status, 200);
  EXPECT_EQ(settings.file_reads(), reads_after_write);
}

TEST(Server, RevokedDeviceAndDisabledUserStopAtTheNextRequest) {
  test::TestServer server;
  auto user_token = account_token(server, 1, "local_network", true);
  {
    auto connection = server.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint) "
        "VALUES ('phone', 'Phone', 'spki', 'fp')");
  }
  // Same user as the login token, but with the device named, which ties this token to the
  // paired_devices row as well.
  Claims device{1, "user1", "local_network", true, in_one_hour(), std::nullopt, std::string("phone"), std::nullopt};
  auto device_token = encode_claims(device, server.state().jwt_secret);
  EXPECT_EQ(server.request("GET", "/api/x", bearer(device_token), {}, LAN_PEER).status, 404);
  server.state().libraries.primary()->pool().get()->exec(
      "UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = 'phone'");
  // The token is unchanged and has most of its hour left; only the row differs. Signature and
  // expiry alone therefore do not decide, the server looks at the device's state on every request.
  EXPECT_EQ(server.request("GET", "/api/x", bearer(device_token), {}, LAN_PEER).status, 401);

  // Revoking the device leaves the user's login token working. The user is disabled last because
  // both tokens name user 1, and the other order could not tell the two causes apart.
  EXPECT_EQ(server.request("GET", "/api/x", bearer(user_token), {}, LAN_PEER).status, 404);
  server.state().libraries.primary()->pool().get()->exec("UPDATE users SET is_active = 0 WHERE id = 1");
  EXPECT_EQ(server.request("GET", "/api/x", bearer(user_token), {}, LAN_PEER).status, 401);
}

TEST(Server, ThumbnailsWithRangesAndTheirAccessRule) {
  test::TestServer server;
  // Twenty bytes. Range ends are inclusive, so bytes=0-9 gives the ten characters "0123456789" and
  // a content-range of 0-9/20.
  test::write_file(server.data_dir() / "thumbnails" / "abc.webp", "0123456789abcdefghij");
  auto part = server.request("GET", "/thumbnails/abc.webp", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(*part.header("content-range"), "bytes 0-9/20");
  EXPECT_EQ(part.header("cache-control"), nullptr);
  // Both ranges fit the file, but more than one range is refused instead of being answered in
  // multipart form.
  auto two = server.request("GET", "/thumbnails/abc.webp", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(two.status, 416);
  EXPECT_EQ(two.body, "Cannot serve multipart range requests");
  // settings.json lies one level above the thumbnails folder. The second form hides the dots in
  // percent-encoding, so the check has to hold after decoding too.
  for (const char* escape : {"/thumbnails/../settings.json", "/thumbnails/%2e%2e/settings.json"}) {
    auto answer = server.request("GET", escape);
    EXPECT_EQ(answer.status, 404) << escape;
    EXPECT_TRUE(answer.body.empty()) << escape;
  }
  EXPECT_EQ(server.request("GET", "/thumbnails/abc.webp", {}, {}, LAN_PEER).status, 401);
  auto token = account_token(server, 1, "local_network", false);
  // Past the token, other peers get only pictures of content they may see
  // (hidden_folders_test.cpp); this file shows none.
  EXPECT_EQ(server.request("GET", "/thumbnails/abc.webp", bearer(token), {}, LAN_PEER).status, 404);
}

TEST(Server, PublishedEventsReachAnOpenStream) {
  test::TestServer server;
  const auto& channel = server.state().events.library;
  // Receivers already there are counted first, so the publisher waits for one more than these and
  // not for a fixed number.
  const auto receivers = channel.receiver_count();
  // Needs a thread of its own, as read_stream below blocks this one until the event arrives or its
  // time is up.
  std::thread publisher([&] {
    // Sent once the stream has subscribed: an event sent before is not its to see.
    EXPECT_TRUE(test::eventually([&] { return channel.receiver_count() > receivers; }));
    services::events::broadcast_event(server.state().events.library, "image_updated",
                                      {{"image_id", 42}, {"directory_id", 3}, {"thumbnail_ready", true}});
  });
  auto body = server.read_stream("/api/library/events", 5s, "image_updated");
  // Joined before the checks, so the thread is finished with the captured locals and is never
  // destroyed while joinable, which would end the program.
  publisher.join();
  EXPECT_TRUE(body.starts_with("data: {\"timestamp\":")) << body;
  // A blank line ends each frame, so this skips the opening "connected" event and starts at the
  // published one. Keys come out in alphabetical order: directory_id precedes image_id although it
  // was given second, and data precedes timestamp and type.
  auto frame = body.substr(body.find("\n\n") + 2);
  EXPECT_TRUE(frame.starts_with(R"(data: {"data":{"directory_id":3,"image_id":42,"thumbnail_ready":true},"timestamp":")"))
      << frame;
  EXPECT_NE(frame.find(R"(","type":"image_updated"})"), std::string::npos);
  // The migration stream carries none of the library's events.
  auto migration = server.read_stream("/api/settings/migration/events", 300ms);
  EXPECT_EQ(migration.find("image_updated"), std::string::npos);
}

TEST(Server, ListensOnLoopbackOrAllInterfacesByTheSetting) {
  struct Case {
    const char* settings;
    const char* host;
  };
  // The second case holds the string "true", not a boolean. It does not count as enabled, and the
  // listener stays on loopback.
  for (const auto& [settings, host] :
       {Case{R"({"network": {"local_network_enabled": true}})", "0.0.0.0"},
        Case{R"({"network": {"local_network_enabled": "true"}})", "127.0.0.1"}}) {
    SCOPED_TRACE(settings);
    test::TempDir data;
    // Written before the state is created, so that the listener is built with the setting in
    // place.
    test::write_file(data / "settings.json", settings);
    // Port 0: the listener binds whatever the kernel hands out and reports it.
    auto state = app::AppState::create(data.path(), 0, 1);
    test::LogCapture logs;
    boost::asio::io_context context;
    auto listener = app::make_listener(context.get_executor(), state, std::nullopt);
    boost::asio::co_spawn(context, listener->start(), boost::asio::detached);
    // No other thread drives this context, so the listener's start makes progress only inside
    // run_until.
    EXPECT_TRUE(run_until(context, [&] { return state->server_running.load(); }));
    EXPECT_NE(state->port.load(), 0);
    EXPECT_TRUE(logs.contains(std::string("[Server] Listening on ") + host + ":" + std::to_string(state->port.load())));
    // The listener is still waiting for connections here. Locals then go in reverse order:
    // listener, context, log capture, state and last the data folder.
    context.stop();
  }
}

TEST(Server, BusyPortIsOneErrorLineAndNoListener) {
  boost::asio::io_context holder;
  boost::asio::ip::tcp::acceptor taken(holder, {boost::asio::ip::make_address("127.0.0.1"), 0});
  test::TempDir data;
  auto state = app::AppState::create(data.path(), taken.local_endpoint().port(), 1);
  test::LogCapture logs;
  boost::asio::io_context context;
  auto listener = app::make_listener(context.get_executor(), state, std::nullopt);
  boost::asio::co_spawn(context, listener->start(), boost::asio::detached);
  // start() has nothing left to do once it has failed: the context runs dry.
  context.run_for(60s);
  auto failures = logs.matching("HTTP server failed");
  // Fatal, because the next line reads the first entry. Exactly one means the failure is neither
  // swallowed nor reported again on the way up.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, spdlog::level::err);
  EXPECT_FALSE(state->server_running);
}

TEST(Server, RemoteRelayIsMountedForTheHostOnly) {
  test::TestServer server;
  auto unconfigured = server.request("GET", "/remote/api/images?limit=5");
  // 502 comes from the relay itself, which has nowhere to forward to; a path that was not mounted
  // would give 404.
  EXPECT_EQ(unconfigured.status, 502);
  EXPECT_NE(unconfigured.body.find("No remote server configured"), std::string::npos);
  EXPECT_EQ(unconfigured.header("cache-control"), nullptr);
  // 403 where a missing token on an ordinary /api path gives 401: the relay is refused to this
  // peer as a host-only area.
  EXPECT_EQ(server.request("GET", "/remote/api/images", {}, {}, LAN_PEER).status, 403);
}
