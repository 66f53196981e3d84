// Subtitles made while a video plays: the one operation that starts a
// generation in the Whisper add-on's sidecar, and the routes through which
// the page starts and stops generations, reads the growing WebVTT file and
// follows a generation's events. The generations live in the sidecar; the
// program keeps nothing of them.
#include "routes/settings/whisper.h"

#include "routes/settings/handlers.h"
#include "routes/settings/watched_path.h"
#include "routes/addons/maintenance.h"

#include "addons/manager.h"
#include "addons/post_json.h"
#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/upstream.h"
#include "util/uuid.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::routes::settings {

QUILLMARSH_RECORD(WhisperGenerateRequest, REQUIRED(file_path), OPTIONAL(start_position), OPTIONAL(image_id),
                  OPTIONAL(language), OPTIONAL(task));

using nlohmann::json;
using server::AppError;
namespace http = server::http;
namespace fs = std::filesystem;
namespace manager = quillmarsh::addons::manager;

namespace {

// A generate answer is a small object; a longer one is no answer of the
// sidecar's.
constexpr std::size_t JSON_ANSWER_LIMIT = 4 * 1024 * 1024;
// A subtitle file of a feature-length video is a few hundred KiB.
constexpr std::size_t VTT_LIMIT = 64 * 1024 * 1024;
// What of a refused event stream's answer goes into the error text.
constexpr std::size_t REFUSAL_TEXT_LIMIT = 64 * 1024;

manager::AddonManager* addons_of(const app::AppState& state) { return state.addon_manager.get(); }

bool whisper_running(const app::AppState& state) {
  auto* addons = addons_of(state);
  return addons != nullptr && addons->status(WHISPER_ADDON_ID).is(manager::AddonStatus::Kind::Running);
}

void require_running(const app::AppState& state) {
  if (!whisper_running(state)) throw AppError::service_unavailable(std::string(WHISPER_NOT_RUNNING));
}

std::optional<manager::SidecarEndpoint> endpoint_of(const app::AppState& state) {
  auto* addons = addons_of(state);
  if (addons == nullptr) return std::nullopt;
  return manager::running_sidecar_endpoint(*addons, WHISPER_ADDON_ID);
}

quillmarsh::addons::SidecarCallLimits call_limits(const app::AppState& state) {
  return {.connect_timeout = state.outbound_client.connect_timeout, .whole = state.whisper_call_time_limit.load()};
}

// An empty path or one holding a NUL is a bad request before any check;
// then the shared admission, with the caller's scope.
fs::path admit_video(const app::AppState& state, const std::string& file_path,
                     const std::optional<visibility::Viewer>& viewer) {
  if (file_path.empty() || file_path.find('\0') != std::string::npos)
    throw AppError::bad_request("Invalid file path");
  return admit_watched_video(state, file_path, viewer);
}

json generate_body(const WhisperGenerateRequest& request, const fs::path& canonical, const std::string& stream_id,
                   json config) {
  json body = json::object();
  body["file_path"] = canonical.string();
  body["stream_id"] = stream_id;
  body["config"] = std::move(config);
  if (request.image_id) body["image_id"] = *request.image_id;
  if (request.language) body["language"] = *request.language;
  if (request.task) body["task"] = *request.task;
  if (request.start_position) {
    if (std::isfinite(*request.start_position))
      body["start_position"] = *request.start_position;
    else
      body["start_position"] = nullptr;
  }
  return body;
}

std::vector<std::pair<std::string, std::string>> sidecar_fields(const manager::SidecarEndpoint& endpoint) {
  return {{std::string(manager::SIDECAR_TOKEN_HEADER), endpoint.token}};
}

std::string refusal_detail(const json& answer) {
  if (answer.is_object()) {
    const auto detail = answer.find("detail");
    if (detail != answer.end() && detail->is_string()) return detail->get<std::string>();
  }
  return "Unknown whisper addon error";
}

// The sidecar's own words for the stream id as given; the id has passed
// is_whisper_stream_id, so it is safe in a path.
std::string stream_id_of(const server::RequestContext& context) {
  auto stream_id = server::path_param<std::string>(context, "stream_id");
  if (!is_whisper_stream_id(stream_id)) throw AppError::not_found("Stream not found");
  return stream_id;
}

}  // namespace

bool is_whisper_stream_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

