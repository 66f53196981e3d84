#include "server/middleware/access_control.h"

#include "util/encoding.h"

#include "server/app_error.h"
#include "server/blocking.h"
#include "server/cors.h"
#include "config/shell_origins.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <limits>
#include <set>

namespace quillmarsh::server::middleware::access_control {

namespace {

constexpr std::string_view INVALID_TOKEN = "Invalid or expired token";
constexpr std::string_view QR_PAIRED_DEVICE = "qr_paired_device";

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  static const unsigned char no_key = 0;
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  const unsigned char* key_bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return digest;
}

// ---------------------------------------------------------------------------
// token decoding

[[noreturn]] void refuse_token() { throw AppError::unauthorized(std::string(INVALID_TOKEN)); }

// Parses a JSON object, refusing one that names a member twice.
nlohmann::json parse_unique_object(const std::string& text) {
  std::set<std::string> seen;
  bool duplicate = false;
  auto json = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !seen.insert(parsed.get<std::string>()).second)
          duplicate = true;
        return true;
      },
      /*allow_exceptions=*/false);
  if (duplicate || !json.is_object()) refuse_token();
  return json;
}

std::int64_t required_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) refuse_token();
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  refuse_token();
}

const nlohmann::json& required_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) refuse_token();
  return *found;
}

std::string required_text(const nlohmann::json& object, const char* name) {
  const auto& value = required_member(object, name);
  if (!value.is_string()) refuse_token();
  return value.get<std::string>();
}

std::optional<std::int64_t> optional_int64(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return required_int64(*found);
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) refuse_token();
  return found->get<std::string>();
}

Claims claims_from_payload(const nlohmann::json& payload) {
  Claims claims;
  claims.user_id = required_int64(required_member(payload, "user_id"));
  claims.username = required_text(payload, "username");
  claims.access_level = required_text(payload, "access_level");
  const auto& can_write = required_member(payload, "can_write");
  if (!can_write.is_boolean()) refuse_token();
  claims.can_write = can_write.get<bool>();
  if (auto exp = payload.find("exp"); exp != payload.end() && !exp->is_null()) claims.exp = required_int64(*exp);
  claims.scope = optional_text(payload, "scope");
  claims.device_id = optional_text(payload, "device_id");
  claims.credential_version = optional_int64(payload, "credential_version");
  return claims;
}

Claims decode_verified(std::string_view token, std::string_view secret, std::int64_t now_seconds) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) refuse_token();
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos)
    refuse_token();

  const auto header_text = util::base64url_decode(token.substr(0, first_dot));
  if (!header_text) refuse_token();
  const auto header = parse_unique_object(*header_text);
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") refuse_token();

  const auto signature = util::base64url_decode(token.substr(second_dot + 1));
  const auto expected = hmac_sha256(secret, token.substr(0, second_dot));
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    refuse_token();

  const auto payload_text = util::base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload_text) refuse_token();
  const auto payload = parse_unique_object(*payload_text);
  if (payload.contains("aud")) refuse_token();  // no audience is ever expected

  Claims claims = claims_from_payload(payload);
  // A token that never expires could not be taken back once leaked.
  if (!claims.exp) refuse_token();
  if (*claims.exp < now_seconds - EXPIRY_LEEWAY_SECONDS) refuse_token();
  return claims;
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// path lists

// Paths open to every peer without a token. The thumbnails and creation
// outputs are deliberately absent: they show the library's pictures.
constexpr std::array<std::string_view, 7> PUBLIC_PATH_PREFIXES = {
    "/health", "/docs", "/assets", "/icon.png", "/api/share/", "/api/cast-media/", "/watch/",
};

// Paths whose GET and HEAD also accept a media token in the query.
constexpr std::array<std::string_view, 3> MEDIA_READ_PREFIXES = {
    "/api/create/studio/", "/api/create/output/", "/thumbnails/",
};

