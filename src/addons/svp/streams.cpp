/*
 * Carries out plays, stops and file fetches against the SVP sidecar. Play and stop first take a
 * generation from the transition registry and post it as `transition_id`. A play compares that
 * generation with the current one after each wait, so a play or stop accepted in the meantime
 * makes it give up. Fetching a stream file takes no part in this order: it needs a running
 * sidecar, sends that sidecar's token and holds the complete body in memory before it returns.
 */
#include "addons/svp/streams.h"

#include "addons/svp/start.h"
#include "server/app_error.h"
#include "server/upstream.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::addons::svp {

using nlohmann::json;
using server::AppError;

namespace {

constexpr std::string_view SUPERSEDED = "SVP start was superseded";
// A segment is a few seconds of video; a longer answer is no file of a stream.
constexpr std::size_t STREAM_FILE_LIMIT = 256 * 1024 * 1024;

// Both inner lists are pairs that begin with a string, so nlohmann::json builds an object from
// them, not an array.
json stop_answer(std::string message) { return {{"message", std::move(message)}, {"success", true}}; }

SidecarCallLimits call_limits(const SvpStreamContext& context, std::chrono::milliseconds whole) {
  return {.connect_timeout = context.connect_timeout, .whole = whole};
}

}  // namespace

void fill_play_parameters(json& body, const json& section) {
  if (!body.is_object() || !section.is_object()) return;
  // Takes the first source that has the key: with body {"preset": null} and section {"preset":
  // "a", "target_fps": 60}, only target_fps is copied, since contains() is also true for a null
  // member.
  for (const auto name : PLAY_PARAMETERS) {
    const std::string key(name);
    if (body.contains(key)) continue;
    const auto stored = section.find(key);
    if (stored != section.end()) body[key] = *stored;
  }
}

// The by-value parameters live in the coroutine frame and so survive each suspension; the
// references inside `context` do not extend any lifetime.
boost::asio::awaitable<json> play_svp_stream(SvpStreamContext context, json body,
                                             std::optional<std::uint64_t> transition_id, std::string session_key) {
  // Ownership is not required here: a play from any session may take over, and its session then
  // becomes the one that may stop.
  const auto generation = context.transitions.begin_svp_transition(transition_id, session_key, false);
  if (!generation) throw AppError::service_unavailable(std::string(SUPERSEDED));
  body["transition_id"] = *generation;

  // A generation is taken before this wait, so a click that comes while the add-on starts is
  // ordered after this one.
  if (!context.addons.status(SVP_ADDON_ID).is(manager::AddonStatus::Kind::Running)) {
    const auto started = co_await start_or_join(context.addons, std::string(SVP_ADDON_ID), context.limits.join_start);
    if (!started) throw AppError::service_unavailable(*started.error);
  }
  // Starting the add-on can take many seconds. Without this check a play overtaken in that time
  // would still be posted to the sidecar.
  if (context.transitions.generation() != *generation) throw AppError::service_unavailable(std::string(SUPERSEDED));

  // Read after the wait, so settings changed while the add-on was starting still count.
  fill_play_parameters(body, context.settings.section("svp"));
  auto answer = co_await post_addon_json(context.addons, std::string(SVP_ADDON_ID), "/svp/play", std::move(body),
                                         std::string(SVP_ADDON_ID), call_limits(context, context.limits.play));
  // A newer transition owns the sidecar now; whatever this play started is
  // that one's to stop or replace.
  if (context.transitions.generation() != *generation) throw AppError::service_unavailable(std::string(SUPERSEDED));
  co_return answer;
}

