/*
 * Relays one client request to the configured remote server and streams the answer back. A request
 * passes the peer check first, then works on its own copy of the configuration. Studio sockets go
 * to proxy_websocket_upstream; the rest goes through build_remote_proxy_request, send_upstream and
 * relay_answer, a second time for the fallback if the first try yields no exchange. The body is
 * moved, not copied, from the request into the first message and from there into the second, so
 * the order of these steps matters. The configuration that set_remote_proxy changes under a lock
 * is the state requests share here.
 */
#include "routes/remote_proxy.h"

#include "server/middleware/access_control.h"
#include "app/state.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto with_error = asio::as_tuple(use_awaitable);


// The closing slash matters: what follows the prefix starts directly with the session id, and
// "/api/create/studio" alone does not match.
constexpr std::string_view STUDIO_PATH = "/api/create/studio/";
constexpr std::size_t STUDIO_SESSION_ID_MAX = 128;

std::shared_ptr<spdlog::logger> proxy_log() { return util::log::get("quillmarsh_lib::server"); }

std::string lower(std::string_view text) { return util::ascii_lower(text); }

// The result points into the argument's storage, so that storage must outlive it.
template <class Text>
std::string_view view(const Text& text) {
  return {text.data(), text.size()};
}

// Catches CR and LF, which could end a header line early and start another field. The bytes are
// taken as unsigned because a signed char would make UTF-8 bytes from 0x80 up negative, and they
// would count as below 0x20.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Only `name` is lower-cased here; `named` must already be, as connection_named_fields returns it.
bool is_named_by_connection(std::string_view name, const std::vector<std::string>& named) {
  const auto lowered = lower(name);
  return std::find(named.begin(), named.end(), lowered) != named.end();
}

Response plain(http::status status, std::string text) { return Response::text(status, std::move(text)); }


}  // namespace

