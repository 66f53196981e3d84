#include "routes/create/websocket_upstream.h"

#include "addons/manager.h"
#include "server/upstream.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <memory>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

template <class Text>
std::string_view view(const Text& text) {
  return {text.data(), text.size()};
}

bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && beast::iequals(text.substr(0, start.size()), start);
}

bool header_has_token(const server::Request& request, http::field name, std::string_view token) {
  for (auto range = request.headers.equal_range(name); range.first != range.second; ++range.first) {
    for (const auto& item : http::token_list(range.first->value()))
      if (beast::iequals(item, token)) return true;
  }
  return false;
}

// The fields of the upstream handshake, in their order. The WebSocket
// layer's own request is rebuilt around the key it drew.
struct HandshakeFields {
  std::optional<std::string> prefix;
  std::optional<std::string> token;
  std::optional<std::string> sidecar_secret;

  void operator()(websocket::request_type& request) const {
    const std::string key(view(request[http::field::sec_websocket_key]));
    const std::string host(view(request[http::field::host]));
    request.clear();
    request.insert(http::field::host, host);
    request.insert(http::field::connection, "Upgrade");
    request.insert(http::field::upgrade, "websocket");
    request.insert(http::field::sec_websocket_version, "13");
    request.insert(http::field::sec_websocket_key, key);
    if (prefix) request.insert(beast::string_view(STUDIO_PREFIX_FIELD.data(), STUDIO_PREFIX_FIELD.size()), *prefix);
    if (token) request.insert(http::field::authorization, "Bearer " + *token);
    if (sidecar_secret) {
      const auto name = addons::manager::SIDECAR_TOKEN_HEADER;
      request.insert(beast::string_view(name.data(), name.size()), *sidecar_secret);
    }
  }
};

struct Attempt {
  std::shared_ptr<RelaySocket> socket;  // set when the upstream accepted
  std::optional<unsigned> refusal;      // the status of a declined handshake
};

asio::awaitable<Attempt> open_upstream(const WebSocketTarget& target, const HandshakeFields& fields,
                                       std::chrono::milliseconds limit) {
  // wss needs the upstream client's TLS; every other scheme but ws carries
  // no WebSocket. Either way this candidate cannot be reached.
  if (target.scheme != "ws") co_return Attempt{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto socket = std::make_shared<RelaySocket>(co_await asio::this_coro::executor, UPSTREAM_FRAME_LIMITS);
  auto& connection = beast::get_lowest_layer(*socket);
  const auto connect_error = co_await server::connect_within(connection, target.host, target.port, limit);
  if (connect_error) co_return Attempt{};
  socket->set_option(websocket::stream_base::decorator(fields));
  connection.expires_at(deadline);
  websocket::response_type answer;
  auto [handshake_error] = co_await socket->async_handshake(answer, target.host_field, target.target, with_error);
  connection.expires_never();
  if (handshake_error == websocket::error::upgrade_declined) co_return Attempt{nullptr, answer.result_int()};
  if (handshake_error) co_return Attempt{};
  co_return Attempt{std::move(socket), std::nullopt};
}

}  // namespace

std::optional<WebSocketUpgrade> websocket_upgrade_from_parts(const server::Request& request) {
  if (request.version != 11 || request.method != "GET") return std::nullopt;
  if (!header_has_token(request, http::field::connection, "upgrade")) return std::nullopt;
  if (!header_has_token(request, http::field::upgrade, "websocket")) return std::nullopt;
  const auto version = request.header(http::field::sec_websocket_version);
  if (!version || *version != "13") return std::nullopt;
  const auto key = request.header(http::field::sec_websocket_key);
  if (!key) return std::nullopt;
  WebSocketUpgrade upgrade;
  upgrade.key = std::string(*key);
  for (auto range = request.headers.equal_range(http::field::sec_websocket_protocol); range.first != range.second;
       ++range.first) {
    for (const auto& item : http::token_list(range.first->value())) upgrade.offered_protocols.emplace_back(view(item));
  }
  return upgrade;
}

std::string map_websocket_scheme(std::string_view candidate) {
  if (starts_with_ignoring_case(candidate, "https://")) return "wss://" + std::string(candidate.substr(8));
  if (starts_with_ignoring_case(candidate, "http://")) return "ws://" + std::string(candidate.substr(7));
  return std::string(candidate);
}

std::optional<WebSocketTarget> websocket_target(std::string_view mapped) {
  auto parsed = urls::parse_uri(urls::string_view(mapped.data(), mapped.size()));
  if (!parsed) return std::nullopt;
  const urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  WebSocketTarget target;
  target.scheme = util::ascii_lower(view(url.scheme()));
  target.host = url.host_address();
  const bool secure = target.scheme == "wss";
  target.port = url.has_port() && !url.port().empty() ? std::string(view(url.port())) : (secure ? "443" : "80");
  target.host_field = std::string(view(url.encoded_host_and_port()));
  target.target = std::string(view(url.encoded_path()));
  if (target.target.empty()) target.target = "/";
  if (url.has_query()) target.target += "?" + std::string(view(url.encoded_query()));
  return target;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

asio::awaitable<server::Response> proxy_websocket_upstream(UpstreamSocketRequest upstream,
                                                           WebSocketProxyOptions options) {
  using server::Response;
  if (upstream.candidates.empty()) co_return Response::empty(http::status::bad_gateway);
  const HandshakeFields fields{upstream.prefix, upstream.token, upstream.sidecar_secret};
  for (const auto& candidate : upstream.candidates) {
    const auto target = websocket_target(map_websocket_scheme(candidate));
    if (!target) co_return Response::empty(http::status::bad_gateway);
    if (upstream.prefix && !valid_header_value(*upstream.prefix)) co_return Response::empty(http::status::bad_request);
    if (upstream.token && !valid_header_value("Bearer " + *upstream.token))
      co_return Response::empty(http::status::bad_gateway);
    if (upstream.sidecar_secret && !valid_header_value(*upstream.sidecar_secret))
      co_return Response::empty(http::status::bad_gateway);

    Attempt attempt = co_await open_upstream(*target, fields, options.attempt_limit);
    if (attempt.refusal) {
      const unsigned code = *attempt.refusal;
      co_return Response::empty(code >= 100 && code <= 999 ? static_cast<http::status>(code)
                                                           : http::status::bad_gateway);
    }
    if (!attempt.socket) continue;

    Response switching;
    switching.status = http::status::switching_protocols;
    switching.body = server::UpgradeBody{
        [socket = std::move(attempt.socket), relay = options.relay](beast::tcp_stream page,
                                                                    server::UpgradeRequest request) {
          return relay_websocket(std::move(page), std::move(request), socket, relay);
        }};
    co_return switching;
  }
  co_return Response::text(http::status::bad_gateway, "Creation connection unavailable");
}

}  // namespace quillmarsh::routes::create
