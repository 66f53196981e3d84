// Requests to remote sources, over the program's one upstream client
// (server/upstream.h): each hop connects only to the addresses its address
// check approved (the host name stays in Host, SNI and the certificate
// check), never follows a redirect itself, sends "Hollowmere/2.1.0" as its
// User-Agent, and verifies TLS against the roots compiled in from
// ca-certificates (SSL_CERT_FILE adds to them). Internet sources honour the
// standard proxy variables (HTTP CONNECT for https); local-network sources
// never go through a proxy. A new connection for every request.
#pragma once

#include "online/credentials.h"
#include "online/security.h"
#include "online/url.h"
#include "server/http.h"
#include "server/upstream.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::online {

inline constexpr std::string_view REMOTE_USER_AGENT = "Hollowmere/2.1.0";

// The client's own failure (connection, TLS, time, protocol): the text is
// the client's description, shown after the caller's prefix. It never holds
// a credential.
class RemoteTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One request of one hop, built for `url` after its check approved
// `approved`. `local_source`: the source's allow_local_network (no proxy).
// Without a proxy the connection goes only to `approved` (an empty list,
// or a scheme other than http and https, leaves the request failed).
// Throws server::AppError Internal with the client's text when the TLS
// settings cannot be made ("build_remote_client").
struct RemoteRequest {
  server::RemoteProxyRequest request;
  // The request is in a failed state (a refused header value): sending it
  // fails as a request-building error and nothing leaves.
  std::optional<std::string> building_error;
};
RemoteRequest build_remote_request(std::string_view method, const url::Url& url,
                                   const security::ApprovedAddresses& approved, bool local_source);

// Adds the credential's header: "bearer" -> Authorization: Bearer <secret>,
// "api_key_header" -> x-api-key (its bytes tested first: 400 "Credential
// contains invalid header bytes"); another kind: 400 "Unsupported remote
// authentication kind". Nothing for no credential.
void apply_remote_auth(RemoteRequest& request, const std::optional<StoredCredential>& credential);

// The source's credential: the most recently probed connection's, then the
// smallest connection_id; nothing when no connection holds one. Throws
// server::AppError (database, "Invalid credential reference", "IO error: ",
// "Stored remote credential is corrupt"). Blocking.
std::optional<StoredCredential> load_source_credential(const std::filesystem::path& data_dir,
                                                        const std::string& source_id);

bool same_origin(const url::Url& a, const url::Url& b);

// The proxy an internet source's request for `url` goes through, from the
// environment: http_proxy / HTTP_PROXY for http://, https_proxy /
// HTTPS_PROXY for https://, else all_proxy / ALL_PROXY (the lower-case name
// first), unless no_proxy / NO_PROXY names the host ("*", a name that is
// the host or one of its parent domains, an address, or an address range
// such as 10.0.0.0/8). A proxy URL may leave out "http://"; a user and
// password in it become Basic proxy authorization. A local-network source
// never uses one. Throws RemoteTransportError for a proxy that cannot be
// used (another scheme than http, no host), without repeating its URL.
std::optional<server::UpstreamProxy> remote_proxy_for(const url::Url& url, bool local_source);

// How many root certificates were compiled in (ca-certificates at build time).
std::size_t built_in_root_certificate_count();

// What a sent request came to: its head, and the exchange to read its body from.
struct RemoteAnswer {
  unsigned status = 0;
  server::http::response_header<> head;
  std::shared_ptr<server::UpstreamExchange> exchange;
  // Json: when the whole exchange must have ended (its body read included).
  std::chrono::steady_clock::time_point deadline{};
};

enum class TransferKind { Json, Media };

// Sends the request within the limits of its kind (remote_limits()): Json
// gets `connect` to connect and `json_total` for everything (read the body
// with read_remote_body before that ends); Media gets `connect` and
// `media_head` up to the answer's head. A peer that is not one of the
// approved addresses fails like any transport failure. Throws
// RemoteTransportError.
boost::asio::awaitable<RemoteAnswer> send_remote(RemoteRequest request, TransferKind kind);

// Sends an upload: the request's body is taken from `body` as it goes out
// (with Content-Length when `body` declares one, else chunked), never held
// whole; the caller sets its Content-Type (PublicationUploadBody::
// content_type) and any other field on the request first. Limits (remote_limits()): `connect` to connect; then no total
// limit while the body goes, only the stall limit (the board must take at
// least stall_min_bytes within each stall_window); then `media_head` for
// the answer's head, counted from the last byte sent. When `body` throws
// server::BodyReadError the connection is reset, so the board sees the
// upload break off rather than end, and that error is thrown on. Throws
// RemoteTransportError for the transport's own failures. Read the answer's
// body with read_remote_body (its deadline is set from the head's arrival
// by `media_head`).
boost::asio::awaitable<RemoteAnswer> send_remote_upload(RemoteRequest request, server::BodySource& body);

// The whole body of a Json answer, within the same total limit. Throws
// RemoteTransportError, or RemoteBodyTooLarge past `limit` bytes.
class RemoteBodyTooLarge : public std::runtime_error {
 public:
  RemoteBodyTooLarge() : std::runtime_error("remote body too large") {}
};
boost::asio::awaitable<std::string> read_remote_body(RemoteAnswer& answer, std::uint64_t limit);

// A Media answer's body as pieces: no total limit, only the stall limit
// (fewer than stall_min_bytes within stall_window ends it with an error),
// and ended with an error past `cap` bytes.
server::ChunkSource remote_media_pieces(RemoteAnswer answer, std::uint64_t cap);

// Tab and visible ASCII only: what a Location, an ETag or a forwarded Range
// may hold for the program to follow or keep it.
bool plain_header_text(std::string_view text);

// Where a redirect answer leads: its Location resolved against `current`.
// Throws server::AppError 503 "Remote redirect omitted Location" (none, or
// bytes beyond tab and visible ASCII) or "Remote redirect was invalid" (it
// does not parse, or leads to a scheme other than http and https: refused
// before any address check or request).
url::Url redirect_target(const RemoteAnswer& answer, const url::Url& current);

}  // namespace quillmarsh::online
