// Cleartext HTTP/2 connections: both the prior-knowledge form (the client
// opens with the connection preface) and the h2c upgrade of an HTTP/1.1
// request. The HTTP/1.1 side of a connection recognises either and hands
// the socket over here.
#pragma once

#include "server/http.h"
#include "server/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::server {

// Serves an HTTP/2 connection on `socket`, whose client is `peer`. `already_read` holds bytes read from the socket
// that belong to the HTTP/2 stream (for prior knowledge: the preface and whatever followed). For an h2c upgrade,
// `upgraded` holds the HTTP/1.1 request with its body (to be answered as stream 1; admitted, unless it came without a
// body and was refused, in which case the service refuses it again), and
// `http2_settings` the HTTP2-Settings header value as sent (base64url); the 101 answer has already been written, and
// `already_read` holds bytes after the request.
//
// Each stream becomes a Request (version 20, `peer` or the test-peer header where trusted, :authority as Host) that
// the service admits from its head before any of its body is taken (no more input is read meanwhile); a refused
// request is answered and, when its body was still coming, reset (NO_ERROR) with its DATA dropped unread; a client
// waiting for 100-continue gets it only once admitted. An admitted request's handler runs concurrently with the
// other streams; its answer carries the same status, headers (in lower case, without hop-by-hop fields) and body as
// over HTTP/1.1, with file regions read in pieces and streamed bodies sent chunk by chunk as they come. Bodies over
// the route's limit are answered 413, bodies that pause longer than the service's body time 408 (both reset after
// the answer). The connection is closed when a request head takes longer than the header time, or no stream is
// open for the header time after the connection's start or the keep-alive time after its last stream. A stream
// the client resets ends quietly (a waiting body source is cancelled); the connection ends when the client goes
// away or the HTTP/2 session has nothing left to read or write. Never throws.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                         std::string already_read, std::shared_ptr<const HttpService> service,
                                         ServeOptions options, std::optional<Request> upgraded,
                                         std::string http2_settings);

}  // namespace quillmarsh::server
