// Who reaches each route of the network, device-pairing and app-update
// areas: every route as the program's routers declare it, behind the real
// access layer, called by this computer, a local-network device and a public
// address, with each kind of credential, with and without "Allow settings
// changes over local network". The handlers are stand-ins that only say they
// were reached, so the table costs no gateway search and no pairing.
#include "routes/app_update/router.h"
#include "routes/device_pairing/router.h"
#include "routes/network/router.h"
#include "server/middleware/access_control.h"
#include "support/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;

constexpr const char* THIS_COMPUTER = "127.0.0.1";
constexpr const char* LAN_DEVICE = "192.168.1.50";
constexpr const char* PUBLIC_PEER = "203.0.113.9";

enum class Credential { None, Account, ReadOnlyAccount, Device, RevokedDevice, Media };

const char* name_of(Credential credential) {
  switch (credential) {
    case Credential::None: return "none";
    case Credential::Account: return "account";
    case Credential::ReadOnlyAccount: return "read-only account";
    case Credential::Device: return "device";
    case Credential::RevokedDevice: return "revoked device";
    case Credential::Media: return "media";
  }
  return "?";
}

// Who may call a route, as the issue's table gives it.
enum class Rule {
  HostArea,          // this computer; a local-network device with a token while the switch is on
  StrictlyHost,      // this computer only
  ExemptWithToken,   // any peer with a token
  NoToken,           // any peer, no token needed
  NoTokenReadsOnly,  // the same, and its POST is open to read-only credentials
  Token,             // any peer with a token
};

struct RouteCase {
  const char* method;
  const char* pattern;  // as registered, below its area's prefix
  Rule rule;
  const char* target = nullptr;  // the path called, when the pattern has parameters

  std::string path() const { return target != nullptr ? target : pattern; }
};

// Every route of the three areas (paths with their parameters filled in).
const RouteCase ROUTES[] = {
    {"GET", "/api/network", Rule::HostArea},
    {"POST", "/api/network", Rule::StrictlyHost},
    {"GET", "/api/network/addresses", Rule::ExemptWithToken},
    {"POST", "/api/network/test-port", Rule::HostArea},
    {"GET", "/api/network/qr-data", Rule::StrictlyHost},
    {"POST", "/api/network/verify-handshake", Rule::NoTokenReadsOnly},
    {"POST", "/api/network/upnp/discover", Rule::HostArea},
    {"GET", "/api/network/upnp/mappings", Rule::HostArea},
    {"GET", "/api/network/upnp/external-ip", Rule::HostArea},
    {"POST", "/api/network/upnp/open-port", Rule::StrictlyHost},
    {"DELETE", "/api/network/upnp/close-port/{external_port}", Rule::StrictlyHost,
     "/api/network/upnp/close-port/8790"},
    {"GET", "/api/device-pairing/devices", Rule::StrictlyHost},
    {"DELETE", "/api/device-pairing/devices/{device_id}", Rule::StrictlyHost, "/api/device-pairing/devices/dev-active"},
    {"POST", "/api/device-pairing/grants", Rule::NoToken},
    {"POST", "/api/device-pairing/exchange", Rule::NoToken},
    {"POST", "/api/device-pairing/desktop-sessions", Rule::StrictlyHost},
    {"GET", "/api/device-pairing/desktop-sessions/{session_id}", Rule::StrictlyHost,
     "/api/device-pairing/desktop-sessions/5d3c1a52-8a0e-4b8e-9a57-2f7f3c0f9e11"},
    {"DELETE", "/api/device-pairing/desktop-sessions/{session_id}", Rule::StrictlyHost,
     "/api/device-pairing/desktop-sessions/5d3c1a52-8a0e-4b8e-9a57-2f7f3c0f9e11"},
    {"POST", "/api/device-pairing/desktop-sessions/{session_id}/deliver", Rule::NoToken,
     "/api/device-pairing/desktop-sessions/5d3c1a52-8a0e-4b8e-9a57-2f7f3c0f9e11/deliver"},
    {"POST", "/api/device-pairing/desktop-sessions/{session_id}/verify", Rule::NoToken,
     "/api/device-pairing/desktop-sessions/5d3c1a52-8a0e-4b8e-9a57-2f7f3c0f9e11/verify"},
    {"GET", "/api/app-update/check", Rule::Token},
    {"GET", "/api/app-update/download", Rule::Token},
};

// What the access layer answers, or "reached".
std::string expected_answer(const RouteCase& route, const std::string& peer, Credential credential, bool allow) {
  if (peer == THIS_COMPUTER) return "reached";
  // Every credential of the table is a local-network one: it counts only
  // from the local network, and a revoked device or a media token never
  // stands for a caller.
  const bool usable = peer == LAN_DEVICE && (credential == Credential::Account ||
                                             credential == Credential::ReadOnlyAccount ||
                                             credential == Credential::Device);
  const std::string method = route.method;
  const bool reads = method == "GET" || method == "HEAD" || (method == "POST" && route.rule == Rule::NoTokenReadsOnly);
  if (usable && credential == Credential::ReadOnlyAccount && !reads) return "Write access required";
  switch (route.rule) {
    case Rule::HostArea:
      return usable && allow ? "reached" : "This endpoint is only accessible from localhost";
    case Rule::StrictlyHost:
      return "This endpoint is only accessible from localhost";
    case Rule::NoToken:
    case Rule::NoTokenReadsOnly:
      return "reached";
    case Rule::ExemptWithToken:
    case Rule::Token:
      return usable ? "reached" : "Authentication required";
  }
  return "?";
}