boost::asio::awaitable<json> start_whisper_generation(std::shared_ptr<app::AppState> state,
                                                      WhisperGenerateRequest request,
                                                      std::optional<visibility::Viewer> viewer) {
  require_running(*state);
  // The sidecar gets the path the check admitted: a relative path or a link
  // swapped after the check would otherwise name another file for it.
  auto admit = [&state, &request, &viewer] { return admit_video(*state, request.file_path, viewer); };
  const fs::path canonical = co_await server::run_blocking(*state->blocking_pool, admit);

  const std::string stream_id = util::make_uuid_v4();
  json config = state->settings ? state->settings->section("whisper") : json::object();
  const json body = generate_body(request, canonical, stream_id, std::move(config));

  const auto endpoint = endpoint_of(*state);
  if (!endpoint) throw AppError::service_unavailable(std::string(WHISPER_NOT_RUNNING));
  auto fields = sidecar_fields(*endpoint);
  fields.emplace_back("Content-Type", "application/json");
  auto upstream = server::make_upstream_request("POST", endpoint->base_url + "/whisper/generate", fields, body.dump());
  const auto limits = call_limits(*state);
  const auto started = std::chrono::steady_clock::now();
  const auto result = co_await server::upstream_fetch(
      std::move(upstream), server::UpstreamFetchLimits{.connect_timeout = limits.connect_timeout,
                                                       .whole_timeout = limits.whole,
                                                       .body_limit = JSON_ANSWER_LIMIT});
  if (!result.ok()) {
    if (std::chrono::steady_clock::now() - started >= limits.whole)
      throw AppError::service_unavailable(
          fmt::format("Failed to reach whisper addon: {}", quillmarsh::addons::no_answer_within(limits.whole)));
    if (result.failure == server::UpstreamFetchResult::Failure::Request || !result.head)
      throw AppError::service_unavailable(fmt::format("Failed to reach whisper addon: {}", result.error));
    throw AppError::internal(fmt::format("Invalid response from whisper addon: {}", result.error));
  }

  json answer;
  try {
    answer = json::parse(result.body);
  } catch (const json::exception& e) {
    throw AppError::internal(fmt::format("Invalid response from whisper addon: {}", e.what()));
  }
  const unsigned status = result.head->result_int();
  if (status < 200 || status > 299) throw AppError::internal(refusal_detail(answer));
  if (answer.is_null()) answer = json::object();
  if (!answer.is_object())
    throw AppError::internal("Invalid response from whisper addon: expected a JSON object");
  answer["stream_id"] = stream_id;
  answer["vtt_url"] = fmt::format("/api/settings/whisper/vtt/{}/subtitles.vtt", stream_id);
  answer["events_url"] = fmt::format("/api/settings/whisper/events/{}", stream_id);
  co_return answer;
}

