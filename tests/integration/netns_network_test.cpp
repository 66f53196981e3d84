// The network routes on real addresses: run inside tests/netns/run, where
// this computer is 10.1.2.3 on the local network (also its route out),
// 100.64.0.7 on an overlay network and 203.0.113.5 on a public one. The
// outbound address, the address list, the URLs the routes build, the QR
// payload, and the program's own listener on 0.0.0.0 reached from each
// address with curl.
#include "app/router_table.h"
#include "app/runtime.h"
#include "app/state.h"
#include "routes/share/host_address.h"
#include "services/network/settings.h"
#include "support/curl.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/encoding.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

// Takes the default route away for one test and puts it back afterwards.
class WithoutDefaultRoute {
 public:
  // EXPECT and not ASSERT, which returns from the function and cannot be used in a constructor.
  // The route is gone for the whole namespace, so servers already running lose it too.
  WithoutDefaultRoute() { EXPECT_EQ(std::system("ip route del default"), 0); }
  ~WithoutDefaultRoute() { EXPECT_EQ(std::system("ip route add default dev lo src 10.1.2.3"), 0); }
  WithoutDefaultRoute(const WithoutDefaultRoute&) = delete;
  WithoutDefaultRoute& operator=(const WithoutDefaultRoute&) = delete;
};

// The program's state and its own listener (the one the desktop starts, started by
// start_program()),
// which binds 0.0.0.0 when local networking is on, on a port of the kernel's choosing.
class NetNsNetwork : public ::testing::Test {
 protected:
  // Started by the tests that need it.
  void start_program() {
    // Written before the state is created from the same directory. The first switch makes the
    // listener bind every address; the second lets the phone read /api/network in the pairing
    // test.
    test::write_file(data_ / "settings.json",
                     R"({"network":{"local_network_enabled":true,"allow_settings_local_network":true}})");
    state_ = app::AppState::create(data_.path(), 0);
    listener_ = app::make_listener(runtime_.executor(), state_, std::nullopt);
    // start() runs on the runtime's threads and nothing awaits its result, so the test has to poll
    // server_running before it looks at the endpoint or the port.
    boost::asio::co_spawn(runtime_.executor(), listener_->start(), boost::asio::detached);
    ASSERT_TRUE(test::eventually([&] { return state_->server_running.load(); }));
    ASSERT_TRUE(listener_->endpoint());
    ASSERT_TRUE(listener_->endpoint()->address().is_unspecified());
    port_ = state_->port.load();
  }
  void TearDown() override {
    // The runtime stops first, so that no request hands more work to the pool while it is waited
    // for. state_ is null in the tests that did not call start_program().
    runtime_.stop();
    if (state_) state_->blocking_pool->wait();
  }