// The program's routers of the three areas, each handler replaced by one
// that answers "reached", the declarations kept.
server::SubRouter reached_only(const server::SubRouter& real) {
  server::SubRouter stand_in;
  for (const auto& entry : real.entries()) {
    stand_in.route(
        entry.method, entry.pattern,
        [](server::RequestContext&) -> boost::asio::awaitable<server::Response> {
          co_return server::Response::text(server::http::status::ok, "reached", "text/plain");
        },
        entry.options);
  }
  return stand_in;
}

server::Router pairing_areas(const std::shared_ptr<app::AppState>&) {
  server::Router router;
  router.mount("/api/network", reached_only(routes::network::router()));
  router.mount("/api/device-pairing", reached_only(routes::device_pairing::router()));
  router.mount("/api/app-update", reached_only(routes::app_update::router()));
  router.add_layer(server::LAYER_ACCESS_CONTROL);
  return router;
}

// One server with its credentials: an account that writes, one that only
// reads, a paired device, a revoked one and a media token.
class AccessRig {
 public:
  explicit AccessRig(bool allow_settings_over_lan)
      : server_(test::TestServer::Options{
            .settings_json = fmt::format(R"({{"network":{{"allow_settings_local_network":{}}}}})",
                                         allow_settings_over_lan),
            .router = pairing_areas}) {
    auto connection = server_.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO users (id, username, password_hash, access_level, can_write) VALUES "
        "(41, 'writer', 'x', 'local_network', 1), (42, 'reader', 'x', 'local_network', 0)");
    connection->exec(
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, revoked_at) "
        "VALUES ('dev-active', 'Phone', '', 'legacy-qr:dev-active', NULL), "
        "('dev-revoked', 'Old phone', '', 'legacy-qr:dev-revoked', datetime('now'))");
    const auto exp = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    using server::middleware::access_control::Claims;
    tokens_[Credential::Account] = sign({41, "writer", "local_network", true, exp, {}, {}, {}});
    tokens_[Credential::ReadOnlyAccount] = sign({42, "reader", "local_network", false, exp, {}, {}, {}});
    tokens_[Credential::Device] = sign({0, "Phone", "local_network", true, exp, {}, "dev-active", {}});
    tokens_[Credential::RevokedDevice] = sign({0, "Old phone", "local_network", true, exp, {}, "dev-revoked", {}});
    tokens_[Credential::Media] = sign({41, "writer", "local_network", true, exp, "media", {}, {}});
  }

  // The refusal's `error`, or "reached", or what else came back.
  std::string answer(const RouteCase& route, const std::string& peer, Credential credential) {
    test::Headers headers{{"Content-Type", "application/json"}};
    if (credential != Credential::None) headers["Authorization"] = "Bearer " + tokens_.at(credential);
    const auto response = server_.request(route.method, route.path(), headers, "{}", peer);
    if (response.status == 200 && response.body == "reached") return "reached";
    try {
      const auto body = json::parse(response.body);
      if (body.contains("error")) return body["error"].get<std::string>();
    } catch (const json::exception&) {
    }
    return fmt::format("{} {}", response.status, response.body);
  }

 private:
  std::string sign(const server::middleware::access_control::Claims& claims) {
    return encode_claims(claims, server_.state().jwt_secret);
  }

  test::TestServer server_;
  std::map<Credential, std::string> tokens_;
};

TEST(NetworkAccessTable, EveryRouteForEveryPeerCredentialAndSwitch) {
  const std::vector<std::string> peers = {THIS_COMPUTER, LAN_DEVICE, PUBLIC_PEER};
  const std::vector<Credential> credentials = {Credential::None,   Credential::Account,       Credential::ReadOnlyAccount,
                                               Credential::Device, Credential::RevokedDevice, Credential::Media};
  for (const bool allow : {false, true}) {
    AccessRig rig(allow);
    for (const auto& route : ROUTES)
      for (const auto& peer : peers)
        for (const auto credential : credentials) {
          SCOPED_TRACE(fmt::format("{} {} from {} with {} token, settings over LAN {}", route.method, route.path(),
                                   peer, name_of(credential), allow ? "allowed" : "not allowed"));
          EXPECT_EQ(rig.answer(route, peer, credential), expected_answer(route, peer, credential, allow));
        }
  }
}

// The table names every route the three areas register, and nothing else.
TEST(NetworkAccessTable, TheTableCoversEveryRegisteredRoute) {
  std::set<std::string> registered;
  const auto add = [&](const char* prefix, const server::SubRouter& sub) {
    for (const auto& entry : sub.entries())
      registered.insert(entry.method + " " + prefix + (entry.pattern == "/" ? "" : entry.pattern));
  };
  add("/api/network", routes::network::router());
  add("/api/device-pairing", routes::device_pairing::router());
  add("/api/app-update", routes::app_update::router());
  std::set<std::string> tabled;
  for (const auto& route : ROUTES) tabled.insert(std::string(route.method) + " " + route.pattern);
  EXPECT_EQ(tabled, registered);
}

}  // namespace
}  // namespace quillmarsh
