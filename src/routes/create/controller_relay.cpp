/*
 * Builds the requests sent to the creation controller and turns its answers into responses for the
 * page. A caller can gather page fields with add_first_value and pass the list to
 * controller_request; the exchange that carries the answer then goes to relay_controller_response.
 */
#include "routes/create/controller_relay.h"

#include "addons/manager.h"
#include "routes/create/websocket_upstream.h"
#include "routes/remote_proxy.h"

#include <array>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace http = server::http;

// The answer fields the page gets from the controller, in this order.
constexpr std::array<http::field, 5> COPIED_FIELDS{http::field::content_type, http::field::content_disposition,
                                                   http::field::content_length, http::field::content_range,
                                                   http::field::accept_ranges};

// Ends on its first call without yielding a piece, so a stream built on it carries no bytes.
asio::awaitable<std::optional<std::string>> no_more_pieces() { co_return std::nullopt; }

}  // namespace

server::RemoteProxyRequest controller_request(const CreationController& controller, std::string_view method,
                                              std::string_view path, std::string_view query_suffix,
                                              const FieldList& fields, std::string body) {
  auto request = server::build_remote_proxy_request(controller.base_url, path, query_suffix, method, {}, std::nullopt,
                                                    std::nullopt, std::move(body));
  auto& message = request.message;
  // insert adds beside a field of the same name instead of replacing it, so a name listed twice
  // goes out twice. An invalid value drops only its own field.
  for (const auto& [name, value] : fields) {
    if (valid_header_value(value)) message.insert(name, value);
  }
  const auto secret_field = addons::manager::SIDECAR_TOKEN_HEADER;
  message.insert(boost::beast::string_view(secret_field.data(), secret_field.size()), controller.secret);
  return request;
}

// The name and value are copied into strings, so the list may outlive `incoming`. An absent field
// leaves the list unchanged.
void add_first_value(FieldList& fields, const http::fields& incoming, http::field name) {
  const auto found = incoming.find(name);
  if (found == incoming.end()) return;
  const auto text = http::to_string(name);
  fields.emplace_back(std::string(text.data(), text.size()),
                      std::string(found->value().data(), found->value().size()));
}

// HEAD is tested before the finished body, so it gets the empty stream even when nothing is left
// to read. Otherwise the streaming lambda holds its own share of the exchange, which keeps it
// alive until the last piece is pulled.
server::Response relay_controller_response(std::shared_ptr<server::UpstreamExchange> exchange, bool head_request) {
  const auto& head = server::upstream_head(*exchange);
  server::Response response;
  const unsigned code = head.result_int();
  // The number is kept even if the enum has no name for it: 299 stays 299, while 42 becomes 502.
  response.status = code >= 100 && code <= 999 ? static_cast<http::status>(code) : http::status::bad_gateway;
  for (const auto field : COPIED_FIELDS) {
    const auto found = head.find(field);
    if (found == head.end()) continue;
    const std::string_view value(found->value().data(), found->value().size());
    if (valid_header_value(value)) response.headers.set(field, value);
  }
  response.headers.set(http::field::cache_control, "no-store");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("x-content-type-options", "nosniff");
  // An answer to HEAD stays without a body of its own (a buffered empty
  // one would be announced as length 0).
  if (head_request)
    response.body = server::StreamBody{[]() { return no_more_pieces(); }};
  else if (server::upstream_body_done(*exchange))
    response.body = std::string();
  else
    response.body = server::StreamBody{[exchange]() { return server::next_upstream_piece(exchange); }};
  return response;
}

}  // namespace quillmarsh::routes::create