boost::asio::awaitable<server::Response> whisper_generate(server::RequestContext& context) {
  auto request = server::json_body<WhisperGenerateRequest>(context);
  auto answer = co_await start_whisper_generation(context.state, std::move(request), visibility::viewer_of(context));
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> whisper_stop(server::RequestContext& context) {
  auto& state = *context.state;
  require_running(state);
  auto answer = co_await quillmarsh::addons::post_addon_json(*addons_of(state), std::string(WHISPER_ADDON_ID), "/whisper/stop",
                                                 json::object(), std::nullopt, call_limits(state));
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> whisper_vtt(server::RequestContext& context) {
  const auto stream_id = stream_id_of(context);
  auto& state = *context.state;
  require_running(state);
  const auto endpoint = endpoint_of(state);
  if (!endpoint) throw AppError::service_unavailable("Whisper addon is not running");
  auto upstream = server::make_upstream_request(
      "GET", fmt::format("{}/whisper/vtt/{}/subtitles.vtt", endpoint->base_url, stream_id), sidecar_fields(*endpoint));
  const auto limits = call_limits(state);
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await server::upstream_fetch(
      std::move(upstream), server::UpstreamFetchLimits{.connect_timeout = limits.connect_timeout,
                                                       .whole_timeout = limits.whole,
                                                       .body_limit = VTT_LIMIT});
  if (!result.ok()) {
    if (result.failure == server::UpstreamFetchResult::Failure::Request || !result.head) {
      const auto reason = std::chrono::steady_clock::now() - started >= limits.whole
                              ? quillmarsh::addons::no_answer_within(limits.whole)
                              : result.error;
      throw AppError::service_unavailable(fmt::format("Failed to reach whisper addon: {}", reason));
    }
    throw AppError::internal(fmt::format("Failed to read VTT response from whisper addon: {}", result.error));
  }
  // The sidecar's own status and bytes, a refusal included: the page reads
  // its `detail` either way.
  unsigned status = result.head->result_int();
  if (status < 100 || status > 999) status = 500;
  const auto length = result.body.size();
  auto response =
      server::Response::text(static_cast<http::status>(status), std::move(result.body), "text/vtt; charset=utf-8");
  response.set_header(http::field::content_length, std::to_string(length));
  response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
  response.set_header(http::field::access_control_allow_origin, "*");
  co_return response;
}

namespace {

// The body of a refused event stream, as far as it can be read; a failed
// read counts as no text.
boost::asio::awaitable<std::string> refusal_text(std::shared_ptr<server::UpstreamExchange> exchange,
                                                 std::chrono::milliseconds limit) {
  std::string text;
  server::set_upstream_deadline(*exchange, std::chrono::steady_clock::now() + limit);
  try {
    while (auto piece = co_await server::next_upstream_piece(exchange)) {
      text += *piece;
      if (text.size() >= REFUSAL_TEXT_LIMIT) break;
    }
  } catch (const boost::system::system_error&) {
    co_return std::string();
  }
  co_return text;
}

}  // namespace

boost::asio::awaitable<server::Response> whisper_events(server::RequestContext& context) {
  const auto stream_id = stream_id_of(context);
  auto& state = *context.state;
  require_running(state);
  const auto endpoint = endpoint_of(state);
  if (!endpoint) throw AppError::service_unavailable("Whisper addon is not running");
  auto fields = sidecar_fields(*endpoint);
  fields.emplace_back("Accept", "text/event-stream");
  auto upstream = server::make_upstream_request(
      "GET", fmt::format("{}/whisper/events/{}", endpoint->base_url, stream_id), fields);
  const auto limits = call_limits(state);
  // The limit holds until the answer's head; a stream that began has none.
  auto attempt = co_await server::send_upstream(upstream, limits.connect_timeout, false, limits.whole);
  if (!attempt.exchange)
    throw AppError::service_unavailable(fmt::format("Failed to reach whisper addon SSE endpoint: {}", attempt.error));
  const unsigned status = server::upstream_head(*attempt.exchange).result_int();
  if (status < 200 || status > 299) {
    const auto text = co_await refusal_text(attempt.exchange, limits.whole);
    throw AppError::internal(fmt::format("Whisper addon SSE endpoint returned {}: {}", status, text));
  }
  server::Response response;
  response.status = http::status::ok;
  response.set_header(http::field::content_type, "text/event-stream");
  response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
  response.set_header(http::field::connection, "keep-alive");
  response.set_header(http::field::access_control_allow_origin, "*");
  // Each piece goes on as it arrives; a client that leaves drops the source
  // and with it the sidecar's connection.
  response.body = server::StreamBody{server::upstream_pieces_ahead(std::move(attempt.exchange))};
  co_return response;
}

namespace {

constexpr routes::addons::MaintenanceVariant WHISPER_INSTALL_RUN{
    "installed", "", true, false, routes::addons::MaintenanceVariant::Stop::WhenRunning, true,
    "Whisper addon installed successfully", "Failed to install whisper addon: {}"};

// Installed means both the environment and the marker are there; anything
// less is installed again.
bool whisper_installed(const app::AppState& state) {
  auto* addons = addons_of(state);
  if (addons == nullptr) return false;
  const auto folder = addons->data_dir() / "addons" / std::string(WHISPER_ADDON_ID);
  std::error_code error;
  return fs::is_directory(folder / "venv", error) && fs::exists(folder / "installed.json", error);
}

}  // namespace

boost::asio::awaitable<server::Response> whisper_install(server::RequestContext& context) {
  auto state = context.state;
  const bool installed = co_await server::run_blocking(*state->blocking_pool, [&] { return whisper_installed(*state); });
  if (installed)
    co_return server::Response::json({{"addon_id", WHISPER_ADDON_ID},
                                      {"message", "Whisper addon is already installed"},
                                      {"status", "installed"}});
  co_return co_await routes::addons::run_maintenance(state, std::string(WHISPER_ADDON_ID), WHISPER_INSTALL_RUN,
                                                     routes::addons::install_work);
}

}  // namespace quillmarsh::routes::settings

#pragma GCC diagnostic pop