constexpr std::array<std::string_view, 17> AUTH_EXEMPT_PATHS = {
    "/api/network/verify-handshake",
    "/api/network/addresses",
    "/api/settings/saved-searches",
    "/api/settings/family-mode",
    "/api/settings/video-playback",
    "/api/settings/optical-flow/stop",
    "/api/settings/svp",
    "/api/settings/whisper",
    "/api/settings/cast",
    "/api/settings/transcode",
    "/api/settings/video-info",
    "/api/settings/util",
    "/api/users/login",
    "/api/users/verify",
    "/api/users/media-token",
    "/api/device-pairing/grants",
    "/api/device-pairing/exchange",
};

constexpr std::array<std::string_view, 6> HOST_ONLY_PREFIXES = {
    "/api/settings",
    "/api/network",
    "/api/users",
    "/api/direct-files",
    "/api/device-pairing/desktop-sessions",
    "/api/device-pairing/devices",
};

constexpr std::array<std::string_view, 3> STRICTLY_HOST_ONLY_PREFIXES = {
    "/api/direct-files",
    "/api/device-pairing/desktop-sessions",
    "/api/device-pairing/devices",
};

constexpr std::array<std::string_view, 4> READ_ONLY_POST_PATHS = {
    "/api/users/verify",
    "/api/settings/video-info",
    "/api/settings/audio-gain",
    "/api/network/verify-handshake",
};

// Routes that check their callers themselves and so may be reached without a
// bearer token; an empty method takes every method.
struct TokenFreeRoute {
  std::string_view method;
  std::string_view path;
};
constexpr std::array<TokenFreeRoute, 6> TOKEN_FREE_ROUTES = {{
    {"POST", "/api/users/login"},
    {"POST", "/api/users/verify"},
    {"GET", "/api/users/media-token"},
    {"POST", "/api/device-pairing/grants"},
    {"POST", "/api/device-pairing/exchange"},
    {"", "/api/network/verify-handshake"},
}};

constexpr std::string_view DESKTOP_SESSIONS = "/api/device-pairing/desktop-sessions/";

