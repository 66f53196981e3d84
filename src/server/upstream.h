// The program's one HTTP/1.1 client for upstream servers it relays to or
// asks: the /remote relay, the add-on proxy, the add-on health probe and
// the desktop commands that ask other servers (upstream_fetch).
// Answers are read on piece by piece, so event streams pass through and
// memory stays bounded (only a short answer of declared length may be read
// whole first, on request). What already arrived, or what the connection
// takes at once, is read or written right away without a round through the
// runtime: a small exchange costs only the waits it cannot avoid.
//
// send_upstream uses one connection per request (the relay and the health
// probe); send_pooled_upstream keeps connections alive in an UpstreamPool
// (the add-on proxy, whose sidecars answer many small requests). A pooled
// connection goes back only once its answer was read to its end and both
// sides left it open; an answer abandoned midway (an event stream whose
// client went) closes its connection.
//
// https:// targets are spoken to over TLS (OpenSSL): the server name goes
// out as SNI, and the certificate must chain to a root of the system trust
// store (OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR
// point elsewhere) and name the URL's host, or its IP address. Nothing of
// the request leaves before the handshake passed. Pooled connections are
// plain only.
//
// A request may also bring its own trust (the online sources' built-in
// roots), the only addresses it may connect to (checked before it was
// made), and an HTTP proxy; such a request always goes on a connection of
// its own.
#pragma once

#include "server/http.h"
#include "server/upstream_pool.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::server {

// An HTTP proxy a request goes through instead of straight to its host.
struct UpstreamProxy {
  std::string host;  // a name or an address (without brackets)
  std::string port;
  // The Proxy-Authorization value ("Basic ...") when the proxy's URL named a user.
  std::optional<std::string> authorization;
};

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
  // Speak TLS (an https:// target); `host` is what the certificate must name.
  bool tls = false;
  // Accept any certificate. Only for a request that carries nothing secret
  // and only asks whether a server answers at all.
  bool accept_any_certificate = false;
  // When not empty, the only addresses the connection may go to (with the
  // port `port`), tried in order, each within the connect time; `host` is
  // then never resolved, yet stays in Host, in SNI and in the certificate
  // check. The peer actually connected must be one of them, or the attempt
  // fails as any connection failure does. Not applied through a proxy.
  std::vector<boost::asio::ip::address> approved_addresses;
  // The TLS settings to verify an https:// server with, instead of the
  // system trust store; certificates are then always verified, whatever
  // `accept_any_certificate` says.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // Through this proxy: a plain request goes to it with its target in
  // absolute form; an https:// one asks it for a tunnel (CONNECT host:port)
  // and speaks TLS to `host` inside. The proxy resolves the host itself.
  std::optional<UpstreamProxy> proxy;
};

// For tests of the check above only: when set, a connection to an approved
// address goes to the endpoint this gives instead (nothing: where it was
// going), as if something on the way had turned it elsewhere.
using PinnedConnectDetour =
    std::function<std::optional<boost::asio::ip::tcp::endpoint>(const boost::asio::ip::tcp::endpoint&)>;
void set_pinned_connect_detour_for_tests(PinnedConnectDetour detour);

// A request for `url` (http:// or https://): the method, Host from the URL,
// the given fields, and the body with its length (also an empty one for
// POST, PUT and PATCH). One request per connection. Never fails: an
// unusable URL, method or field value shows in `invalid`.
RemoteProxyRequest make_upstream_request(std::string_view method, std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& fields = {},
                                         std::string body = {});

// Limits of one upstream_fetch.
struct UpstreamFetchLimits {
  // Connecting, name resolution and the TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // Everything: connecting, sending, and reading the answer (its body too
  // when it is read).
  std::chrono::milliseconds whole_timeout = std::chrono::seconds(5);
  // Whether the body is read at all; a request that only needs the status
  // leaves it.
  bool read_body = true;
  // A longer body is refused as it arrives, never held whole.
  std::size_t body_limit = 1024 * 1024;
  // See RemoteProxyRequest::accept_any_certificate.
  bool accept_any_certificate = false;
};

// What one upstream_fetch came to. `failure` says how far it got: a request
// that got no answer, a body that broke off (or ran out of time), or a body
// over the limit; `error` then holds the client's text. With Request no
// head is set.
struct UpstreamFetchResult {
  enum class Failure { None, Request, Body, TooLarge };
  Failure failure = Failure::None;
  std::string error;
  std::optional<http::response_header<>> head;
  std::string body;
  bool ok() const { return failure == Failure::None; }
};

// One request, made and answered within `limits`: the building block of
// commands that ask another server something and wait for the answer.
// Never throws for network, TLS or protocol failures.
boost::asio::awaitable<UpstreamFetchResult> upstream_fetch(RemoteProxyRequest request, UpstreamFetchLimits limits);
// upstream_fetch for a thread that may block (a task worker): the exchange
// runs on a runtime of its own, made and ended here.
UpstreamFetchResult upstream_fetch_blocking(RemoteProxyRequest request, const UpstreamFetchLimits& limits);