namespace {

asio::awaitable<std::optional<std::string>> no_more_pieces() { co_return std::nullopt; }

// Copies the status and the fields first and settles the body last, because `head` refers into the
// exchange, which the body then takes over.
Response relay_answer(std::shared_ptr<UpstreamExchange> exchange, bool head_request) {
  const auto& head = upstream_head(*exchange);
  Response response;
  const unsigned code = head.result_int();
  // Keeps unregistered three-digit codes such as 299 as they are; a number outside 100 to 999,
  // such as 42, becomes 502.
  response.status = code >= 100 && code <= 999 ? static_cast<http::status>(code) : http::status::bad_gateway;
  const auto named = connection_named_fields(head);
  for (const auto& field : head) {
    const auto name = view(field.name_string());
    if (is_hop_by_hop_field(name) || is_named_by_connection(name, named)) continue;
    if (field.name() == http::field::content_length) continue;  // the connection frames the body
    // Drops just this field; the rest of the answer still goes through.
    if (has_control_character(view(field.value()))) continue;
    // Inserting adds a field beside one of the same name, so two Set-Cookie fields stay two.
    // Setting would keep only the last.
    response.headers.insert(field.name_string(), field.value());
  }
  if (upstream_body_done(*exchange)) {
    // An answer to HEAD stays without a length rather than claiming 0: the
    // connection frames bodies itself and would count this empty one.
    if (head_request)
      response.body = StreamBody{[]() { return no_more_pieces(); }};
    else
      response.body = std::string();
  } else {
    // Read before the next line moves the exchange away. Braced arguments are evaluated left to
    // right, so asking for the length there would use a pointer already moved from.
    const auto length = upstream_body_length(*exchange);
    response.body = StreamBody{upstream_pieces_ahead(std::move(exchange)), length};
  }
  return response;
}

// --- Helpers for the handler ------------------------------------------------

struct ParsedBase {
  std::string host;
  std::string port;
  std::string host_field;
  std::string target;  // origin-form request target
  bool tls = false;    // https://
};

// Reads the base URL (or, when it carries a query or fragment, the whole
// joined URL) for where to connect and what to ask for. The client's path
// and query are passed on as they came: they are already valid request text.
std::optional<ParsedBase> parse_target(std::string_view base_url, std::string_view joined_url,
                                       std::string_view path_and_query, std::string_view wanted_scheme,
                                       std::string& error) {
  // parse_uri wants a scheme, so a bare "host:port/path" style address is not a dependable base.
  // The parsed view borrows the text of `base_url`; ParsedBase therefore holds copies.
  auto base = urls::parse_uri(base_url);
  if (!base) {
    error = fmt::format("invalid URL: {}", base.error().message());
    return std::nullopt;
  }
  std::optional<urls::url_view> whole;
  if (base->has_query() || base->has_fragment()) {
    auto joined = urls::parse_uri(joined_url);
    if (!joined) {
      error = fmt::format("invalid URL: {}", joined.error().message());
      return std::nullopt;
    }
    // The view outlives `joined` because it refers to the characters of `joined_url`, not to the
    // parse result.
    whole = *joined;
  }
  const urls::url_view& url = whole ? *whole : *base;
  const auto scheme = lower(view(url.scheme()));
  // HTTP goes over TLS too.
  const bool tls = wanted_scheme == "http" && scheme == "https";
  if (scheme != wanted_scheme && !tls) {
    error = wanted_scheme == "http"
                ? fmt::format("unsupported URL scheme \"{}\" (only http:// and https:// are relayed)", view(url.scheme()))
                : fmt::format("unsupported URL scheme \"{}\" (only {}:// is relayed)", view(url.scheme()), wanted_scheme);
    return std::nullopt;
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    error = "invalid URL: no host";
    return std::nullopt;
  }
  ParsedBase parsed;
  parsed.host = url.host_address();
  parsed.tls = tls;
  parsed.port = url.has_port() ? std::string(view(url.port())) : (tls ? "443" : "80");
  parsed.host_field = std::string(view(url.encoded_host_and_port()));
  if (whole) {
    parsed.target = std::string(view(url.encoded_target()));
  } else {
    parsed.target = std::string(view(url.encoded_path()));
    parsed.target.append(path_and_query);
  }
  if (parsed.target.empty() || parsed.target.front() != '/') parsed.target.insert(0, "/");
  return parsed;
}

// Nothing means the request may go on. It runs before the body is read, through the route options,
// and again in handle_remote, which also covers a handler mounted without those options.
std::optional<Response> refuse_other_computers(const Request& request) {
  namespace access = middleware::access_control;
  if (access::classify_peer(request) == access::AccessScope::Localhost) return std::nullopt;
  return plain(http::status::forbidden, "The remote server relay is only available on this computer");
}

asio::awaitable<Response> handle_remote(RequestContext& context, RemoteProxyOptions options) {
  Request& request = context.request;
  if (auto refusal = refuse_other_computers(request)) co_return std::move(*refusal);

  const bool upgrade = is_websocket_upgrade(request);
  std::optional<RemoteProxyConfig> config;
  // Takes a copy, so a change of configuration during the request does not mix two servers'
  // addresses and tokens. A null state counts as unconfigured, so the state is known to exist
  // after the next check.
  if (context.state) config = context.state->remote_proxy.snapshot();
  if (!config) co_return plain(http::status::bad_gateway, "No remote server configured");

  // A request for "/remote" itself has an empty mount path and asks upstream for "/".
  const std::string path = context.mount_path.empty() ? std::string("/") : context.mount_path;
  const std::string query_suffix = request.query ? "?" + *request.query : std::string();
  const auto studio_prefix = studio_prefix_for(path);

  // Needs both a valid session id and the "/ws" ending. An upgrade on another path is relayed as
  // an ordinary GET, because forwarded_header_list drops Connection and Upgrade.
  if (studio_prefix && path.ends_with("/ws")) {
    if (!upgrade) co_return plain(http::status::bad_request, "Expected a WebSocket upgrade");
    std::vector<std::string> targets{config->url + path + query_suffix};
    if (config->fallback_url) targets.push_back(*config->fallback_url + path + query_suffix);
    // The sidecar secret is for the local controller alone, never for another server.
    auto answer = co_await proxy_websocket_upstream(std::move(targets), studio_prefix, config->token, std::nullopt,
                                                    options.websocket_attempt_timeout, options.websocket_limits);
    co_return answer;
  }

  // A body of exactly body_limit bytes passes.
  if (request.body.size() > options.body_limit)
    co_return plain(http::status::bad_request, "Failed to read request body: length limit exceeded");

  const auto connect_timeout =
      options.connect_timeout.value_or(context.state->outbound_client.connect_timeout);
  const bool head_request = request.method == "HEAD";
  // Built once and used for both attempts, so the fallback sees the same client fields as the
  // primary.
  const HeaderList headers = forwarded_header_list(request.headers);
  auto log = proxy_log();

  // Moves the body out of the request; from here on it lives in `primary`.
  auto primary = build_remote_proxy_request(config->url, path, query_suffix, request.method, headers, config->token,
                                            studio_prefix, std::move(request.body));
  auto first = co_await send_upstream(primary, connect_timeout, head_request);
  // The status is not looked at: a 500 from the primary is an answer and is passed back, not tried
  // again at the fallback.
  if (first.exchange) co_return relay_answer(std::move(first.exchange), head_request);
  log->warn("[Proxy] Primary {} failed: {}", url_for_log(primary.target_url), first.error);
  if (!config->fallback_url) co_return plain(http::status::bad_gateway, fmt::format("Proxy error: {}", first.error));

  // Takes the body back out of the first message, which relies on send_upstream having left it
  // there. `primary` serves only for its URL and error after this.
  auto fallback = build_remote_proxy_request(*config->fallback_url, path, query_suffix, request.method, headers,
                                             config->token, studio_prefix, std::move(primary.message.body()));
  auto second = co_await send_upstream(fallback, connect_timeout, head_request);
  if (second.exchange) {
    log->info("[Proxy] Recovered via fallback {}", url_for_log(fallback.target_url));
    co_return relay_answer(std::move(second.exchange), head_request);
  }
  log->error("[Proxy] Fallback {} also failed: {}", url_for_log(fallback.target_url), second.error);
  co_return plain(http::status::bad_gateway,
                  fmt::format("Proxy error (primary + fallback): {} / {}", first.error, second.error));
}

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string quoted = "Some(\"";
  for (char c : url_for_log(*value)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\")";
  return quoted;
}

}  // namespace

