// The request and response records that every HTTP handler of the program
// works with, independent of the wire protocol (HTTP/1.1 or cleartext HTTP/2).
//
// A connection reads a request's head into `Request`, has the service admit
// it from the head alone (server/server.h), reads the body only then (or,
// for a route that streams it, hands the handler a BodySource to read it
// from as it arrives), hands the request to the service and writes back
// the `Response` it gets: a
// buffered body, a file region (sent without loading it into memory), a
// stream of chunks (server-sent events) or, for a protocol upgrade, the
// connection itself (UpgradeBody). HEAD answers keep the headers and drop
// the body.
#pragma once

#include "util/unique_fd.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The program's shared state belongs to the layers above the server; the
// server only carries a pointer to it from the service to each handler.
namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::server {

namespace http = boost::beast::http;

// Requests that a route does not give its own limit may carry at most this
// much body.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 16 * 1024 * 1024;

// The limit of routes whose body is a small JSON object (logins, account and
// directory changes, queue actions): far above any real one, far below what
// would cost memory or parsing time worth an attacker's while.
inline constexpr std::size_t SMALL_JSON_BODY_LIMIT = 64 * 1024;

// A request body that the connection wrote to a file instead of memory, for
// routes that ask for it (RouteOptions::spool_body), so that a body of
// gigabytes never sits in memory. The file has no name: it goes with the
// last reference, and nothing is left behind after a crash. The connection
// appends; the handler reads once the whole body is in. Appending and
// reading block: call them on the blocking pool.
class SpooledBody {
 public:
  // The file is made in `folder` at the first append.
  explicit SpooledBody(std::filesystem::path folder) : folder_(std::move(folder)) {}
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // Throws std::system_error (a full disk, for example).
  void append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Up to `length` bytes from `offset`; 0 at the end. Throws std::system_error.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t length) const;
  // Writes the bytes [offset, offset + length) to `out_fd` at its current
  // position (in the kernel where it can). Throws std::system_error.
  void copy_to(int out_fd, std::uint64_t offset, std::uint64_t length) const;

 private:
  std::filesystem::path folder_;
  util::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Why a streamed request body (BodySource) could not be read on.
class BodyReadError : public std::runtime_error {
 public:
  enum class Kind {
    TooLarge,   // more than the route's limit
    Malformed,  // broken chunked framing
    Broken,     // the client left, or paused longer than the body time
  };
  BodyReadError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A request body that its handler takes as it arrives from the client
// (RouteOptions::stream_body), so that a large one is passed on without
// ever being held whole. Only the handler's own coroutine reads it, on the
// connection's executor, and only while the handler runs. The connection
// reads the client no faster than the handler takes the pieces: pauses of
// the handler's own (a slow upstream) never count against the client.
// A body the handler leaves unread ends the connection after the answer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The Content-Length the client declared; nothing for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The next bytes, valid until the next call; nothing once the body ended.
  // Throws BodyReadError (also on every call after one failed).
  virtual boost::asio::awaitable<std::optional<std::string_view>> next() = 0;
};

// A JSON body parsed ahead of its handler (server/extract.h): the document
// until a reader takes it, or the refusal its parse ended in.
struct ParsedJsonBody {
  std::optional<nlohmann::json> value;
  std::exception_ptr failure;
};

struct Request {
  std::string method;  // as sent: "GET", "PATCH", ...
  std::string target;  // the raw request target
  std::string path;    // path component of the target, not percent-decoded; "/" when empty
  std::optional<std::string> query;  // raw text after '?', absent without '?'
  http::fields headers;
  std::string body;
  // Set instead of `body` for routes whose bodies are spooled.
  std::shared_ptr<SpooledBody> spooled_body;
  // Set instead of `body` when the route takes its body as it arrives and
  // the connection hands it over so (RouteOptions::stream_body).
  std::shared_ptr<BodySource> body_source;
  // The peer's socket address as the connection saw it; absent for requests
  // that did not come over a socket.
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  int version = 11;  // 10, 11 or 20
  // Set by HttpService::admit once the request passed every check that the
  // head alone decides; handle() then does not decide again.
  bool admitted = false;
  // Set when the body was parsed as JSON off the network threads before the
  // handler ran; the JSON readers of server/extract.h take it from here.
  std::shared_ptr<ParsedJsonBody> parsed_json;

  // First value of a header, or nothing.
  std::optional<std::string_view> header(http::field name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  // Splits `target` into `path` and `query`.
  void set_target(std::string target_text);
};

// A read-only descriptor shared by the handler that opened a file and the
// connection that sends it (reads use explicit offsets, so sharing is safe).
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_.get(); }

  // Opens `path` read-only; throws std::filesystem::filesystem_error.
  static std::shared_ptr<OpenFile> open(const std::filesystem::path& path);

 private:
  util::UniqueFd fd_;
};

// A region of a file, sent by the connection. When the handler already
// opened the file, `opened` carries the descriptor and the connection does
// not open it again.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<OpenFile> opened;
};

// Produces the next chunk of a streamed body; nothing once the body ends.
// The connection calls it again only after the previous chunk was written,
// and stops calling it (dropping it) when the client goes away.
using ChunkSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct StreamBody {
  ChunkSource next;
  // The body's whole length when it is known before the first chunk (a
  // relayed answer that declared one). HTTP/1.1 then sends it with that
  // Content-Length rather than in chunks: the client can size its buffer
  // once instead of growing it chunk by chunk, and can show progress. A
  // source that ends short of it, or runs past it, ends the connection.
  std::optional<std::uint64_t> length = std::nullopt;
};

// Takes the connection over for a protocol upgrade (WebSocket). Only an
// HTTP/1.1 connection honours it: it writes nothing itself, hands `run` its
// stream and the client's original request head (body already consumed,
// for example for websocket::stream::async_accept(request)) and ends its
// own work; `run` answers the handshake itself, so the Response's status and
// headers are not sent. Bytes the client sent after the request head are not
// handed over (a client must wait for the switching-protocols answer). An
// HTTP/2 connection, which offers no WebSocket, answers 501 instead and never
// calls `run`.
using UpgradeRequest = http::request<http::string_body>;

struct UpgradeBody {
  std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream stream, UpgradeRequest request)> run;
};

struct Response {
  http::status status = http::status::ok;
  http::fields headers;
  std::variant<std::string, FileBody, StreamBody, UpgradeBody> body;

  // Compact JSON (object keys in byte order), content type application/json.
  static Response json(const nlohmann::json& value, http::status status = http::status::ok);
  static Response text(http::status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  static Response empty(http::status status);

  void set_header(http::field name, std::string_view value) { headers.set(name, value); }
  void set_header(std::string_view name, std::string_view value) { headers.set(name, value); }
  bool has_header(http::field name) const { return headers.find(name) != headers.end(); }
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

  // The buffered body, or empty for file, stream and upgrade bodies.
  const std::string& text_body() const;
};

// Path captures of the matched route, in pattern order: {name} captures one
// segment, {*name} the rest of the path. Values are raw (not percent-decoded).
class RouteParams {
 public:
  void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
  void pop() { values_.pop_back(); }
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

struct RequestContext {
  Request& request;
  const std::shared_ptr<app::AppState>& state;  // null in a service built without one
  RouteParams params;
  // The path with the mount prefix of the route's module removed ("/" for
  // the prefix itself); the full path stays in request.path.
  std::string mount_path;
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

}  // namespace quillmarsh::server