// The standard reason phrase of `status`, or "<unknown status code>".
std::string reason_phrase(unsigned status);

// Resolves `host` and connects within `timeout` (resolution included).
boost::asio::awaitable<boost::system::error_code> connect_within(boost::beast::tcp_stream& stream,
                                                                 const std::string& host, const std::string& port,
                                                                 std::chrono::milliseconds timeout);

// The client's TLS settings as https:// requests use them (verified
// against the system trust store); throws boost::system::system_error when
// they cannot be made.
std::shared_ptr<boost::asio::ssl::context> upstream_tls_context();

// The TLS handshake of a connected stream made with upstream_tls_context,
// as https:// requests do it: `host` as SNI and as what the certificate
// must name; done by `deadline`. The client's text when it fails.
boost::asio::awaitable<std::optional<std::string>> upstream_tls_handshake(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host,
    std::chrono::steady_clock::time_point deadline);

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
// The same over a kept-alive connection: an idle one of `pool` when there
// is one, else a fresh one (within `connect_timeout`) that may join the pool
// afterwards. The request asks for keep-alive. When a reused connection
// fails before any byte of an answer came, the request goes once more on a
// fresh connection if that cannot apply it twice (nothing of it was
// written, or its method is idempotent). A request whose host and port are
// not the pool's, or one without a pool, goes on a connection of its own.
// An answer whose declared length is at most `whole_body_limit` is read to
// its end before this returns (take_whole_upstream_body), so that a short
// answer can go on in one piece; a failure on the way fails the attempt.
//
// With `streamed_body` the request's own body is left aside and the body
// goes on as the source gives it, while the client still sends it: with
// the length the client declared, else chunked. The answer's head is read
// once all of it was written. Such a request is never sent twice once a
// byte of the body was taken. When the source fails (a body over its
// limit, a client that left or stalled), the connection is reset, so the
// upstream sees its request break off rather than end, and the source's
// BodyReadError is thrown.
boost::asio::awaitable<UpstreamAttempt> send_pooled_upstream(RemoteProxyRequest& request,
                                                             const std::shared_ptr<UpstreamPool>& pool,
                                                             std::chrono::milliseconds connect_timeout,
                                                             bool head_request, std::size_t whole_body_limit = 0,
                                                             BodySource* streamed_body = nullptr);
// The limits of an upload whose body streams (send_streamed_upload).
struct StreamedUploadLimits {
  // Connecting, the TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // While the body goes there is no whole time, only this stall rule: the
  // upstream must take at least `stall_min_bytes` within each
  // `stall_window`. The time the body's source takes to give its next
  // piece does not count.
  std::chrono::milliseconds stall_window = std::chrono::seconds(30);
  std::uint64_t stall_min_bytes = 1024;
  // The answer's head must arrive within this of the last byte sent.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(20);
};

// An upload on a connection of its own (the request's approved addresses,
// TLS and proxy as for send_upstream): the request's own body is left
// aside and `body` goes out as it gives it (with the length it declares,
// else chunked), never held whole, within `limits`. A stalled upload or a
// late answer fails the attempt with the client's text and resets the
// connection. When `body` throws BodyReadError the connection is reset, so
// the upstream sees the upload break off rather than end, and that error
// is thrown on. The answer's body is read on with next_upstream_piece,
// with no limit set here (set_upstream_deadline).
boost::asio::awaitable<UpstreamAttempt> send_streamed_upload(RemoteProxyRequest& request, BodySource& body,
                                                             StreamedUploadLimits limits);
// The answer's status and fields.
const http::response_header<>& upstream_head(const UpstreamExchange& exchange);
// Whether the answer's body has been read to its end (at once for an answer
// without a body).
bool upstream_body_done(const UpstreamExchange& exchange);
// The length the answer declared for its body (Content-Length), read on
// piece by piece; nothing for a chunked answer or one that ends with its
// connection.
std::optional<std::uint64_t> upstream_body_length(const UpstreamExchange& exchange);
// Sets the time by which the next reads on the answer's connection must be
// done (a timed-out read fails with beast's timeout error).
void set_upstream_deadline(UpstreamExchange& exchange, std::chrono::steady_clock::time_point deadline);
// The body read together with the head (send_pooled_upstream's
// `whole_body_limit`); nothing when it was not.
std::optional<std::string> take_whole_upstream_body(UpstreamExchange& exchange);
// The next piece of the answer's body as it arrives; nothing once it ended.
// A pooled connection goes back as soon as the last piece was read.
// Throws boost::system::system_error when the connection fails.
boost::asio::awaitable<std::optional<std::string>> next_upstream_piece(std::shared_ptr<UpstreamExchange> exchange);
// The answer's body as a streamed body that reads a piece ahead: the next
// piece arrives while the one before is written to the client. Dropping it
// stops the reading. A failed read fails the piece it would have been.
ChunkSource upstream_pieces_ahead(std::shared_ptr<UpstreamExchange> exchange);

}  // namespace quillmarsh::server