  // curl from one of this computer's addresses to the same address, as
  // another device on that network would arrive.
  struct Answer {
    int status = 0;
    std::string body;
  };
  // Binds curl to the address and also calls it, so the listener sees that address as the peer.
  // Without a token or a body the matching headers are left out.
  Answer from(const std::string& address, const std::string& method, const std::string& path,
              const std::optional<std::string>& token = std::nullopt, const std::optional<std::string>& body = {}) {
    std::vector<std::string> args = {"--interface", address, "-X", method, "-w", "\n%{http_code}"};
    if (token) args.insert(args.end(), {"-H", "Authorization: Bearer " + *token});
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    args.push_back(fmt::format("http://{}:{}{}", address, port_, path));
    const auto run = test::run_curl(args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    Answer answer;
    // The last newline is the one -w added; earlier ones belong to the body. For {"a":1}, a
    // newline and 200, rfind gives 7: the body is the first 7 characters and atoi reads 200 from
    // index 8. Output without a newline leaves status 0 and an empty body.
    const auto newline = run.output.rfind('\n');
    if (newline == std::string::npos) return answer;
    answer.body = run.output.substr(0, newline);
    answer.status = std::atoi(run.output.c_str() + newline + 1);
    return answer;
  }

  // Members are destroyed from the last to the first, so the listener and the state go before the
  // runtime they run on, and the directory goes last.
  test::TempDir data_;
  lib::AsyncRuntime runtime_{2};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<server::HttpListener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(NetNsNetwork, TheOutboundAddressIsTheDefaultRoutesSource) {
  EXPECT_EQ(routes::share::local_ip_address(), std::optional<std::string>("10.1.2.3"));
  // The route is gone from here to the end of the test. With no route to take a source from, the
  // answer is nullopt and not another of the three addresses.
  WithoutDefaultRoute gone;
  EXPECT_EQ(routes::share::local_ip_address(), std::nullopt);
}

TEST_F(NetNsNetwork, TheAddressListStartsWithTheOutboundOne) {
  const auto outbound = routes::share::local_ip_address();
  EXPECT_EQ(services::network::collect_local_ips(outbound),
            (std::vector<std::string>{"10.1.2.3", "100.64.0.7", "203.0.113.5"}));
  // The overlay address stands second in the list, so this shows that it is picked for what it is
  // and not for its place.
  EXPECT_EQ(services::network::first_overlay_address(services::network::collect_local_ips(outbound)),
            std::optional<std::string>("100.64.0.7"));
  WithoutDefaultRoute gone;
  EXPECT_EQ(services::network::collect_local_ips(routes::share::local_ip_address()),
            (std::vector<std::string>{"10.1.2.3", "100.64.0.7", "203.0.113.5"}));
}

TEST_F(NetNsNetwork, TheLocalUrlFollowsTheSwitchAndTheRoute) {
  struct Case {
    const char* name;
    bool enabled;
    bool route;
    bool local_url;
  };
  const Case cases[] = {{"on", true, true, true}, {"off", false, true, false}, {"on without route", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for one brace and the inner {} takes the bool: with true the
    // text is {"network":{"local_network_enabled":true}}.
    test::TestServer server(test::TestServer::Options{
        .settings_json = fmt::format(R"({{"network":{{"local_network_enabled":{}}}}})", c.enabled)});
    // The route goes after the server has started, so the nulls below show that the address is
    // looked up later than at start-up. The guard ends with each pass of the loop, and the next
    // case has the route back.
    std::optional<WithoutDefaultRoute> gone;
    if (!c.route) gone.emplace();
    const auto overview = server.request("GET", "/api/network").json();
    const auto addresses = server.request("GET", "/api/network/addresses").json();
    // GET /api/network names the stored port, /addresses the running one.
    EXPECT_EQ(overview["local_url"], c.local_url ? json("http://10.1.2.3:8790") : json(nullptr));
    EXPECT_EQ(overview["local_ip"], c.route ? json("10.1.2.3") : json(nullptr));
    EXPECT_EQ(overview["all_local_ips"], (json{"10.1.2.3", "100.64.0.7", "203.0.113.5"}));
    EXPECT_EQ(addresses["local_url"], c.local_url ? json(fmt::format("http://10.1.2.3:{}", server.port())) : json(nullptr));
    // The overlay URL stays in all three cases: it depends neither on the switch nor on the
    // default route.
    EXPECT_EQ(addresses["tailscale_url"], fmt::format("http://100.64.0.7:{}", server.port()));
  }
}

TEST_F(NetNsNetwork, TheQrPayloadNamesTheLocalAndOverlayAddresses) {
  test::TestServer server(test::TestServer::Options{.settings_json = R"({"network":{"local_network_enabled":true}})"});
  const auto answer = server.request("GET", "/api/network/qr-data");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // ordered_json keeps the keys as they were sent; plain json would sort them and hide a change of
  // order.
  const auto payload = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "cert_fingerprint", "fingerprint", "local", "name", "nonce",
                                            "nonce_expires", "public", "tailscale", "type", "version"}));
  EXPECT_EQ(payload["local"], fmt::format("http://10.1.2.3:{}", server.port()));
  EXPECT_EQ(payload["tailscale"], fmt::format("http://100.64.0.7:{}", server.port()));
  EXPECT_EQ(payload["type"], "quillmarsh");
  EXPECT_EQ(payload["version"], 2);
  EXPECT_TRUE(payload["nonce_expires"].get<std::string>().ends_with("+00:00"));
}

