// One accepted connection of the HTTP server, from its first byte to its
// close.
//
// The connection speaks HTTP/1.x with keep-alive. It hands itself over to
// the HTTP/2 side (server/http2_connection.h) when the client opens with the
// HTTP/2 connection preface or asks for the h2c upgrade. Every request
// carries the peer's socket address; the body limit of the route a request
// matches applies before its body is read (413 beyond it). A route that
// streams its body (RouteOptions::stream_body) gets a large or chunked one
// as a BodySource that reads the socket only as the handler asks; an
// answer given before that body was read to its end closes the connection. Reading is held
// to the service's time limits: the head within the header time (of the
// connection's start, or of its first byte after an answer), no pause in a
// body longer than the body time, no wait for a next request longer than
// the keep-alive time; a connection over a limit is closed. Responses are
// written as the service produced them: buffered bodies with Content-Length,
// file regions streamed from disk in pieces, streamed bodies chunk by chunk
// as they come (event streams reach the client at once).
#pragma once

#include "server/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmarsh::server {

// The header through which the test harness plays other peers (honoured only
// with ServeOptions::trust_test_peer_header).
inline constexpr std::string_view TEST_PEER_HEADER = "X-Quillmarsh-Test-Peer";

// The largest request head (request line and header fields) a connection
// reads; a larger one is answered 431.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 64 * 1024;

// File regions are read from disk and written in pieces of this size.
inline constexpr std::size_t FILE_PIECE_SIZE = 256 * 1024;

// Serves `socket`, whose client is `peer` (the socket's remote address, or
// the address the test seam plays), until the client closes its side, an
// error or a time limit of the service's ConnectionLimits ends it, or it is
// handed over to HTTP/2. Every request is admitted (HttpService::admit) from
// its head before its body is read; a refused request's body is never read
// (the refusal closes the connection when one was on its way) and a client
// sending Expect: 100-continue gets its 100 only once admitted. Never
// throws. The socket's executor should be serialising (a network thread's
// loop, or a strand): the connection waits on several operations at once
// while a stream is open.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                              std::shared_ptr<const HttpService> service, ServeOptions options);

}  // namespace quillmarsh::server
