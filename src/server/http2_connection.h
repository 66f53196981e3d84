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

// Serves an HTTP/2 connection on `socket`. `already_read` holds bytes read from the socket that belong to the
// HTTP/2 stream (for prior knowledge: the preface and whatever followed). For an h2c upgrade, `upgraded` holds the
// HTTP/1.1 request (to be answered as stream 1) and `http2_settings` the HTTP2-Settings header value as sent
// (base64url); the 101 answer has already been written, and `already_read` holds bytes after the request.
//
// Each stream becomes a Request (version 20, the socket's peer or the test-peer header where trusted, :authority as
// Host) whose handler runs concurrently with the other streams; its answer carries the same status, headers (in
// lower case, without hop-by-hop fields) and body as over HTTP/1.1, with file regions read in pieces and streamed
// bodies sent chunk by chunk as they come. Bodies over the route's limit are answered 413. A stream the client
// resets ends quietly (a waiting body source is cancelled); the connection ends when the client goes away or the
// HTTP/2 session has nothing left to read or write. Never throws.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string already_read,
                                         std::shared_ptr<const HttpService> service, ServeOptions options,
                                         std::optional<Request> upgraded, std::string http2_settings);

}  // namespace quillmarsh::server
