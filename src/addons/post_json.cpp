/*
 * Sends one JSON POST to a running add-on's sidecar and turns the outcome into either the parsed
 * answer or a server::AppError. post_addon_json looks up the endpoint, fetches, sorts failures by
 * how far the exchange got, parses the body and only then looks at the status. The helpers above
 * it supply the refusal text, the time-limit text and the rewritten stream address.
 */
#include "addons/post_json.h"

#include "server/app_error.h"
#include "server/upstream.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace quillmarsh::addons {

using nlohmann::json;
using server::AppError;

namespace {

// A sidecar's JSON answer is small; a longer one is no answer of its.
constexpr std::size_t JSON_ANSWER_LIMIT = 4 * 1024 * 1024;

std::string refusal_text(const json& answer) {
  if (!answer.is_object()) return "Unknown sidecar error";
  const auto detail = answer.find("detail");
  if (detail == answer.end()) return "Unknown sidecar error";
  if (detail->is_string()) return detail->get<std::string>();
  // A null detail counts as present, so it goes out as the text "null" and not as the unknown
  // error.
  return detail->dump();
}

}  // namespace

std::string no_answer_within(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return fmt::format("no answer within {} s", count / 1000);
  return fmt::format("no answer within {:g} s", static_cast<double>(count) / 1000.0);
}

void rewrite_stream_url(json& answer, std::string_view stream_route) {
  if (!answer.is_object()) return;
  const auto member = answer.find("stream_url");
  if (member == answer.end() || !member->is_string()) return;
  std::string_view rest = member->get_ref<const std::string&>();
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // With route "r", "/stream/abc/index.m3u8" has three segments and becomes
  // "/api/settings/r/stream/abc/index.m3u8", while "abc/index.m3u8" has two and stays. The
  // segments are views into the member's own string, so the new text must be complete before the
  // assignment replaces it.
  if (segments.size() <= 2) return;
  *member = fmt::format("/api/settings/{}/stream/{}/{}", stream_route, segments[segments.size() - 2], segments.back());
}

boost::asio::awaitable<json> post_addon_json(manager::AddonManager& addons, std::string addon_id, std::string path,
                                             json body, std::optional<std::string> stream_route,
                                             SidecarCallLimits limits) {
  const auto endpoint = manager::running_sidecar_endpoint(addons, addon_id);
  if (!endpoint)
    throw AppError::service_unavailable(
        fmt::format("Addon '{}' is not running. Install and start it first.", addon_id));

  const std::vector<std::pair<std::string, std::string>> fields{
      {std::string(manager::SIDECAR_TOKEN_HEADER), endpoint->token}, {"Content-Type", "application/json"}};
  auto request = server::make_upstream_request("POST", endpoint->base_url + path, fields, body.dump());
  const auto started = std::chrono::steady_clock::now();
  const auto result = co_await server::upstream_fetch(
      std::move(request), server::UpstreamFetchLimits{.connect_timeout = limits.connect_timeout,
                                                      .whole_timeout = limits.whole,
                                                      .body_limit = JSON_ANSWER_LIMIT});
  if (!result.ok()) {
    // Elapsed time is tested first, so a call that used up its limit gets the time-limit text
    // whether it failed while connecting or halfway through the body.
    if (std::chrono::steady_clock::now() - started >= limits.whole)
      throw AppError::service_unavailable(
          fmt::format("Failed to reach addon '{}': {}", addon_id, no_answer_within(limits.whole)));
    if (result.failure == server::UpstreamFetchResult::Failure::Request || !result.head)
      throw AppError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", addon_id, result.error));
    // A response head had arrived and the rest failed, hence an invalid response and not an
    // unreachable add-on.
    throw AppError::internal(fmt::format("Invalid response from addon '{}': {}", addon_id, result.error));
  }

  json answer;
  // Parsing comes before the status test, so a 500 with an HTML body is reported as an invalid
  // response, not as the sidecar's refusal.
  try {
    answer = json::parse(result.body);
  } catch (const json::exception& e) {
    throw AppError::internal(fmt::format("Invalid response from addon '{}': {}", addon_id, e.what()));
  }
  const unsigned status = result.head->result_int();
  if (status < 200 || status > 299) throw AppError::upstream(static_cast<std::uint16_t>(status), refusal_text(answer));
  if (stream_route) rewrite_stream_url(answer, *stream_route);
  co_return answer;
}

}  // namespace quillmarsh::addons
