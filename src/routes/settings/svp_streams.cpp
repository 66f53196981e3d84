// The player's smooth-motion routes: start an interpolated stream of a
// video, stop it, and relay the stream's files from the SVP sidecar. The
// ordering of starts and stops and the sidecar calls are the add-on layer's
// (addons/svp/streams.h); here the page's input is read and the video is
// admitted.
#include "routes/settings/handlers.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"

#include "addons/svp/streams.h"
#include "app/state.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"


#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;
namespace http = server::http;
namespace fs = std::filesystem;
namespace svp = addons::svp;
using server::middleware::access_control::AccessScope;

namespace {

addons::manager::AddonManager& addons_of(const app::AppState& state) {
  if (!state.addon_manager) throw AppError::service_unavailable("Addon 'svp' is not running");
  return *state.addon_manager;
}

svp::SvpStreamContext stream_context(app::AppState& state) {
  return svp::SvpStreamContext{.addons = addons_of(state),
                               .transitions = *state.svp_transitions,
                               .settings = *state.settings,
                               .limits = state.svp_limits,
                               .connect_timeout = state.outbound_client.connect_timeout};
}

bool is_direct_file(const app::AppState& state, const fs::path& canonical) {
  std::shared_lock lock(state.direct_files.mutex);
  for (const auto& [token, path] : state.direct_files.files) {
    std::error_code error;
    if (path == canonical || fs::canonical(path, error) == canonical) return true;
  }
  return false;
}

// Videos outside the libraries that the player may still interpolate, while
// family mode is unlocked: the file this computer's user opened directly
// (the desktop's dialog or command line), and a finished web video for the
// callers that may fetch web videos (this computer, and devices trusted with
// its settings).
std::optional<fs::path> admitted_outside_libraries(const app::AppState& state, const visibility::Viewer& viewer,
                                                   const std::string& file_path) {
  if (viewer.family_mode_locked) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(file_path, error);
  if (error) return std::nullopt;
  if (viewer.scope == AccessScope::Localhost && is_direct_file(state, canonical)) return canonical;
  const bool fetches_web_videos =
      viewer.scope == AccessScope::Localhost ||
      (viewer.scope == AccessScope::LocalNetwork && state.settings &&
       server::middleware::access_control::settings_allowed_over_lan(*state.settings));
  if (fetches_web_videos && state.web_video_downloads && state.web_video_downloads->is_ready_file(canonical))
    return canonical;
  return std::nullopt;
}

// The shared admission; a video outside the libraries that the player may
// still interpolate is admitted in place of any refusal.
fs::path admit_video(const app::AppState& state, const visibility::Viewer& viewer, const std::string& file_path) {
  try {
    return admit_watched_video(state, file_path, viewer);
  } catch (const AppError&) {
    if (auto admitted = admitted_outside_libraries(state, viewer, file_path)) return *admitted;
    throw;
  }
}

}  // namespace

boost::asio::awaitable<server::Response> svp_play(server::RequestContext& context) {
  json body = server::json_body_value(context);
  const auto session = svp::read_client_session_id(body);
  if (!body.is_object()) throw AppError::bad_request("SVP play request must be an object");
  const auto transition_id = svp::read_client_transition_id(body);
  body.erase("client_transition_id");
  body.erase("client_session_id");

  const auto file_path = body.find("file_path");
  if (file_path == body.end() || !file_path->is_string()) throw AppError::bad_request("file_path is required");
  const auto viewer = visibility::viewer_of(context);
  auto& state = *context.state;
  auto admit = [&state, viewer, path = file_path->get<std::string>()] { return admit_video(state, viewer, path); };
  // A refused video begins no transition.
  const fs::path canonical = co_await server::run_blocking(*state.blocking_pool, admit);
  body["file_path"] = canonical.string();

  auto answer =
      co_await svp::play_svp_stream(stream_context(state), std::move(body), transition_id, session.value_or(""));
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> svp_stop(server::RequestContext& context) {
  // The body is optional: only a request that declares one has it.
  std::optional<json> body;
  if (context.request.header(http::field::content_type)) body = server::json_body_value(context);
  const auto session = body ? svp::read_client_session_id(*body) : std::nullopt;
  const auto transition_id = body ? svp::read_client_transition_id(*body) : std::nullopt;
  auto answer = co_await svp::stop_svp_streams(stream_context(*context.state), transition_id, session.value_or(""));
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> svp_stream_file(server::RequestContext& context) {
  auto stream_id = server::path_param<std::string>(context, "stream_id");
  auto filename = server::path_param<std::string>(context, "filename");
  // Only names the sidecar itself gives out reach it: nothing that could
  // climb out of a stream's folder or add a query.
  if (!svp::is_stream_name(stream_id) || !svp::is_stream_name(filename)) throw AppError::not_found("File not found");
  auto& state = *context.state;
  auto file = co_await svp::fetch_svp_stream_file(
      addons_of(state), std::move(stream_id), std::move(filename),
      {.connect_timeout = state.outbound_client.connect_timeout, .whole = state.svp_limits.stream_file});
  // The whole file with the sidecar's status: a Range is not served. Cast
  // receivers on other origins load these files too.
  auto response =
      server::Response::text(static_cast<http::status>(file.status), std::move(file.body), file.content_type);
  response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
  response.set_header(http::field::access_control_allow_origin, "*");
  co_return response;
}

}  // namespace quillmarsh::routes::settings