RouteOptions remote_proxy_route_options() {
  // Another computer is refused from the head, before a body of up to the
  // relay's limit is read.
  return RouteOptions{.access = Access::SelfGuarded,
                      .body_limit = REMOTE_PROXY_BODY_LIMIT + 1,
                      .pre_body_check = [](const Request& request, app::AppState&) { return refuse_other_computers(request); }};
}

asio::awaitable<Response> remote_proxy(RequestContext& context) { return handle_remote(context, RemoteProxyOptions{}); }

Handler make_remote_proxy(RemoteProxyOptions options) {
  // The options are copied into the handler and again into each coroutine, so they survive its
  // suspensions. The context is passed by reference and must outlive the coroutine.
  return [options](RequestContext& context) { return handle_remote(context, options); };
}

bool is_hop_by_hop_field(std::string_view name) {
  const auto lowered = lower(name);
  // The prefix test covers Proxy-Authorization and Proxy-Connection alike.
  return lowered == "connection" || lowered == "keep-alive" || lowered == "te" || lowered == "trailer" ||
         lowered == "transfer-encoding" || lowered == "upgrade" || lowered.starts_with("proxy-");
}

std::vector<std::string> connection_named_fields(const http::fields& fields) {
  std::vector<std::string> named;
  for (const auto& field : fields) {
    if (field.name() != http::field::connection) continue;
    // Goes through every Connection field, since the list may be split over several. "close,
    // X-Foo" adds "close" and "x-foo".
    for (const auto& token : http::token_list(field.value())) named.push_back(lower(view(token)));
  }
  return named;
}

// The first appearance of a name collects all its values through the inner loop, and later ones
// are skipped. A: 1, B: 2, a: 3 becomes A: 1, A: 3, B: 2, with the first spelling used throughout.
HeaderList forwarded_header_list(const http::fields& fields) {
  const auto named = connection_named_fields(fields);
  HeaderList list;
  std::vector<std::string> seen;
  for (const auto& field : fields) {
    const auto name = view(field.name_string());
    const auto lowered = lower(name);
    if (std::find(seen.begin(), seen.end(), lowered) != seen.end()) continue;
    seen.push_back(lowered);
    if (lowered == "host" || lowered == "content-length" || lowered == "expect") continue;
    if (is_hop_by_hop_field(name) || is_named_by_connection(name, named)) continue;
    for (const auto& same : fields) {
      if (beast::iequals(same.name_string(), field.name_string()))
        list.emplace_back(std::string(name), std::string(view(same.value())));
    }
  }
  return list;
}

