// The download client of one LADA installation, over the program's one
// upstream client (server/upstream.h): TLS verified against the system trust
// store (SSL_CERT_FILE and SSL_CERT_DIR honoured), a 30 s connect limit, at
// most 1800 s per request, redirects followed (at most 10), no User-Agent of
// its own. Every wait (the answer's head, each piece of the body) is raced
// against a 500 ms tick that reads the cancel flag, so a cancel ends a
// silent transfer within about half a second.
#pragma once

#include "addons/lada/release.h"
#include "addons/lada_install/manifest.h"
#include "addons/lada_install/types.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::addons::lada_install {

struct DownloadClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(1800);
  unsigned max_redirects = 10;
  // How often a wait looks at the cancel flag.
  std::chrono::milliseconds tick = std::chrono::milliseconds(500);
};

class LadaDownloadClient;

// "Failed to create LADA download client: <client error>" when the TLS
// settings cannot be made.
Result<std::shared_ptr<LadaDownloadClient>> make_download_client(DownloadClientOptions options = {});

// An answer whose head arrived (redirects already followed); its body is read
// with read_body.
class LadaResponse;

// The answer's final address (after redirects), its status, and the body
// length it declared (nothing without Content-Length).
const std::string& response_final_url(const LadaResponse& response);
unsigned response_status(const LadaResponse& response);
std::optional<std::uint64_t> response_declared_length(const LadaResponse& response);

// GET `url`: the answer's head, or "LADA installation was cancelled" (the
// flag seen on a tick; the request is abandoned), "Failed to download
// <label>: <client error>" (transport, TLS, redirect limit, time limits, or
// a 400-599 status with the client's status text). A redirect to an address
// that is not https:// is not followed (nothing goes out in the clear): that
// address becomes the answer's final one, for the caller to refuse, and the
// redirect's own answer is the one returned.
boost::asio::awaitable<Result<std::shared_ptr<LadaResponse>>> send_cancellable(
    std::shared_ptr<LadaDownloadClient> client, std::string url, std::string label,
    std::shared_ptr<const std::atomic<bool>> cancel);

// One read of the body into `buffer` (at most its size), waiting at most one
// tick. A piece larger than the buffer is handed out over several reads;
// bytes on their way when a wait ends are not lost.
struct BodyRead {
  std::size_t bytes = 0;    // bytes put into the buffer
  bool end = false;         // the body ended (bytes is 0)
  bool timed_out = false;   // nothing arrived within the tick (bytes is 0)
  std::optional<std::string> error;  // the client's text
};
boost::asio::awaitable<BodyRead> read_body(LadaResponse& response, std::span<char> buffer);

// The manifest from its source: ruling out a build without a trusted release
// first (NO_TRUSTED_RELEASE_TEXT, nothing read or sent), then the local file
// or the pinned address (2 MiB bound before and while reading), then
// trust_release_manifest.
struct LoadedManifest {
  LadaReleaseManifest manifest;
  LadaManifestSource source;
};
boost::asio::awaitable<Result<LoadedManifest>> load_release_manifest(std::shared_ptr<LadaDownloadClient> client,
                                                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                                                     lada::LadaTrustedRelease release);

}  // namespace quillmarsh::addons::lada_install
