// The page's way to the svp sidecar's processing sessions. The program takes
// no part in the session protocol: it passes the page's requests on and the
// sidecar's answers back, and reaches nothing of the sidecar but that API.
#pragma once

#include "addons/manager.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::addons::svp {

inline constexpr std::string_view SVP_ID = "svp";
inline constexpr std::string_view SESSIONS_PATH = "/svp/sessions";
// The sidecar's own waits are shorter; past this it counts as gone.
inline constexpr std::chrono::milliseconds SESSION_REQUEST_LIMIT = std::chrono::seconds(30);
// A segment is a few seconds of video; the sidecar bounds what it holds.
inline constexpr std::size_t SESSION_ANSWER_LIMIT = 256 * 1024 * 1024;

// The sidecar path for a per-session remainder (as decoded from the page's
// URL): "/svp/sessions/" and the remainder's segments, when they form one of
// {session}, {session}/events, {session}/pause, {session}/resume,
// {session}/seek, {session}/segments, {session}/segments/init and
// {session}/segments/{generation}/{filename}, each made of A-Z a-z 0-9 . _ -
// and not "." or "..". Anything else: nothing.
std::optional<std::string> session_sidecar_path(std::string_view remainder);

// The Content-Type an answer passes on: the sidecar's when every byte is a
// tab or printable ASCII, else (or without one) "application/octet-stream".
std::string relayed_content_type(std::optional<std::string_view> value);

struct SessionRequest {
  std::string method;
  std::string sidecar_path;  // "/svp/sessions..."
  // The page's query text, sent after "?" when present (even empty).
  std::optional<std::string> query;
  std::string body;  // sent as application/json when not empty
};

struct SessionLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds whole = SESSION_REQUEST_LIMIT;
  std::size_t answer_limit = SESSION_ANSWER_LIMIT;
};

// Starts the sidecar when it is not running (joining a start under way),
// sends the request with the sidecar's secret and no header of the page's,
// and answers with the sidecar's status, its relayed Content-Type, its body
// and Cache-Control "no-cache, no-store, must-revalidate". Throws AppError:
// 503 with the start's own text; 503 "SVP addon is not running"; 400
// "Invalid request method: ..."; 503 "Failed to reach SVP addon: ..." (also
// "no answer within N s" past the limit); 500 "Failed to read SVP response:
// ...".
boost::asio::awaitable<server::Response> proxy_svp_request(manager::AddonManager& addons, SessionRequest request,
                                                          SessionLimits limits);

}  // namespace quillmarsh::addons::svp
