// Access control of the HTTP API: who may call what.
//
// The host machine (loopback) may do everything, provided its requests name
// this server as their host (a defence against DNS rebinding) and browsers do
// not send cross-site writes. Every other peer needs a valid bearer token
// (or, for image, thumbnail and creation-output reads, a media token), may
// not write with a read-only credential, and stays out of the host-only areas
// unless the user allowed settings changes from the local network. Only a
// few routes that carry their own checks (login, token verification,
// pairing, share and cast links) and the health and static paths go without
// a token.
#pragma once

#include "config/settings_store.h"
#include "db/pool.h"
#include "server/http.h"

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

// Text forms "localhost", "local_network", "public".
enum class AccessScope { Localhost, LocalNetwork, Public };
std::string_view scope_text(AccessScope scope);

AccessScope classify_ip(const boost::asio::ip::address& address);
// The class of a request's peer; a request without a peer counts as 0.0.0.0.
AccessScope classify_peer(const Request& request);
bool access_level_allows(std::string_view access_level, std::string_view scope);

// The JWT claims of every token the program signs (HS256). Members keep this
// order when a token is written.
struct Claims {
  std::int64_t user_id = 0;
  std::string username;
  std::string access_level;
  bool can_write = false;
  std::optional<std::int64_t> exp;
  std::optional<std::string> scope;
  std::optional<std::string> device_id;
  // The account's credential_version when the token was issued; a token
  // without it counts as version 0 (tokens issued before the version existed).
  std::optional<std::int64_t> credential_version;
};

// Seconds an expired token is still honoured, for clocks that disagree a little.
inline constexpr std::int64_t EXPIRY_LEEWAY_SECONDS = 60;

// Verifies and decodes a token; throws AppError::unauthorized("Invalid or
// expired token") for every failure. Only HS256 is accepted and the
// signature is always checked. A token must carry `exp` (a token that never
// expires cannot be taken back), and is refused once exp < now - 60.
// user_id, username, access_level and can_write are required; a member of
// the wrong JSON type, any member given twice, or an `aud` member refuses
// the token; other unknown members are ignored. credential_version is an
// optional integer (null counts as absent).
Claims decode_claims(std::string_view token, std::string_view secret);
// The same against a given clock (seconds since the Unix epoch).
Claims decode_claims(std::string_view token, std::string_view secret, std::int64_t now_seconds);
// Signs claims into a compact HS256 token: header {"typ":"JWT","alg":"HS256"},
// payload members in the declared order of Claims, absent optionals written
// as null, except credential_version, which is left out when absent. Throws
// (nlohmann::json::type_error) for text that is not UTF-8.
std::string encode_claims(const Claims& claims, std::string_view secret);

// Confirms against library.db that the identity behind the claims is still
// allowed and refreshes the user's rights; nothing when it is not (or the
// database cannot be consulted). A device token is good while its
// paired_devices row exists and is not revoked; any other token needs an
// active users row whose credential_version equals the token's (0 when the
// token has none: a password change ends every token issued before it), and
// that row's username, access_level, can_write and credential_version
// replace the claimed ones. The old QR-pairing form (user_id 0, username
// "qr_paired_device", no device_id) is no longer honoured: such devices pair
// again. Blocking.
std::optional<Claims> verify_credential_active(Claims claims, const db::DbPool& pool);

// The request's first Authorization header read as a bearer credential.
struct BearerHeader {
  enum class Status {
    Missing,    // no header, or a byte outside tab and 0x20..0x7E
    Malformed,  // not "Bearer " / "bearer " followed by the token
    Present,
  };
  Status status = Status::Missing;
  std::string_view token;  // the rest after the 7-byte prefix, untrimmed (Present only)
};
BearerHeader read_bearer_header(const Request& request);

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

// The refusal (403) of a route that only the host machine may call
// (RouteOptions::host_only) to any other peer.
Response host_machine_only();

// The access-control layer: a refusal, or nothing when the request may go on
// to the inner service unchanged. OPTIONS, the public paths and loopback
// peers are decided at once; for other peers the decision (credential query,
// settings read) runs on the state's blocking pool, or inline when it has
// none. Loopback peers are not checked here: the dispatcher runs
// loopback_guard for them before routing.
boost::asio::awaitable<std::optional<Response>> access_control(const AccessControlState& state,
                                                               const Request& request);

// The whole decision of the layer, run on the calling thread. Blocking.
std::optional<Response> access_decision(const AccessControlState& state, const Request& request);

}  // namespace quillmarsh::server::middleware::access_control