boost::asio::awaitable<json> stop_svp_streams(SvpStreamContext context, std::optional<std::uint64_t> transition_id,
                                              std::string session_key) {
  // An accepted stop raises the generation even when nothing is sent afterwards. A play still
  // waiting for the add-on to start then fails its generation check, so the stop also cancels a
  // start in progress.
  const auto generation = context.transitions.begin_svp_transition(transition_id, session_key, true);
  if (!generation) co_return stop_answer("A newer SVP transition already completed this cleanup");
  if (!context.addons.status(SVP_ADDON_ID).is(manager::AddonStatus::Kind::Running))
    co_return stop_answer("SVP addon is not running; nothing to stop");

  json body = json::object();
  body["transition_id"] = *generation;
  std::optional<std::string> superseded;
  try {
    co_return co_await post_addon_json(context.addons, std::string(SVP_ADDON_ID), "/svp/stop", std::move(body),
                                       std::nullopt, call_limits(context, context.limits.stop));
  } catch (const AppError& e) {
    // The sidecar saw a newer transition first: the cleanup is that one's.
    if (e.kind() != AppError::Kind::Upstream || e.message().find("supersede") == std::string::npos) throw;
    // Copied because the exception object ends with the handler, while the answer is built after
    // it.
    superseded = e.message();
  }
  co_return stop_answer(std::move(*superseded));
}

bool is_stream_name(std::string_view name) {
  // The two dot names consist of allowed characters, so the loop would accept them, yet in a URL
  // path they mean a directory step. "a..b" is accepted.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string relayed_content_type(const std::optional<std::string>& sidecar_type) {
  if (!sidecar_type) return "application/octet-stream";
  // CR and LF are below 0x20, so a type that holds one is replaced and cannot break the header
  // line it is sent in. An empty text passes the loop and is returned as it is.
  for (const unsigned char c : *sidecar_type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "application/octet-stream";
  return *sidecar_type;
}

// Both names go into the URL without escaping, so they must have passed is_stream_name before the
// call. `addons` is held by reference and must outlive the coroutine.
boost::asio::awaitable<SvpStreamFile> fetch_svp_stream_file(manager::AddonManager& addons, std::string stream_id,
                                                            std::string filename, SidecarCallLimits limits) {
  const auto endpoint = manager::running_sidecar_endpoint(addons, SVP_ADDON_ID);
  if (!endpoint) throw AppError::service_unavailable(fmt::format("Addon '{}' is not running", SVP_ADDON_ID));

  const std::vector<std::pair<std::string, std::string>> fields{
      {std::string(manager::SIDECAR_TOKEN_HEADER), endpoint->token}};
  auto request = server::make_upstream_request(
      "GET", fmt::format("{}/svp/stream/{}/{}", endpoint->base_url, stream_id, filename), fields);
  // Taken just before the fetch so that a failure can be told apart as a timeout by the time it
  // used.
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await server::upstream_fetch(
      std::move(request), server::UpstreamFetchLimits{.connect_timeout = limits.connect_timeout,
                                                      .whole_timeout = limits.whole,
                                                      .body_limit = STREAM_FILE_LIMIT});
  if (!result.ok()) {
    // Elapsed time is checked first: a failure at or after the whole limit is reported as "no
    // answer", whatever text the client gave and even if the head had arrived.
    if (std::chrono::steady_clock::now() - started >= limits.whole)
      throw AppError::service_unavailable(
          fmt::format("Failed to reach addon '{}': {}", SVP_ADDON_ID, no_answer_within(limits.whole)));
    // Without a head the sidecar counts as not reached. With one, the failure came while reading
    // the body, which is the internal error below.
    if (result.failure == server::UpstreamFetchResult::Failure::Request || !result.head)
      throw AppError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", SVP_ADDON_ID, result.error));
    throw AppError::internal(fmt::format("Failed to read response from addon '{}': {}", SVP_ADDON_ID, result.error));
  }

  SvpStreamFile file;
  file.status = result.head->result_int();
  // Keeps the status to three digits: 42 becomes 500, while 404 or 999 passes through as sent.
  if (file.status < 100 || file.status > 999) file.status = 500;
  std::optional<std::string> type;
  if (const auto found = result.head->find(server::http::field::content_type); found != result.head->end())
    type = std::string(found->value());
  file.content_type = relayed_content_type(type);
  file.body = std::move(result.body);
  co_return file;
}

}  // namespace quillmarsh::addons::svp

#pragma GCC diagnostic pop