TEST_F(NetNsNetwork, APhonePairsFromTheLocalNetworkAndIsLockedOutWhenRevoked) {
  start_program();
  const auto qr = test::http_request(port_, "GET", "/api/network/qr-data");
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_EQ(qr.json()["local"], fmt::format("http://10.1.2.3:{}", port_));
  const auto nonce = qr.json()["nonce"].get<std::string>();

  // No token from the public address reaches the listing of addresses.
  EXPECT_EQ(from("203.0.113.5", "GET", "/api/network/addresses").status, 401);

  const auto paired = from("10.1.2.3", "POST", "/api/network/verify-handshake", std::nullopt,
                           json{{"nonce", nonce}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto handshake = json::parse(paired.body);
  EXPECT_EQ(handshake["serverId"], state_->libraries.primary()->uuid());
  EXPECT_EQ(handshake["serverName"], "Local Library");
  EXPECT_EQ(handshake["success"], true);
  EXPECT_EQ(handshake["verified"], true);
  const auto token = handshake["token"].get<std::string>();
  // A nonce works once: the same one gives 400 the second time, though it came from the same
  // address.
  const auto again = from("10.1.2.3", "POST", "/api/network/verify-handshake", std::nullopt,
                          json{{"nonce", nonce}}.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body),
            (json{{"detail", "Invalid handshake nonce. It may have already been used or never existed."}}));

  const auto addresses = from("10.1.2.3", "GET", "/api/network/addresses", token);
  ASSERT_EQ(addresses.status, 200) << addresses.body;
  EXPECT_EQ(addresses.body, json({{"local_url", fmt::format("http://10.1.2.3:{}", port_)},
                                  {"server_id", state_->libraries.primary()->uuid()},
                                  {"server_port", port_},
                                  {"tailscale_url", fmt::format("http://100.64.0.7:{}", port_)}})
                                .dump());
  EXPECT_EQ(from("203.0.113.5", "GET", "/api/network/addresses", token).status, 401);

  // With settings allowed over the local network the phone reads them, but
  // what changes who reaches the library stays with this computer.
  EXPECT_EQ(from("10.1.2.3", "GET", "/api/network", token).status, 200);
  for (const auto& [method, path] : {std::pair{"GET", "/api/network/qr-data"}, std::pair{"POST", "/api/network"}}) {
    SCOPED_TRACE(path);
    const auto refused = from("10.1.2.3", method, path, token, std::string(R"({"upnp_enabled":true})"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body)["error"], "This endpoint is only accessible from localhost");
  }

  // The payload is the middle of three parts divided by dots. In aa.bbb.cc the dots are at 2 and
  // 6, so substr(3, 6 - 2 - 1) gives bbb.
  const auto dot = token.find('.');
  const auto payload = nlohmann::ordered_json::parse(
      *util::base64url_decode(token.substr(dot + 1, token.rfind('.') - dot - 1)));
  const auto device_id = payload["device_id"].get<std::string>();
  // exp and device_id differ from run to run and are copied from the payload; the rest is fixed.
  // Comparing ordered dumps also fails on a further claim or another order.
  EXPECT_EQ(payload.dump(), nlohmann::ordered_json({{"user_id", 0},
                                                    {"username", "Android device"},
                                                    {"access_level", "local_network"},
                                                    {"can_write", true},
                                                    {"exp", payload["exp"]},
                                                    {"scope", nullptr},
                                                    {"device_id", device_id}})
                                .dump());
  // 365 days of 86,400 seconds make 31,536,000; the 5 seconds allow for the time since the token
  // was made.
  EXPECT_NEAR(payload["exp"].get<std::int64_t>() - std::time(nullptr), 31'536'000, 5);
  auto connection = state_->libraries.primary()->pool().get();
  EXPECT_EQ(connection->execAndGet("SELECT public_key_fingerprint FROM paired_devices").getString(),
            "legacy-qr:" + device_id);
  // Pairing by QR leaves no audit row, so the row read at the end comes from the revocation.
  EXPECT_EQ(connection->execAndGet("SELECT COUNT(*) FROM device_pairing_audit").getInt64(), 0);

  // This computer lists the phone and revokes it; its next request is refused.
  const auto devices = test::http_request(port_, "GET", "/api/device-pairing/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  const auto listed = devices.json()["devices"];
  ASSERT_EQ(listed.size(), 1u) << devices.body;
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "deviceId", "displayName", "lastSeenAt",
                                            "publicKeyFingerprint", "revokedAt"}));
  EXPECT_EQ(listed[0]["deviceId"], device_id);
  EXPECT_EQ(listed[0]["displayName"], "Android device");
  EXPECT_EQ(listed[0]["revokedAt"], nullptr);
  const auto revoked = test::http_request(port_, "DELETE", "/api/device-pairing/devices/" + device_id);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json(), (json{{"success", true}}));
  // The token's exp is still about a year away, so the refusal shows that the device's record is
  // checked on the request and not the token alone.
  EXPECT_EQ(from("10.1.2.3", "GET", "/api/network/addresses", token).status, 401);
  SQLite::Statement audit(*connection, "SELECT event_type, detail FROM device_pairing_audit WHERE device_id = ?1");
  audit.bind(1, device_id);
  ASSERT_TRUE(audit.executeStep());
  EXPECT_EQ(audit.getColumn(0).getString(), "device_revoked");
  EXPECT_EQ(audit.getColumn(1).getString(), "revoked from host settings");
}

}  // namespace
}  // namespace quillmarsh