template <std::size_t N>
bool starts_with_any(std::string_view path, const std::array<std::string_view, N>& prefixes) {
  for (auto prefix : prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

template <std::size_t N>
bool equals_any(std::string_view path, const std::array<std::string_view, N>& paths) {
  for (auto entry : paths)
    if (path == entry) return true;
  return false;
}

bool is_public_path(std::string_view path) { return path == "/api" || starts_with_any(path, PUBLIC_PATH_PREFIXES); }

bool is_media_read_path(std::string_view path) {
  return path == "/thumbnails" || starts_with_any(path, MEDIA_READ_PREFIXES);
}

bool is_pairing_callback(std::string_view method, std::string_view path) {
  return method == "POST" && path.size() >= DESKTOP_SESSIONS.size() && path.starts_with(DESKTOP_SESSIONS) &&
         (path.ends_with("/deliver") || path.ends_with("/verify"));
}

bool is_exempt(std::string_view method, std::string_view path) {
  for (auto entry : AUTH_EXEMPT_PATHS) {
    if (path == entry) return true;
    if (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/') return true;
  }
  return is_pairing_callback(method, path);
}

// POST /api/device-pairing/desktop-sessions/{id}/deliver or .../verify, one
// non-empty segment for the id.
bool is_pairing_callback_route(std::string_view method, std::string_view path) {
  if (method != "POST" || !path.starts_with(DESKTOP_SESSIONS)) return false;
  auto rest = path.substr(DESKTOP_SESSIONS.size());
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  auto action = rest.substr(slash);
  return action == "/deliver" || action == "/verify";
}

bool is_token_free_route(std::string_view method, std::string_view path) {
  for (const auto& route : TOKEN_FREE_ROUTES)
    if (path == route.path && (route.method.empty() || method == route.method)) return true;
  return is_pairing_callback_route(method, path);
}

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The value of the first "token=" piece of the query, if any.
std::optional<std::string_view> query_token(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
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

std::optional<Claims> try_decode(std::string_view token, std::string_view secret) {
  try {
    return decode_claims(token, secret);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Decoded, confirmed and admitted for the peer's class, or nothing.
std::optional<Claims> admitted_claims(const Claims& decoded, const AccessControlState& state, AccessScope scope) {
  auto current = verify_credential_active(decoded, state.library_pool);
  if (!current || !access_level_allows(current->access_level, scope_text(scope))) return std::nullopt;
  return current;
}

std::optional<Claims> bearer_claims(const AccessControlState& state, const Request& request, AccessScope scope) {
  const auto header = read_bearer_header(request);
  if (header.status != BearerHeader::Status::Present) return std::nullopt;
  auto decoded = try_decode(header.token, state.signing_secret);
  if (!decoded || decoded->scope) return std::nullopt;
  return admitted_claims(*decoded, state, scope);
}

bool media_token_accepted(const AccessControlState& state, const Request& request, AccessScope scope) {
  const auto token = query_token(request.query);
  if (!token) return false;
  const bool read_method = request.method == "GET" || (request.method == "HEAD" && is_media_read_path(request.path));
  const bool media_path = request.path.starts_with("/api/images/") || is_media_read_path(request.path);
  if (!read_method || !media_path) return false;
  auto decoded = try_decode(*token, state.signing_secret);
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
  switch (scope) {
    case AccessScope::Localhost: return "localhost";
    case AccessScope::LocalNetwork: return "local_network";
    case AccessScope::Public: return "public";
  }
  return "public";
}

namespace {

AccessScope classify_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  if (b[0] == 127) return AccessScope::Localhost;
  if (b[0] == 10) return AccessScope::LocalNetwork;
  if (b[0] == 172 && (b[1] & 0xF0) == 0x10) return AccessScope::LocalNetwork;
  if (b[0] == 192 && b[1] == 168) return AccessScope::LocalNetwork;
  if (b[0] == 169 && b[1] == 254) return AccessScope::LocalNetwork;
  if (b[0] == 100 && (b[1] & 0xC0) == 0x40) return AccessScope::LocalNetwork;
  return AccessScope::Public;
}

}  // namespace

AccessScope classify_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) return classify_v4(address.to_v4().to_bytes());
  const auto b = address.to_v6().to_bytes();
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  if (loopback) return AccessScope::Localhost;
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

bool access_level_allows(std::string_view access_level, std::string_view scope) {
  if (access_level == "public") return scope == "localhost" || scope == "local_network" || scope == "public";
  if (access_level == "local_network") return scope == "localhost" || scope == "local_network";
  if (access_level == "localhost") return scope == "localhost";
  return false;
}

Claims decode_claims(std::string_view token, std::string_view secret) {
  return decode_claims(token, secret, now_unix_seconds());
}

Claims decode_claims(std::string_view token, std::string_view secret, std::int64_t now_seconds) {
  try {
    return decode_verified(token, secret, now_seconds);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    refuse_token();
  }
}

std::string encode_claims(const Claims& claims, std::string_view secret) {
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = "HS256";
  nlohmann::ordered_json payload;
  payload["user_id"] = claims.user_id;
  payload["username"] = claims.username;
  payload["access_level"] = claims.access_level;
  payload["can_write"] = claims.can_write;
  payload["exp"] = claims.exp ? nlohmann::ordered_json(*claims.exp) : nlohmann::ordered_json(nullptr);
  payload["scope"] = claims.scope ? nlohmann::ordered_json(*claims.scope) : nlohmann::ordered_json(nullptr);
  payload["device_id"] =
      claims.device_id ? nlohmann::ordered_json(*claims.device_id) : nlohmann::ordered_json(nullptr);
  if (claims.credential_version) payload["credential_version"] = *claims.credential_version;

  std::string signing_input = util::base64url_encode(header.dump()) + "." + util::base64url_encode(payload.dump());
  const auto signature = hmac_sha256(secret, signing_input);
  signing_input += ".";
  signing_input += util::base64url_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return signing_input;
}

std::optional<Claims> verify_credential_active(Claims claims, const db::DbPool& pool) {
  // Tokens of the old QR handshake name no device that could be revoked.
  if (!claims.device_id && claims.user_id == 0 && claims.username == QR_PAIRED_DEVICE) return std::nullopt;
  try {
    auto connection = pool.get();
    if (claims.device_id) {
      SQLite::Statement query(*connection, "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1");
      query.bind(1, *claims.device_id);
      if (query.executeStep() && query.getColumn(0).getInt64() != 0) return claims;
      return std::nullopt;
    }
    SQLite::Statement query(
        *connection,
        "SELECT username, is_active, access_level, can_write, credential_version FROM users WHERE id = ?1");
    query.bind(1, static_cast<std::int64_t>(claims.user_id));
    if (!query.executeStep() || query.getColumn(1).getInt64() == 0) return std::nullopt;
    // Issued before the account's last password change.
    const std::int64_t current_version = query.getColumn(4).getInt64();
    if (claims.credential_version.value_or(0) != current_version) return std::nullopt;
    claims.username = query.getColumn(0).getString();
    claims.access_level = query.getColumn(2).getString();
    claims.can_write = query.getColumn(3).getInt64() != 0;
    claims.credential_version = current_version;
    return claims;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

BearerHeader read_bearer_header(const Request& request) {
  const auto value = request.header(http::field::authorization);
  if (!value || !is_header_text(*value)) return {BearerHeader::Status::Missing, {}};
  if (value->size() < 7 || !(value->starts_with("Bearer ") || value->starts_with("bearer ")))
    return {BearerHeader::Status::Malformed, {}};
  return {BearerHeader::Status::Present, value->substr(7)};
}

bool settings_allowed_over_lan(const config::SettingsStore& settings) {
  return settings.network().allow_settings_local_network;
}

std::optional<Response> loopback_guard(const Request& request, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::array<std::string, 4> allowed_hosts = {
      "127.0.0.1:" + port_text,
      "localhost:" + port_text,
      "[::1]:" + port_text,
      std::string(config::SHELL_HOST),
  };
  for (auto range = request.headers.equal_range(http::field::host); range.first != range.second; ++range.first) {
    const std::string_view host(range.first->value().data(), range.first->value().size());
    bool known = false;
    for (const auto& allowed : allowed_hosts) known = known || host_matches(host, allowed);
    if (!known)
      return refusal(http::status::forbidden, "Forbidden host",
                     "Requests to this server must name it as their host.");
  }

  const auto& method = request.method;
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

std::optional<Response> access_decision(const AccessControlState& state, const Request& request) {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  if (method == "OPTIONS" || is_public_path(path)) return std::nullopt;
  const AccessScope scope = classify_peer(request);
  if (scope == AccessScope::Localhost) return std::nullopt;

  const auto bearer = bearer_claims(state, request, scope);
  const bool authenticated = bearer.has_value() || media_token_accepted(state, request, scope);
  const bool exempt = is_exempt(method, path);
  const bool area_allowed = !starts_with_any(path, HOST_ONLY_PREFIXES) || exempt;

  const bool read_only_use = method == "GET" || method == "HEAD" ||
                             (method == "POST" && equals_any(path, READ_ONLY_POST_PATHS));
  if (!read_only_use && bearer && !bearer->can_write) return write_access_required();

  if (area_allowed) {
    // Exempt paths are only freed from the host-only rule; without a token a
    // peer reaches just the routes that check their callers themselves.
    if (authenticated || is_token_free_route(method, path)) return std::nullopt;
    return authentication_required();
  }

  if (starts_with_any(path, STRICTLY_HOST_ONLY_PREFIXES) || !authenticated) return localhost_only();
  if (scope == AccessScope::LocalNetwork && state.settings && settings_allowed_over_lan(*state.settings))
    return std::nullopt;
  return localhost_only();
}

boost::asio::awaitable<std::optional<Response>> access_control(const AccessControlState& state,
                                                               const Request& request) {
  // Decided without touching the database or the disk.
  if (request.method == "OPTIONS" || is_public_path(request.path) ||
      classify_peer(request) == AccessScope::Localhost)
    co_return std::nullopt;
  if (!state.blocking_pool) co_return access_decision(state, request);
  co_return co_await run_blocking(*state.blocking_pool, [&] { return access_decision(state, request); });
}

}  // namespace quillmarsh::server::middleware::access_control
