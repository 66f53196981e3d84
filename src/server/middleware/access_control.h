// Access control of the HTTP API: who may call what.
//
// The host machine (loopback) may do everything, provided its requests name
// this server as their host (a defence against DNS rebinding) and browsers do
// not send cross-site writes. Every other peer brings what the entry it
// reaches declares (RouteOptions::access, server/access.h): nothing for the
// public entries, a valid bearer token for the API (or, for image and
// thumbnail reads, a media token), the host machine itself for the host-only
// areas unless the user allowed settings changes from the local network. A
// read-only credential may not write. The decision reads only the matched
// entry's declaration and the request's head: no path is named here.
#pragma once

#include "config/settings_store.h"
#include "db/pool.h"
#include "server/access.h"
#include "server/http.h"
#include "server/middleware/tokens.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class thread_pool;
}

namespace quillmarsh::server::middleware::access_control {

// The token unit's names, known here too: the decision is their main reader.
using tokens::BearerHeader;
using tokens::Claims;
using tokens::decode_claims;
using tokens::encode_claims;
using tokens::EXPIRY_LEEWAY_SECONDS;
using tokens::read_bearer_header;
using tokens::verify_credential_active;

// Text forms "localhost", "local_network", "public".
enum class AccessScope { Localhost, LocalNetwork, Public };
std::string_view scope_text(AccessScope scope);

AccessScope classify_ip(const boost::asio::ip::address& address);
// The class of a request's peer; a request without a peer counts as 0.0.0.0.
AccessScope classify_peer(const Request& request);
bool access_level_allows(std::string_view access_level, std::string_view scope);

struct AccessControlState {
  std::string signing_secret;
  // The data directory's settings (none: the host-only areas stay closed).
  std::shared_ptr<const config::SettingsStore> settings;
  db::DbPool library_pool;
  std::uint16_t port = 0;  // the server's own port, for the loopback host check
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
};

// The member `allow_settings_local_network` of the `network` section of
// settings.json when it is a JSON boolean, else false. From the store's
// cache: a request never reads the file.
bool settings_allowed_over_lan(const config::SettingsStore& settings);

// For loopback peers: refuses (403, error "Forbidden host") a request whose
// Host is not 127.0.0.1:<port>, localhost:<port>, [::1]:<port> or the desktop
// shell's host (compared without regard to letter case; a request without
// Host passes), and (403, error "Cross-origin request refused") a request
// other than GET, HEAD and OPTIONS whose Origin is present but not one
// is_allowed_origin accepts. Nothing when the request may go on.
std::optional<Response> loopback_guard(const Request& request, std::uint16_t port);

// The refusal (403) of an entry declared Access::HostMachine to any other peer.
Response host_machine_only();

// The access-control layer: a refusal, or nothing when the request may go on
// to the entry it matched, which declared `access`. What needs neither the
// database nor the disk (public entries, loopback peers, OPTIONS, entries
// of the host machine) is decided at once; the rest (credential query,
// settings read) runs on the state's blocking pool, or inline when it has
// none. Loopback peers are not checked here: the dispatcher runs
// loopback_guard for them before routing.
boost::asio::awaitable<std::optional<Response>> access_control(const AccessControlState& state,
                                                               const Request& request, Access access);

// The whole decision of the layer (server/access.h describes each kind), run
// on the calling thread. Blocking.
std::optional<Response> access_decision(const AccessControlState& state, const Request& request, Access access);

}  // namespace quillmarsh::server::middleware::access_control
