/*
 * Decides whether a request may go on, from the peer's address, the access kind declared by the
 * matched entry and the credentials sent. The coroutine answers at once where nothing blocks and
 * otherwise hands access_decision to the pool. That decision classifies the peer, then tries a
 * bearer token and, failing that, a media token; both are decoded, confirmed against the database
 * and held against the peer's class before they count. An empty optional means go on, a Response
 * is the refusal to send. Loopback peers pass here unchecked, so loopback_guard must already have
 * run for them.
 */
#include "server/middleware/access_control.h"

#include "config/shell_origins.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/cors.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>

namespace quillmarsh::server::middleware::access_control {

namespace {

// The value of the first "token=" piece of the query, if any.
std::optional<std::string_view> query_token(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
    // Matches only at the start of a piece and takes the rest as it stands, without
    // percent-decoding: `a=1&token=x.y.z` gives `x.y.z`, `mytoken=x` gives nothing, and `token=`
    // gives an empty view, which later fails decoding. The view points into the request's query
    // string.
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

Response refusal(http::status status, std::string_view error, std::string_view detail) {
  return Response::json(nlohmann::json{{"detail", detail}, {"error", error}}, status);
}

Response authentication_required() {
  return refusal(http::status::unauthorized, "Authentication required",
                 "Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.");
}

Response localhost_only() {
  return refusal(http::status::forbidden, "This endpoint is only accessible from localhost",
                 "Settings, network, and user management are restricted to the host machine. Enable 'Allow "
                 "settings changes over local network' on the host to manage them from a LAN device.");
}

Response write_access_required() {
  return refusal(http::status::forbidden, "Write access required", "This credential is read-only.");
}

// Only AppError needs catching, since decode_claims turns other standard exceptions into it. The
// empty result lets the caller go on to another credential.
std::optional<Claims> try_decode(std::string_view token, std::string_view secret) {
  try {
    return decode_claims(token, secret);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Decoded, confirmed and admitted for the peer's class, or nothing.
std::optional<Claims> admitted_claims(const Claims& decoded, const AccessControlState& state, AccessScope scope) {
  // Admission uses the confirmed claims, not the decoded ones: for a user account the level then
  // comes from the database row, so a level lowered after the token was issued counts at once.
  auto current = verify_credential_active(decoded, state.library_pool);
  if (!current || !access_level_allows(current->access_level, scope_text(scope))) return std::nullopt;
  return current;
}

std::optional<Claims> bearer_claims(const AccessControlState& state, const Request& request, AccessScope scope) {
  const auto header = read_bearer_header(request);
  if (header.status != BearerHeader::Status::Present) return std::nullopt;
  auto decoded = try_decode(header.token, state.signing_secret);
  // A scoped token, such as a media one, is no bearer credential even when its signature is valid.
  if (!decoded || decoded->scope) return std::nullopt;
  return admitted_claims(*decoded, state, scope);
}

// A `media` token in the query, for the read methods of the media kinds.
bool media_token_accepted(const AccessControlState& state, const Request& request, Access access,
                          AccessScope scope) {
  // HEAD counts only for MediaRead; on a MediaGet entry it needs a bearer token.
  const bool read_method = request.method == "GET" || (request.method == "HEAD" && access.kind() == Access::MediaRead);
  if (!read_method || (access.kind() != Access::MediaGet && access.kind() != Access::MediaRead)) return false;
  const auto token = query_token(request.query);
  if (!token) return false;
  auto decoded = try_decode(*token, state.signing_secret);
  // An empty scope also compares unequal to "media", so a full bearer token is not accepted from
  // the query.
  if (!decoded || decoded->scope != "media") return false;
  return admitted_claims(*decoded, state, scope).has_value();
}

bool host_matches(std::string_view host, std::string_view expected) {
  if (host.size() != expected.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(host[i]) != lower(expected[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view scope_text(AccessScope scope) {
  // access_level_allows compares against these very texts, so the two must change together.
  switch (scope) {
    case AccessScope::Localhost: return "localhost";
    case AccessScope::LocalNetwork: return "local_network";
    case AccessScope::Public: return "public";
  }
  // Reached only for a value outside the enumeration, which then counts as the least privileged
  // class.
  return "public";
}

namespace {

AccessScope classify_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  if (b[0] == 127) return AccessScope::Localhost;
  if (b[0] == 10) return AccessScope::LocalNetwork;
  // The mask keeps the top four bits, covering 172.16 to 172.31: 31 is 0x1F and gives 0x10, while
  // 32 is 0x20 and stays public.
  if (b[0] == 172 && (b[1] & 0xF0) == 0x10) return AccessScope::LocalNetwork;
  if (b[0] == 192 && b[1] == 168) return AccessScope::LocalNetwork;
  if (b[0] == 169 && b[1] == 254) return AccessScope::LocalNetwork;
  // The top two bits must be 01, covering 100.64 to 100.127, the shared address space of
  // carrier-grade NAT: 127 gives 0x40, 128 gives 0x80 and is public.
  if (b[0] == 100 && (b[1] & 0xC0) == 0x40) return AccessScope::LocalNetwork;
  return AccessScope::Public;
}

}  // namespace

AccessScope classify_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) return classify_v4(address.to_v4().to_bytes());
  const auto b = address.to_v6().to_bytes();
  // Only ::1 qualifies: a last byte of 1 after fifteen zero bytes.
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  if (loopback) return AccessScope::Localhost;
  // Only this 48-bit prefix counts as local among native IPv6 addresses; others, link-local ones
  // included, end up Public.
  if (b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0)
    return AccessScope::LocalNetwork;
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return classify_v4({b[12], b[13], b[14], b[15]});
  return AccessScope::Public;
}

AccessScope classify_peer(const Request& request) {
  if (!request.peer) return AccessScope::Public;  // 0.0.0.0
  return classify_ip(request.peer->address());
}

// The levels nest, each wider one admitting the narrower classes as well. An unknown level admits
// nobody.
bool access_level_allows(std::string_view access_level, std::string_view scope) {
  if (access_level == "public") return scope == "localhost" || scope == "local_network" || scope == "public";
  if (access_level == "local_network") return scope == "localhost" || scope == "local_network";
  if (access_level == "localhost") return scope == "localhost";
  return false;
}

bool settings_allowed_over_lan(const config::SettingsStore& settings) {
  return settings.network().allow_settings_local_network;
}

std::optional<Response> loopback_guard(const Request& request, std::uint16_t port) {
  // A 16-bit port has at most five digits, so to_chars cannot run out of room. port_text is a view
  // of this array.
  std::array<char, 8> digits{};
  const std::string_view port_text(digits.data(),
                                   static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), port).ptr -
                                                            digits.data()));
  // Checked on every request of the host machine: compared in place rather
  // than against names put together each time.
  const auto names_this_server = [&](std::string_view host) {
    for (const std::string_view name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
      // With port 8080, `LocalHost:8080` has 14 characters, 10 of name and 4 of port; it ends in
      // `8080` and its first 10 match regardless of case. Comparing sizes first leaves no room for
      // extra text between name and port.
      if (host.size() == name.size() + port_text.size() && host.ends_with(port_text) &&
          host_matches(host.substr(0, name.size()), name))
        return true;
    }
    return host_matches(host, config::SHELL_HOST);
  };
  // Repeated Host headers are checked one by one, and a single foreign name is enough to refuse.
  for (auto range = request.headers.equal_range(http::field::host); range.first != range.second; ++range.first) {
    const std::string_view host(range.first->value().data(), range.first->value().size());
    if (!names_this_server(host))
      return refusal(http::status::forbidden, "Forbidden host",
                     "Requests to this server must name it as their host.");
  }

  const auto& method = request.method;
  // These methods skip only the Origin check; the host check above has already applied to them.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return std::nullopt;
  for (auto range = request.headers.equal_range(http::field::origin); range.first != range.second; ++range.first) {
    const std::string_view origin(range.first->value().data(), range.first->value().size());
    if (!is_allowed_origin(origin))
      return refusal(http::status::forbidden, "Cross-origin request refused",
                     "Pages of other sites may not change anything on this server.");
  }
  return std::nullopt;
}

Response host_machine_only() {
  return refusal(http::status::forbidden, "This endpoint is only accessible from localhost",
                 "Adding, moving or removing watched folders and libraries is only possible on the host machine.");
}

std::optional<Response> access_decision(const AccessControlState& state, const Request& request, Access access) {
  const auto kind = access.kind();
  if (kind == Access::Public || kind == Access::SelfGuarded) return std::nullopt;
  const AccessScope scope = classify_peer(request);
  if (scope == AccessScope::Localhost) return std::nullopt;
  // Refused before any credential is read: no token makes another computer
  // the owner of this one's folders.
  if (kind == Access::HostMachine) return host_machine_only();
  const std::string_view method = request.method;
  if (method == "OPTIONS") return std::nullopt;

  const auto bearer = bearer_claims(state, request, scope);
  // The media token is tried only when no bearer token was accepted, which spares a second
  // database query.
  const bool authenticated = bearer.has_value() || media_token_accepted(state, request, access, scope);

  // A GET on an entry that requires write access counts as a write, while a POST on one declared
  // as only reading does not.
  const bool read_only_use = !access.requires_write() && (method == "GET" || method == "HEAD" ||
                                                          (method == "POST" && access.post_reads_only()));
  // Standing before the switch, this refuses a write with an accepted read-only bearer even on a
  // token-free entry. Without an accepted bearer the switch decides.
  if (!read_only_use && bearer && !bearer->can_write) return write_access_required();

  switch (kind) {
    case Access::HostArea:
      if (!authenticated) return localhost_only();
      // Credential, local network peer and setting must all be there: a public peer with a valid
      // token is still refused.
      if (scope == AccessScope::LocalNetwork && state.settings && settings_allowed_over_lan(*state.settings))
        return std::nullopt;
      return localhost_only();
    case Access::StrictlyHostOnly:
      return localhost_only();
    case Access::TokenFree:
      // A HEAD reaches the GET entry it matched, but the route's own proof
      // answers only the method it was made for.
      if (method != "HEAD") return std::nullopt;
      // Falls to the ordinary check below, so such a HEAD needs an accepted credential.
      break;
    default:
      break;
  }
  if (authenticated) return std::nullopt;
  return authentication_required();
}

boost::asio::awaitable<std::optional<Response>> access_control(const AccessControlState& state,
                                                               const Request& request, Access access) {
  // Decided without touching the database or the disk.
  const auto kind = access.kind();
  // Mirrors the early exits of access_decision and must stay in step with them: a case listed here
  // that still reads a token would run its database query on the coroutine's own thread.
  if (kind == Access::Public || kind == Access::SelfGuarded || kind == Access::HostMachine ||
      request.method == "OPTIONS" || classify_peer(request) == AccessScope::Localhost || !state.blocking_pool)
    co_return access_decision(state, request, access);
  // The lambda refers to this coroutine's parameters, which are references themselves, so the
  // caller must keep `state` and `request` alive until the awaited job ends.
  co_return co_await run_blocking(*state.blocking_pool, [&] { return access_decision(state, request, access); });
}

}  // namespace quillmarsh::server::middleware::access_control
