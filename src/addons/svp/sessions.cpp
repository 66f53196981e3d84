/*
 * Passes one request of the page on to the svp sidecar and turns the sidecar's reply into the
 * program's own response. Per-session paths are first checked against a fixed set of shapes and
 * rebuilt under the sessions path; the result is what a request carries as its sidecar path. The
 * proxy coroutine then makes sure the sidecar runs, looks up its address and token, sends the
 * request and relays status, content type and body. Failures on the way leave as AppError
 * exceptions whose kind depends on how far the exchange got.
 */
#include "addons/svp/sessions.h"

#include "addons/svp/start.h"
#include "server/app_error.h"
#include "server/upstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmarsh::addons::svp {

namespace {

namespace http = server::http;
using server::AppError;

// The empty test has to be explicit, since all_of is true for an empty range. The allowed
// characters include no slash, percent sign or question mark, so an accepted segment can go into a
// URL path without escaping.
bool plain_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Keeps empty pieces so that the caller can reject them: "a//b" gives "a", "" and "b", and an
// empty text gives one empty segment. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = text.find('/');
    segments.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    text.remove_prefix(slash + 1);
  }
}

// The first segment is the session's own name and is not checked here. With four segments only the
// word "segments" is fixed; the last two are free within the plain character set.
bool session_shape(const std::vector<std::string_view>& s) {
  switch (s.size()) {
    case 1:
      return true;
    case 2:
      return s[1] == "events" || s[1] == "pause" || s[1] == "resume" || s[1] == "seek" || s[1] == "segments";
    case 3:
      return s[1] == "segments" && s[2] == "init";
    case 4:
      return s[1] == "segments";
    default:
      return false;
  }
}

// Whole seconds are shown as such: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace

std::optional<std::string> session_sidecar_path(std::string_view remainder) {
  const auto segments = split_segments(remainder);
  // The characters are checked before the shape. "abc/segments/2/x.mp4" passes both and gives
  // "/svp/sessions/abc/segments/2/x.mp4"; "abc/../events" fails on its second segment.
  if (!std::all_of(segments.begin(), segments.end(), plain_segment) || !session_shape(segments)) return std::nullopt;
  std::string path(SESSIONS_PATH);
  for (const auto segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

std::string relayed_content_type(std::optional<std::string_view> value) {
  if (!value) return "application/octet-stream";
  // A carriage return or line feed fails this test, so the relayed value cannot break the header
  // line. An empty value passes and stays empty.
  const bool printable = std::all_of(value->begin(), value->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  return printable ? std::string(*value) : std::string("application/octet-stream");
}

// The request and limits are taken by value, so they live in the coroutine across its suspensions;
// the manager is a reference and must outlive the call.
boost::asio::awaitable<server::Response> proxy_svp_request(manager::AddonManager& addons, SessionRequest request,
                                                          SessionLimits limits) {
  if (const auto started = co_await start_or_join(addons, std::string(SVP_ID)); !started)
    throw AppError::service_unavailable(*started.error);
  // Looked up separately because a successful start does not hand over the address, and the add-on
  // may have left the running state since.
  const auto endpoint = manager::running_sidecar_endpoint(addons, SVP_ID);
  if (!endpoint) throw AppError::service_unavailable("SVP addon is not running");

  // The sidecar path brings its own leading slash, so trailing ones are dropped here to avoid a
  // double slash.
  std::string url = endpoint->base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += request.sidecar_path;
  if (request.query) url += "?" + *request.query;

  std::vector<std::pair<std::string, std::string>> fields{
      {std::string(manager::SIDECAR_TOKEN_HEADER), endpoint->token}};
  // Must come before the body is moved into the upstream request below.
  if (!request.body.empty()) fields.emplace_back("Content-Type", "application/json");
  auto upstream = server::make_upstream_request(request.method, url, fields, std::move(request.body));
  if (upstream.invalid) throw AppError::bad_request(fmt::format("Invalid request method: {}", *upstream.invalid));

  // Taken after the start, so time spent waiting for the sidecar to come up does not count against
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + limits.whole;
  auto result = co_await server::upstream_fetch(
      std::move(upstream), server::UpstreamFetchLimits{.connect_timeout = limits.connect_timeout,
                                                       .whole_timeout = limits.whole,
                                                       .body_limit = limits.answer_limit});
  if (!result.ok()) {
    // The limit closed the connection: the sidecar is as good as gone.
    if (std::chrono::steady_clock::now() >= deadline)
      throw AppError::service_unavailable(
          fmt::format("Failed to reach SVP addon: no answer within {}", describe_limit(limits.whole)));
    // Without a response head the sidecar counts as unreachable, a 503. Once a head has arrived,
    // the failure lies in reading the body and becomes a 500.
    if (result.failure == server::UpstreamFetchResult::Failure::Request || !result.head)
      throw AppError::service_unavailable(fmt::format("Failed to reach SVP addon: {}", result.error));
    throw AppError::internal(fmt::format("Failed to read SVP response: {}", result.error));
  }

  const unsigned code = result.head->result_int();
  // A code outside 100 to 999 is replaced by 500: 206 stays 206, 99 becomes 500.
  const auto status = static_cast<http::status>(code >= 100 && code <= 999 ? code : 500);
  // The view points into the response head, which stays in place when the body is moved out below.
  std::optional<std::string_view> type;
  if (const auto found = result.head->find(http::field::content_type); found != result.head->end())
    type = std::string_view(found->value().data(), found->value().size());
  auto response = server::Response::text(status, std::move(result.body), relayed_content_type(type));
  response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
  co_return response;
}

}  // namespace quillmarsh::addons::svp
