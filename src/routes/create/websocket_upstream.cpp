/*
 * Tries candidate addresses in order until one gives an answer that settles the page's handshake.
 * proxy_websocket_upstream turns each candidate into a target and checks the field values, attempt
 * connects and adds TLS for wss, and shake_hands performs the upgrade. Their result travels back
 * in an Attempt: an open socket becomes the relay, a refusal becomes the page's answer, and
 * neither means the next candidate gets its turn. A deadline fixed before connecting is handed
 * down to the TLS and WebSocket handshakes.
 */
#include "routes/create/websocket_upstream.h"

#include "server/upstream.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using asio::use_awaitable;
// Operations awaited with this return their error code in a tuple instead of throwing, so a failed
// handshake can be turned into an Attempt.
constexpr auto with_error = asio::as_tuple(use_awaitable);

// Refuses control bytes other than tab, because a CR or LF inside a value would end the field and
// begin another. Characters are compared as unsigned, so bytes from 0x80 up pass; as signed ones
// they would be negative and fall under 0x20. An empty value passes.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Only the text is lowered, so the prefix has to be given in lower case.
bool starts_with_lowered(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

beast::string_view field_name(std::string_view name) { return {name.data(), name.size()}; }

// What one attempt came to.
struct Attempt {
  // With both members empty the attempt got no usable answer, and the caller moves on to the next
  // candidate.
  std::shared_ptr<UpstreamSocket> socket;  // set when the upstream accepted
  std::optional<unsigned> declined;        // the status of a refusal
};

// The handshake's fields in a fixed order and nothing else: Beast's own
// request is rebuilt around the key it made for this attempt.
websocket::stream_base::decorator handshake_fields(const WebSocketTarget& target,
                                                   const std::optional<std::string>& studio_prefix,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& sidecar_token) {
  return websocket::stream_base::decorator(
      [host = target.host_field, studio_prefix, token, sidecar_token](websocket::request_type& request) {
        // The key is copied before clear() drops it with the other fields. It has to go back
        // unchanged, since Beast checks the upstream's Sec-WebSocket-Accept against the key it
        // generated. clear() removes fields only, so the method and target of the request line
        // stay.
        const std::string key(request[http::field::sec_websocket_key]);
        request.clear();
        request.set(http::field::host, host);
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, key);
        if (studio_prefix) request.set(field_name(STUDIO_PREFIX_FIELD), *studio_prefix);
        if (token) request.set(http::field::authorization, "Bearer " + *token);
        if (sidecar_token) request.set(field_name(SIDECAR_TOKEN_FIELD), *sidecar_token);
      });
}

// Takes over the connected socket; on a refusal or an error it is destroyed with this coroutine,
// which closes the connection. The target and limits are references and must outlive the
// handshake, which they do in the frames of the awaiting callers.
template <class Socket>
asio::awaitable<Attempt> shake_hands(std::unique_ptr<Socket> socket, const WebSocketTarget& target,
                                     std::chrono::steady_clock::time_point deadline,
                                     websocket::stream_base::decorator fields, const RelayLimits& limits,
                                     std::shared_ptr<asio::ssl::context> tls_context) {
  configure_relay_socket(*socket, UPSTREAM_MESSAGE_LIMIT, limits);
  // The attempt's own limit covers the handshake; the relay sets its own after.
  websocket::stream_base::timeout timeouts{};
  // Connecting and TLS may have used up the time already, so the remainder is held at zero rather
  // than going negative.
  timeouts.handshake_timeout = std::max(std::chrono::steady_clock::duration::zero(),
                                        deadline - std::chrono::steady_clock::now());
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket->set_option(timeouts);
  socket->set_option(std::move(fields));
  websocket::response_type answer;
  auto [ec] = co_await socket->async_handshake(answer, target.host_field, target.target, with_error);
  // Beast reports this error when the upstream answered with a status other than 101, and the
  // answer then holds that status. Any other error leaves no status to pass on and counts as no
  // answer.
  if (ec == websocket::error::upgrade_declined) co_return Attempt{nullptr, answer.result_int()};
  if (ec) co_return Attempt{};
  socket->next_layer().start_frames();
  // Repeated because setting the handshake timeouts above replaced the whole timeout record,
  // including anything the first call had put there.
  configure_relay_socket(*socket, UPSTREAM_MESSAGE_LIMIT, limits);
  // The handshake decorator holds copies of the tokens; replacing it with an empty one keeps them
  // from staying in the socket for the life of the relay.
  socket->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  auto opened = std::make_shared<UpstreamSocket>();
  opened->socket = std::move(socket);
  // Kept beside the socket because the TLS stream was built from this context; null for a plain ws
  // connection.
  opened->tls_context = std::move(tls_context);
  co_return Attempt{std::move(opened), std::nullopt};
}

