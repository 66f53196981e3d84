// The program's one HTTP/1.1 client for upstream servers it relays to or
// asks: the /remote relay, the add-on proxy and the add-on health probe.
// One connection per request; answers are read on piece by piece, so event
// streams pass through and memory stays bounded.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::server {

// One upstream request, ready to send.
struct RemoteProxyRequest {
  // base URL, path and query suffix joined without separator or normalisation.
  std::string target_url;
  // Where to connect (from the base URL); empty when `invalid` is set.
  std::string host;
  std::string port;
  http::request<http::string_body> message;
  // Why the request cannot be sent (an unusable URL or header value); the
  // attempt then fails with this text.
  std::optional<std::string> invalid;
};

// Resolves `host` and connects within `timeout` (resolution included).
boost::asio::awaitable<boost::system::error_code> connect_within(boost::beast::tcp_stream& stream,
                                                                 const std::string& host, const std::string& port,
                                                                 std::chrono::milliseconds timeout);

struct UpstreamExchange;

struct UpstreamAttempt {
  std::shared_ptr<UpstreamExchange> exchange;  // set when an answer head arrived
  std::string error;                           // why not, the client's text
};

// Connects (within `connect_timeout`), sends the request and reads the
// answer's head, skipping interim answers. With `whole_timeout` the whole of
// that (connection included) must finish within it. The body is read on
// with next_upstream_piece; an answer to HEAD has none.
boost::asio::awaitable<UpstreamAttempt> send_upstream(RemoteProxyRequest& request,
                                                      std::chrono::milliseconds connect_timeout, bool head_request,
                                                      std::optional<std::chrono::milliseconds> whole_timeout = {});
// The answer's status and fields.
const http::response_header<>& upstream_head(const UpstreamExchange& exchange);
// Whether the answer's body has been read to its end (at once for an answer
// without a body).
bool upstream_body_done(const UpstreamExchange& exchange);
// The next piece of the answer's body as it arrives; nothing once it ended.
// Throws boost::system::system_error when the connection fails.
boost::asio::awaitable<std::optional<std::string>> next_upstream_piece(std::shared_ptr<UpstreamExchange> exchange);

}  // namespace quillmarsh::server