// A URL that does not parse leaves host, port and target unset, but the fields and the body are
// still filled in, because handle_remote takes the body from this message for the fallback.
RemoteProxyRequest build_remote_proxy_request(std::string_view base_url, std::string_view path,
                                              std::string_view query_suffix, std::string_view method,
                                              const HeaderList& headers, const std::optional<std::string>& token,
                                              const std::optional<std::string>& studio_prefix, std::string body) {
  RemoteProxyRequest built;
  built.target_url = fmt::format("{}{}{}", base_url, path, query_suffix);
  const std::string path_and_query = fmt::format("{}{}", path, query_suffix);
  std::string error;
  auto parsed = parse_target(base_url, built.target_url, path_and_query, "http", error);
  if (!parsed) built.invalid = error;

  auto& message = built.message;
  message.version(11);
  message.method_string(beast::string_view(method.data(), method.size()));
  if (parsed) {
    built.host = parsed->host;
    built.port = parsed->port;
    built.tls = parsed->tls;
    message.target(parsed->target);
    message.set(http::field::host, parsed->host_field);
  }
  for (const auto& [name, value] : headers) {
    if (has_control_character(value)) continue;
    // Without a configured token the client's own Authorization goes on unchanged.
    if (token && beast::iequals(name, "authorization")) continue;
    // Dropped even when no studio prefix is given, so upstream sees this field only with the
    // relay's value.
    if (beast::iequals(name, STUDIO_PREFIX_FIELD)) continue;
    message.insert(name, value);
  }
  if (token) {
    if (has_control_character(*token)) {
      // An earlier URL problem is kept as the reported one. The token is left out of the message
      // either way.
      if (!built.invalid) built.invalid = "invalid Authorization header value";
    } else {
      message.insert(http::field::authorization, "Bearer " + *token);
    }
  }
  if (studio_prefix && !has_control_character(*studio_prefix))
    message.insert(beast::string_view(STUDIO_PREFIX_FIELD.data(), STUDIO_PREFIX_FIELD.size()), *studio_prefix);
  // One request per connection: the relay keeps no upstream connections.
  message.keep_alive(false);
  // An empty POST, PUT or PATCH states a length of 0, as servers may expect one for these methods;
  // an empty GET or DELETE states none. The size must be read before the body is moved below.
  if (!body.empty()) {
    message.content_length(body.size());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    message.content_length(0);
  }
  message.body() = std::move(body);
  return built;
}

std::optional<std::string> studio_prefix_for(std::string_view path) {
  if (!path.starts_with(STUDIO_PATH)) return std::nullopt;
  auto rest = path.substr(STUDIO_PATH.size());
  // Without a further slash find returns npos and the whole rest is the session.
  // "/api/create/studio/ab-1/ws" yields "ab-1", and "/api/create/studio//ws" an empty one, which
  // is refused.
  auto session = rest.substr(0, rest.find('/'));
  if (session.empty() || session.size() > STUDIO_SESSION_ID_MAX) return std::nullopt;
  // isalnum is undefined for negative values, hence the unsigned char.
  const bool valid = std::all_of(session.begin(), session.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
  if (!valid) return std::nullopt;
  // Puts back the "/remote" that the mount removed, so the prefix is the path as the client sees
  // it.
  return fmt::format("/remote/api/create/studio/{}/", session);
}

bool is_websocket_upgrade(const Request& request) {
  if (request.version != 11 || request.method != "GET") return false;
  const auto connection = request.header(http::field::connection);
  // Searches within the value, because browsers may send a list such as "keep-alive, Upgrade".
  if (!connection || lower(*connection).find("upgrade") == std::string::npos) return false;
  const auto upgrade = request.header(http::field::upgrade);
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) return false;
  if (!request.header(http::field::sec_websocket_key)) return false;
  const auto version = request.header(http::field::sec_websocket_version);
  return version && *version == "13";
}

std::string url_for_log(std::string_view url) {
  // Hand-parsed, so that even a URL that does not parse is shown without
  // its query.
  const auto ends_at = url.find_first_of("?#");
  if (ends_at != std::string_view::npos) url = url.substr(0, ends_at);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  // Without a path find returns npos; min turns that into the end of the text, and the path part
  // is empty.
  const auto path_start = std::min(url.find('/', authority_start), url.size());
  auto authority = url.substr(authority_start, path_start - authority_start);
  // Uses the last "@", so a password that contains one is removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return fmt::format("{}{}{}", url.substr(0, authority_start), authority, url.substr(path_start));
}

std::optional<std::string> set_remote_proxy(app::AppState& state, std::optional<std::string> url,
                                            std::optional<std::string> fallback_url,
                                            std::optional<std::string> token,
                                            std::optional<std::string> expected_url) {
  util::log::get("quillmarsh_lib::commands")
      ->info("[Proxy] Setting remote proxy to: {} (fallback: {})", debug_form(url), debug_form(fallback_url));
  // Held over both the comparison and the write, so no other change can come between them and
  // receive a fallback meant for the earlier configuration.
  std::unique_lock lock(state.remote_proxy.mutex);
  auto& config = state.remote_proxy.config;
  if (!expected_url) {
    if (url)
      config = RemoteProxyConfig{std::move(*url), std::move(fallback_url), std::move(token)};
    else
      config.reset();
  } else if (config && config->url == *expected_url && config->token == token) {
    // An absent fallback_url clears the stored one. When nothing matches, the configuration stays
    // as it was and the result is the same.
    config->fallback_url = std::move(fallback_url);
  }
  return std::nullopt;
}

}  // namespace quillmarsh::server