// Failures at the scheme, connection, TLS context and TLS handshake all come back as an empty
// Attempt, so an unsupported scheme such as ftp only skips its candidate and does not end the
// search.
asio::awaitable<Attempt> attempt(const WebSocketTarget& target, std::chrono::milliseconds attempt_timeout,
                                 websocket::stream_base::decorator fields, const RelayLimits& limits) {
  if (target.scheme != "ws" && target.scheme != "wss") co_return Attempt{};
  const auto executor = co_await asio::this_coro::executor;
  // Taken before connecting, so that the later steps share what is left: with 15 seconds in all
  // and 4 spent connecting, 11 remain for TLS and the WebSocket handshake together.
  const auto deadline = std::chrono::steady_clock::now() + attempt_timeout;
  beast::tcp_stream connection(executor);
  if (co_await connect_within(connection, target.host, target.port, attempt_timeout)) co_return Attempt{};
  const FrameRules rules{RELAY_FRAME_LIMIT, UPSTREAM_MESSAGE_LIMIT, false};
  if (!target.tls()) {
    auto socket = std::make_unique<PlainUpstreamSocket>(std::move(connection), rules, true);
    co_return co_await shake_hands(std::move(socket), target, deadline, std::move(fields), limits, nullptr);
  }
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = upstream_tls_context();
  } catch (const boost::system::system_error&) {
    co_return Attempt{};
  }
  TlsStream tls(std::move(connection), *context);
  if (co_await upstream_tls_handshake(tls, target.host, deadline)) co_return Attempt{};
  auto socket = std::make_unique<TlsUpstreamSocket>(std::move(tls), rules, true);
  // Moving the pointer leaves the context object where it is, so the stream built from it above is
  // not disturbed.
  co_return co_await shake_hands(std::move(socket), target, deadline, std::move(fields), limits, std::move(context));
}

}  // namespace

std::string websocket_candidate_url(std::string_view candidate) {
  if (starts_with_lowered(candidate, "https://")) return "wss://" + std::string(candidate.substr(8));
  if (starts_with_lowered(candidate, "http://")) return "ws://" + std::string(candidate.substr(7));
  return std::string(candidate);
}

std::optional<WebSocketTarget> parse_websocket_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& uri = *parsed;
  if (!uri.has_authority() || uri.encoded_host().empty()) return std::nullopt;
  WebSocketTarget target;
  target.scheme = util::ascii_lower(std::string_view(uri.scheme().data(), uri.scheme().size()));
  // An IPv6 address comes without its brackets here, as connecting needs it, while the host field
  // below keeps them.
  target.host = uri.host_address();
  target.port = uri.has_port() ? std::string(uri.port()) : (target.scheme == "wss" ? "443" : "80");
  const auto host_and_port = uri.encoded_host_and_port();
  target.host_field = std::string(host_and_port.data(), host_and_port.size());
  const auto path = uri.encoded_path();
  target.target = path.empty() ? std::string("/") : std::string(path.data(), path.size());
  if (target.target.front() != '/') target.target.insert(0, "/");
  if (uri.has_query()) {
    const auto query = uri.encoded_query();
    target.target += "?" + std::string(query.data(), query.size());
  }
  return target;
}

// The arguments are taken by value because the coroutine suspends and goes on reading them for
// later candidates; references could outlive what the caller passed.
asio::awaitable<Response> proxy_websocket_upstream(std::vector<std::string> targets,
                                                   std::optional<std::string> studio_prefix,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> sidecar_token,
                                                   std::chrono::milliseconds attempt_timeout,
                                                   RelayLimits relay_limits) {
  for (const auto& candidate : targets) {
    const auto target = parse_websocket_target(websocket_candidate_url(candidate));
    // The address is judged before the field values, so a malformed candidate gives 502 even when
    // the prefix is bad as well.
    if (!target) co_return Response::empty(http::status::bad_gateway);
    if (studio_prefix && !is_field_value(*studio_prefix)) co_return Response::empty(http::status::bad_request);
    if (token && !is_field_value("Bearer " + *token)) co_return Response::empty(http::status::bad_gateway);
    if (sidecar_token && !is_field_value(*sidecar_token)) co_return Response::empty(http::status::bad_gateway);
    auto outcome = co_await attempt(*target, attempt_timeout,
                                    handshake_fields(*target, studio_prefix, token, sidecar_token), relay_limits);
    if (outcome.declined) {
      const unsigned code = *outcome.declined;
      // A refusal with 403 reaches the page as 403; a number outside 100 to 999 is no three-digit
      // status and becomes 502.
      co_return Response::empty(code >= 100 && code <= 999 ? static_cast<http::status>(code)
                                                           : http::status::bad_gateway);
    }
    if (!outcome.socket) continue;
    Response switching;
    switching.status = http::status::switching_protocols;
    switching.body = relay_upgrade(std::move(outcome.socket), relay_limits);
    co_return switching;
  }
  // Past the loop, a list that was not empty means that each candidate was tried and none
  // answered.
  if (targets.empty()) co_return Response::empty(http::status::bad_gateway);
  co_return Response::text(http::status::bad_gateway, "Creation connection unavailable");
}

}  // namespace quillmarsh::server
