/*
 * Sends a video file to a receiver through the cast sidecar and serves the media the receiver then
 * asks for. play() admits the path, ends the previous cast, picks a road (SVP stream, direct file
 * or transcode), registers the result in state.cast_media and hands its URL to the sidecar;
 * serve_cast_media() later turns the id in that URL back into bytes. The running cast is recorded
 * in state.cast_session, which control, stop and the status stream work on. Whoever takes media
 * out of that session has to pass it to cleanup_cast_media(), or its URL and streams stay alive.
 */
#include "routes/cast/router.h"

#include "routes/settings/transcode.h"
#include "routes/settings/watched_path.h"
#include "routes/share/host_address.h"
#include "routes/visibility.h"

#include "addons/manager.h"
#include "app/state.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/static_files.h"
#include "server/upstream.h"
#include "services/cast/direct_play.h"
#include "services/cast/session.h"
#include "services/containment.h"
#include "services/file_tracker/presence.h"
#include "services/transcode/manager.h"
#include "util/encoding.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fcntl.h>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::routes::cast {

struct PlayRequest {
  std::string device_id;
  std::string file_path;
  std::optional<std::int64_t> directory_id;
  std::int64_t image_id = 0;
};
QUILLMARSH_RECORD(PlayRequest, REQUIRED(device_id), REQUIRED(file_path), OPTIONAL(directory_id), REQUIRED(image_id));

// The value may be left out of the body, since some actions need none; control() then forwards a
// JSON null.
struct ControlRequest {
  std::string action;
  nlohmann::json value;
};
QUILLMARSH_RECORD(ControlRequest, REQUIRED(action), DEFAULTED(value));

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using nlohmann::json;
using server::AppError;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = server::http;
namespace manager = addons::manager;
using services::cast::CastMediaEntry;
using services::cast::CastSessionMedia;

constexpr std::string_view CAST_ID = "cast";
constexpr std::string_view SVP_ID = "svp";
// JSON answers of both sidecars are capped at 1 MiB (1,048,576 bytes). The larger 64 MiB cap is
// for SVP playlists and segments, which serve_cast_media() holds whole in memory before passing
// them on.
constexpr std::size_t ANSWER_LIMIT = 1024 * 1024;
constexpr std::size_t SVP_FILE_LIMIT = 64 * 1024 * 1024;
constexpr std::string_view NOT_RUNNING = "Cast addon is not running";
constexpr std::string_view LIVE_STATUS_ERROR = "Failed to query live status from addon";

std::shared_ptr<spdlog::logger> cast_log() { return util::log::get("quillmarsh_lib::routes::cast"); }

// The first 8 characters of a media id or stream id: enough to follow a
// cast in the log, too little to fetch its media.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

// A state without an add-on manager counts as not running, so code that has passed this check may
// dereference state.addon_manager. The answer holds for this moment only: the add-on can stop
// before the next call, which is why callers still test the endpoint they get afterwards.
bool addon_running(app::AppState& state, std::string_view id) {
  return state.addon_manager && state.addon_manager->status(id).is(manager::AddonStatus::Kind::Running);
}

// One answer of a sidecar, read whole.
struct SidecarAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Failed to send or no answer in time: nothing; the client's text in `error`.
asio::awaitable<std::optional<SidecarAnswer>> ask_sidecar(app::AppState& state, const manager::SidecarEndpoint& endpoint,
                                                          std::string_view method, const std::string& path,
                                                          std::optional<json> body, std::chrono::milliseconds limit,
                                                          std::size_t body_limit, std::string& error) {
  // Every parameter taken by reference or view has to outlive the exchange. Callers meet this by
  // awaiting the call in the same expression that creates the temporaries; storing the awaitable
  // to run it later would leave them dangling.
  std::vector<std::pair<std::string, std::string>> fields{
      {std::string(manager::SIDECAR_TOKEN_HEADER), endpoint.token}};
  std::string payload;
  // No body and an empty body differ: std::nullopt sends neither payload nor Content-Type, while
  // json::object() sends "{}" marked as JSON.
  if (body) {
    fields.emplace_back("Content-Type", "application/json");
    payload = body->dump();
  }
  auto request = server::make_upstream_request(method, endpoint.base_url + path, fields, std::move(payload));
  const auto result = co_await server::upstream_fetch(
      std::move(request), server::UpstreamFetchLimits{.connect_timeout = state.outbound_client.connect_timeout,
                                                      .whole_timeout = limit,
                                                      .body_limit = body_limit});
  // Failure here means that no usable answer arrived. An answer with status 404 or 500 is still an
  // answer and goes back to the caller, who judges the status.
  if (!result.ok() || !result.head) {
    error = result.error.empty() ? std::string("no answer") : result.error;
    co_return std::nullopt;
  }
  SidecarAnswer answer{result.head->result_int(), {}, result.body};
  if (const auto type = result.head->find(http::field::content_type); type != result.head->end())
    answer.content_type = std::string(type->value());
  co_return answer;
}

// A JSON exchange with the cast sidecar: the answer's status and value.
struct CastAnswer {
  unsigned status = 0;
  json value;
  bool ok() const { return status >= 200 && status < 300; }
};

// Throws service unavailable when the add-on is stopped or doesn't answer, and an internal error
// when the body isn't JSON. A refusal with a JSON body is returned, not thrown, so that
// status_cycle() can report it as an event; callers that want it thrown use cast_sidecar_ok().
asio::awaitable<CastAnswer> cast_sidecar(app::AppState& state, std::string_view method, const std::string& path,
                                         std::optional<json> body, std::chrono::milliseconds limit) {
  const auto endpoint = state.addon_manager ? manager::running_sidecar_endpoint(*state.addon_manager, CAST_ID)
                                            : std::nullopt;
  if (!endpoint) throw AppError::service_unavailable(std::string(NOT_RUNNING));
  std::string error;
  auto answer = co_await ask_sidecar(state, *endpoint, method, path, std::move(body), limit, ANSWER_LIMIT, error);
  if (!answer) throw AppError::service_unavailable("Failed to reach cast addon: " + error);
  CastAnswer parsed{answer->status, {}};
  // The body is parsed whatever the status, because a refusal carries its reason in the JSON. An
  // empty body fails to parse too, so it ends as the internal error even when the status was 200.
  try {
    parsed.value = json::parse(answer->body);
  } catch (const json::exception& e) {
    throw AppError::internal(fmt::format("Invalid JSON from cast addon: {}", e.what()));
  }
  co_return parsed;
}

// A refusal of the sidecar as the route's own error.
void require_success(const CastAnswer& answer) {
  if (answer.ok()) return;
  // A number that can't be an HTTP status becomes 502, so 0 or 1000 turn into 502 while 404 stays
  // 404. The message at the end still names the number as received.
  const auto status = static_cast<std::uint16_t>(answer.status < 100 || answer.status > 999 ? 502 : answer.status);
  // The sidecar's own "detail" text is preferred, since it tells the user why the receiver
  // refused. It is used only when it is a string; a list or object there falls through to the
  // general message.
  if (answer.value.is_object()) {
    const auto detail = answer.value.find("detail");
    if (detail != answer.value.end() && detail->is_string())
      throw AppError::upstream(status, detail->get<std::string>());
  }
  throw AppError::upstream(status, fmt::format("Cast addon answered {}", answer.status));
}

// The usual way to call the sidecar: any status outside 200 to 299 is thrown as an upstream error,
// so the returned value comes from a successful answer.
asio::awaitable<json> cast_sidecar_ok(app::AppState& state, std::string_view method, const std::string& path,
                                      std::optional<json> body, std::chrono::milliseconds limit) {
  auto answer = co_await cast_sidecar(state, method, path, std::move(body), limit);
  require_success(answer);
  co_return std::move(answer.value);
}

// Best effort, for use during cleanup: a stopped add-on has no stream left to end, and a missing
// answer is logged rather than thrown. The request body is an empty object, so it names no stream.
asio::awaitable<void> stop_svp_cast_stream(app::AppState& state) {
  if (!addon_running(state, SVP_ID)) co_return;
  const auto endpoint = manager::running_sidecar_endpoint(*state.addon_manager, SVP_ID);
  if (!endpoint) co_return;
  std::string error;
  const auto answer =
      co_await ask_sidecar(state, *endpoint, "POST", "/svp/stop", json::object(), SVP_STOP_LIMIT, ANSWER_LIMIT, error);
  if (!answer) cast_log()->warn("[Cast] Failed to stop SVP cast stream: {}", error);
}

// Releases everything a cast's media holds: its media id first (the URL
// stops answering), then the streams that fed it. Never fails.
asio::awaitable<void> cleanup_cast_media(app::AppState& state, const CastSessionMedia& media) {
  // Releasing the URL before the streams end means a receiver that is still fetching gets a clean
  // 404 instead of a half-stopped stream.
  state.cast_media.release_url(media.media_url);
  // The stop runs on the blocking pool to keep the event loop free. The lambda holds its own
  // copies of the manager pointer and the stream id, so it doesn't lean on the media record.
  if (media.transcode_stream_id && state.transcode) {
    auto stop = [manager = state.transcode, id = *media.transcode_stream_id] { manager->stop_stream(id); };
    co_await server::run_blocking(*state.blocking_pool, stop);
  }
  if (media.svp_stream_id) co_await stop_svp_cast_stream(state);
}

// --- Devices and stop ---------------------------------------------------------

asio::awaitable<server::Response> list_devices(server::RequestContext& context) {
  auto& state = *context.state;
  // A stopped add-on is a normal state for this list, so the client gets an empty one with the
  // reason beside it. refresh_devices() asks for work that can't be done then, and so throws
  // instead.
  if (!addon_running(state, CAST_ID))
    co_return server::Response::json({{"addon_status", "not_running"}, {"devices", json::array()}});
  co_return server::Response::json(co_await cast_sidecar_ok(state, "GET", "/devices", std::nullopt, DEVICES_LIMIT));
}

asio::awaitable<server::Response> refresh_devices(server::RequestContext& context) {
  auto& state = *context.state;
  if (!addon_running(state, CAST_ID)) throw AppError::service_unavailable(std::string(NOT_RUNNING));
  co_return server::Response::json(
      co_await cast_sidecar_ok(state, "POST", "/devices/refresh", json::object(), DEVICES_LIMIT));
}

asio::awaitable<server::Response> stop_cast(server::RequestContext& context) {
  auto& state = *context.state;
  if (addon_running(state, CAST_ID)) {
    try {
      // The answer is dropped on purpose: whether the sidecar accepts, refuses or can't be
      // reached, the cleanup below has to run.
      co_await cast_sidecar(state, "POST", "/stop", json::object(), CONTROL_LIMIT);
    } catch (const AppError&) {
      // The receiver may be gone already; the program's side ends regardless.
    }
  }
  // Outside the add-on check, so a cast whose add-on has stopped still gives up its URL and
  // streams. take_media() leaves the session idle, so a second stop finds nothing to clean and
  // answers the same success.
  if (auto media = state.cast_session.take_media()) co_await cleanup_cast_media(state, *media);
  co_return server::Response::json({{"status", "idle"}, {"success", true}});
}

// --- Status stream ------------------------------------------------------------

// One poll cycle's event, after reconciling the session with the receiver.
asio::awaitable<json> status_cycle(app::AppState& state) {
  // The event is built from this copy, taken before the sidecar is asked. When reconcile() ends
  // the cast further down, this event still shows the session as it was at the start of the cycle.
  const auto session = state.cast_session.copy();
  json event = services::cast::session_json(session);
  // An idle session isn't polled, which spares the sidecar a request per period from each open
  // status stream.
  if (addon_running(state, CAST_ID) && session.status != "idle") {
    std::optional<CastAnswer> answer;
    try {
      answer = co_await cast_sidecar(state, "GET", "/status", std::nullopt, CONTROL_LIMIT);
    } catch (const AppError&) {
    }
    // No answer and a refusal are treated alike: the event carries an error text and the session
    // is left alone, so a short outage of the sidecar doesn't end a running cast.
    if (!answer || !answer->ok()) {
      event["live_status_error"] = LIVE_STATUS_ERROR;
    } else {
      event["live"] = answer->value;
      // reconcile() hands back the media when the receiver's report shows that the cast is over.
      // It has to be cleaned up here, or a transcode would go on for a receiver that has stopped
      // playing.
      if (auto ended = state.cast_session.reconcile(answer->value)) co_await cleanup_cast_media(state, *ended);
    }
  }
  // Asked again rather than reused, because the add-on may have stopped while the sidecar call was
  // awaited.
  event["addon_running"] = addon_running(state, CAST_ID);
  co_return event;
}

// Answers with an endless server-sent event stream. Each pull of the body starts a status cycle if
// none is under way, then returns either that cycle's event or a keep-alive comment, whichever
// comes first. What has to last between pulls lives in the shared Poll, which belongs to this one
// connection.
asio::awaitable<server::Response> cast_status(server::RequestContext& context) {
  using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  struct Poll {
    std::shared_ptr<app::AppState> state;
    std::optional<std::chrono::steady_clock::time_point> next;
    std::shared_ptr<EventChannel> events;
    // True from the start of a cycle until its event has been received, not merely until it is
    // computed. So at most one cycle runs per connection and at most one event waits in the
    // channel, which is why a capacity of 1 is enough.
    bool cycle_running = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto poll = std::make_shared<Poll>(Poll{context.state, std::nullopt, std::make_shared<EventChannel>(executor, 1)});
  server::ChunkSource next = [poll]() -> asio::awaitable<std::optional<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    if (!poll->cycle_running) {
      // The schedule is kept: a cycle that overran is followed at once by
      // the ones that fell due meanwhile.
      if (poll->next) {
        // For a period P and a first cycle at time 0, the next are due at P, 2P and 3P. If the
        // first event arrives at 2.5P, the waits for P and 2P return at once, and the one for 3P
        // waits again, provided those two cycles are quick.
        asio::steady_timer tick(executor);
        tick.expires_at(*poll->next);
        co_await tick.async_wait(asio::use_awaitable);
        *poll->next += STATUS_PERIOD;
      } else {
        // The first pull doesn't wait, so a client sees the present state as soon as it connects.
        poll->next = std::chrono::steady_clock::now() + STATUS_PERIOD;
      }
      poll->cycle_running = true;
      // The cycle runs on its own, so that a slow sidecar still leaves the
      // stream its keep-alive comments.
      asio::co_spawn(
          executor,
          [state = poll->state, events = poll->events]() -> asio::awaitable<void> {
            // A bare comment line stands in when the cycle throws. Something has to be sent in any
            // case: without it cycle_running would stay true, no further cycle would start and the
            // client would get nothing but keep-alives.
            std::string event = ":\n\n";
            try {
              event = "data: " + (co_await status_cycle(*state)).dump() + "\n\n";
            } catch (const std::exception& e) {
              cast_log()->warn("[Cast] Status cycle failed: {}", e.what());
            }
            // If the client has gone, the channel is still kept alive by this coroutine's own
            // shared pointer, and its free slot lets the send finish without a receiver.
            co_await events->async_send(boost::system::error_code{}, std::move(event), asio::use_awaitable);
          },
          asio::detached);
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer quiet(executor);
    quiet.expires_after(KEEP_ALIVE);
    // The operator cancels the loser. When the timer wins, the receive is withdrawn but the cycle
    // goes on, and its event waits in the channel for a later pull.
    auto first = co_await (poll->events->async_receive(asio::use_awaitable) || quiet.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      poll->cycle_running = false;
      co_return std::get<0>(std::move(first));
    }
    // The flag stays true here, so the next pull skips the schedule and goes back to waiting for
    // the same cycle.
    co_return std::string(":\n\n");
  };
  server::Response response;
  response.status = http::status::ok;
  response.set_header(http::field::content_type, "text/event-stream");
  response.set_header(http::field::cache_control, "no-cache");
  response.body = server::StreamBody{std::move(next)};
  co_return response;
}

// --- Play -----------------------------------------------------------------------

// What a road produced for the receiver.
struct CastTarget {
  // At most one of the two stream ids is set, naming what cleanup has to stop; a directly served
  // file has neither. The duration is what the road itself knows, and play() uses it when the
  // sidecar reports none.
  std::string media_url;
  std::string content_type;
  std::optional<std::string> transcode_stream_id;
  std::optional<std::string> svp_stream_id;
  std::optional<double> duration;
};

// For the two kinds of entry served from a stream. The file member stays unset, since
// serve_cast_media() finds the bytes through the stream id.
CastMediaEntry stream_entry(CastMediaEntry::Kind kind, const std::string& stream_id) {
  CastMediaEntry entry;
  entry.kind = kind;
  entry.stream_id = stream_id;
  return entry;
}

// The part of a target that cleanup needs, shared by the failed play and the recorded one. The
// duration isn't carried over; play() sets it once the sidecar has answered.
CastSessionMedia media_of(const CastTarget& target, std::int64_t image_id) {
  return CastSessionMedia{.image_id = image_id,
                          .media_url = target.media_url,
                          .transcode_stream_id = target.transcode_stream_id,
                          .svp_stream_id = target.svp_stream_id};
}

// 404 for a file gone from a folder that is there, 503 when the drive
// holding it is not mounted.
void throw_unless_present(const fs::path& path) {
  switch (services::file_tracker::classify_missing_path(path)) {
    case services::file_tracker::PathAvailability::Missing:
      throw AppError::not_found("File not found on disk");
    case services::file_tracker::PathAvailability::DriveOffline:
      throw AppError::service_unavailable("Drive is offline");
    case services::file_tracker::PathAvailability::Present:
      break;
  }
}

// The path as the request's scope may see it, in the order that tells a
// caller nothing of paths outside that scope: outside (403) before missing
// (404) or offline (503), then the links resolved.
fs::path admit_cast_path(const app::AppState& state, const std::string& path,
                         const std::optional<visibility::Viewer>& viewer) {
  try {
    return settings::validate_watched_path(state, path, viewer);
  } catch (const AppError& e) {
    // Only a BadRequest is looked at again, since it may merely mean that the file can't be found.
    // Other refusals, such as 403, pass unchanged. An empty path or one with a NUL byte can't name
    // a file, so asking the disk about it would mislead.
    if (e.kind() != AppError::Kind::BadRequest || path.empty() || path.find('\0') != std::string::npos) throw;
    // Turns the refusal into 404 or 503 where the disk explains it. If the path is present, this
    // returns and the first error is thrown on.
    throw_unless_present(fs::path(path));
    throw;
  }
}

// Tries to have the SVP sidecar produce the stream. An empty result isn't an error for the user:
// play() then goes on to direct play or a transcode, so the failures handled here are logged at
// most.
asio::awaitable<std::optional<CastTarget>> try_svp_stream(app::AppState& state, const fs::path& file,
                                                          const std::string& address, std::uint16_t port) {
  if (!addon_running(state, SVP_ID)) co_return std::nullopt;
  const json section = state.settings ? state.settings->section("svp") : json::object();
  // Only a JSON true turns this on. A missing key, the string "true" or the number 1 all count as
  // off.
  if (!section.is_object() || section.value("enabled", json(false)) != json(true)) co_return std::nullopt;
  const auto endpoint = manager::running_sidecar_endpoint(*state.addon_manager, SVP_ID);
  if (!endpoint) co_return std::nullopt;

  const auto fps = services::cast::svp_target_fps(section);
  // A higher frame rate is paid for with a smaller picture. A target of 24 or 30 gives 1080p at
  // 8M; 60, or no known target, gives 720p at 5M.
  const bool full_hd = fps && *fps <= 30;
  json body = {{"file_path", file.string()},
               {"start_position", 0.0},
               {"target_resolution", full_hd ? "1080p" : "720p"},
               {"target_bitrate", full_hd ? "8M" : "5M"}};
  // These settings are passed through as stored. A key the section lacks is left out of the
  // request rather than sent as null.
  for (const char* key : {"target_fps", "preset", "use_nvof", "shader", "artifact_masking", "frame_interpolation",
                          "custom_super", "custom_analyse", "custom_smooth"})
    if (section.contains(key)) body[key] = section[key];

  auto log = cast_log();
  std::string error;
  const auto answer =
      co_await ask_sidecar(state, *endpoint, "POST", "/svp/play", body, SVP_PLAY_LIMIT, ANSWER_LIMIT, error);
  if (!answer) {
    log->warn("[Cast] Failed to reach SVP addon for Chromecast cast: {}", error);
    co_return std::nullopt;
  }
  json value;
  // Parsing comes before the status check because the text of a refusal is read from the JSON
  // below.
  try {
    value = json::parse(answer->body);
  } catch (const json::exception& e) {
    log->warn("[Cast] Invalid SVP response for Chromecast cast: {}", e.what());
    co_return std::nullopt;
  }
  if (answer->status < 200 || answer->status >= 300) {
    const auto detail = value.is_object() ? value.find("detail") : value.end();
    log->warn("[Cast] SVP stream unavailable for Chromecast cast: {}",
              value.is_object() && detail != value.end() && detail->is_string() ? detail->get<std::string>()
                                                                                : std::string("Unknown SVP error"));
    co_return std::nullopt;
  }
  if (!value.is_object() || !value.contains("stream_url") || !value["stream_url"].is_string()) co_return std::nullopt;
  const auto stream_url = value["stream_url"].get<std::string>();
  // The sidecar's URL isn't given to the receiver. Its stream id and file name are taken out, and
  // the receiver gets a URL on this server whose media id leads back to that stream.
  const auto ref = services::cast::parse_svp_stream_url(stream_url);
  if (!ref) {
    log->warn("[Cast] Could not rewrite SVP stream URL for Chromecast cast: {}", stream_url);
    // The sidecar has already started the stream by now, and no media entry or session refers to
    // it yet, so it must be stopped here or nothing later would do it.
    co_await stop_svp_cast_stream(state);
    co_return std::nullopt;
  }
  const auto media_id = state.cast_media.add(stream_entry(CastMediaEntry::Kind::Svp, ref->stream_id));
  CastTarget target;
  target.media_url = services::cast::media_url(address, port, media_id, ref->filename);
  target.content_type = "application/x-mpegURL";
  target.svp_stream_id = ref->stream_id;
  if (value.contains("duration") && value["duration"].is_number()) target.duration = value["duration"].get<double>();
  log->info("[Cast] Using SVP HLS stream for Chromecast cast: {}",
            services::cast::media_url(address, port, short_id(media_id) + "…", ref->filename));
  co_return target;
}

asio::awaitable<CastTarget> transcode_target(app::AppState& state, const fs::path& file, const std::string& address,
                                             std::uint16_t port) {
  if (!state.transcode) throw AppError::internal("Failed to transcode for Chromecast: Transcoding is not available");
  // Always starts at the beginning and encodes afresh (remux off), as the file has just failed the
  // direct play probe.
  services::transcode::StartRequest request{.file_path = file,
                                            .quality = {.resolution = "720p", .bitrate = "5M", .remux = false},
                                            .start_position = 0.0,
                                            .force_cfr = true,
                                            .owner = "cast",
                                            .held = true};
  std::optional<services::transcode::TranscodeStart> started;
  std::string failure;
  try {
    started = co_await services::transcode::start_hls_transcode(state.transcode, *state.blocking_pool, request);
  } catch (const services::transcode::TranscodeError& e) {
    // Keeps the text for the error below, so that a failed start and an empty result are reported
    // through the same throw. Exceptions of other types pass straight through.
    failure = e.what();
  }
  if (!started) throw AppError::internal("Failed to transcode for Chromecast: " + failure);
  const auto media_id = state.cast_media.add(stream_entry(CastMediaEntry::Kind::Transcode, started->stream_id));
  cast_log()->info("[Cast] Casting transcode stream {}… as media {}…", short_id(started->stream_id),
                   short_id(media_id));
  CastTarget target;
  target.media_url = services::cast::media_url(address, port, media_id, "playlist.m3u8");
  target.content_type = "application/x-mpegURL";
  target.transcode_stream_id = started->stream_id;
  target.duration = started->duration;
  co_return target;
}

// Registers the file itself, with no stream behind it to stop. The receiver sees a neutral name: a
// file "Holiday 2.mp4" is offered as "media" plus its suffix, so the real name doesn't appear in
// the URL.
CastTarget direct_target(app::AppState& state, const fs::path& file, const std::string& address, std::uint16_t port) {
  CastMediaEntry entry;
  entry.kind = CastMediaEntry::Kind::File;
  entry.file = file;
  const auto media_id = state.cast_media.add(std::move(entry));
  const std::string filename = "media" + services::cast::media_suffix(file);
  cast_log()->info("[Cast] Casting file directly: {}",
                   services::cast::media_url(address, port, short_id(media_id) + "…", filename));
  CastTarget target;
  target.media_url = services::cast::media_url(address, port, media_id, filename);
  target.content_type = services::cast::content_type_for(file);
  return target;
}

asio::awaitable<server::Response> play(server::RequestContext& context) {
  const auto body = server::json_body<PlayRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  auto& state = *context.state;

  if (!addon_running(state, CAST_ID)) throw AppError::service_unavailable(std::string(NOT_RUNNING));
  if (!state.settings || !state.settings->network().local_network_enabled)
    throw AppError::service_unavailable("Casting needs local network access; turn it on in Settings > Network");

  // Path checks touch the disk, which can be slow on a sleeping or network drive, so they run on
  // the blocking pool. They come before the previous cast is ended: a refused path or an unknown
  // local address leaves that cast playing.
  auto admit = [&state, path = body.file_path, viewer] { return admit_cast_path(state, path, viewer); };
  const fs::path file = co_await server::run_blocking(*state.blocking_pool, admit);
  auto lookup = [&state] { return share::host_local_ip(state); };
  const auto address = co_await server::run_blocking(*state.blocking_pool, lookup);
  if (!address) throw AppError::internal("Could not determine local IP address for casting");
  const std::uint16_t port = state.port.load();

  // The cast this one replaces ends first: the record is idle from here on,
  // so a play that fails below leaves it as the receiver then is.
  if (auto previous = state.cast_session.take_media()) co_await cleanup_cast_media(state, *previous);

  std::optional<CastTarget> target;
  // A Chromecast gets the SVP stream if there is one, else the file itself when the probe finds it
  // playable, else a transcode. Other devices are handed the file without a probe.
  if (services::cast::is_chromecast(body.device_id)) {
    target = co_await try_svp_stream(state, file, *address, port);
    if (!target) {
      auto probe = [file] { return services::cast::probe_direct_play(file); };
      const auto verdict = co_await server::run_blocking(*state.blocking_pool, probe);
      if (verdict.compatible) {
        target = direct_target(state, file, *address, port);
      } else {
        target = co_await transcode_target(state, file, *address, port);
      }
    }
  } else {
    target = direct_target(state, file, *address, port);
  }

  // The target's media entry is already registered at this point. That order matters, because the
  // receiver may fetch the URL before the sidecar has answered this request.
  const json play_body = {{"device_id", body.device_id},
                          {"media_url", target->media_url},
                          {"content_type", target->content_type},
                          {"title", services::cast::cast_title(file, body.image_id)},
                          {"image_id", body.image_id}};
  json answer;
  // The exception is carried out of the handler because C++ forbids co_await inside a catch block,
  // and the cleanup has to be awaited.
  std::exception_ptr failure;
  try {
    answer = co_await cast_sidecar_ok(state, "POST", "/play", play_body, PLAY_LIMIT);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The new media isn't in the session yet, so nobody else would release it. The session stays
    // idle, as the previous cast was taken out of it above.
    co_await cleanup_cast_media(state, media_of(*target, body.image_id));
    std::rethrow_exception(failure);
  }

  // The sidecar's fields are optional: a missing key or a value that isn't a string gives the
  // fallback, so a device without a reported name is shown by its id.
  auto text_or = [&answer](const char* key, std::string fallback) {
    if (answer.is_object() && answer.contains(key) && answer[key].is_string()) return answer[key].get<std::string>();
    return fallback;
  };
  // The sidecar's figure wins over the road's own. With 5400.2 from the sidecar and 5398 from the
  // transcode, 5400.2 is kept; with neither, the duration is 0.
  double duration = 0;
  if (answer.is_object() && answer.contains("duration") && answer["duration"].is_number())
    duration = answer["duration"].get<double>();
  else if (target->duration)
    duration = *target->duration;
  std::string host = text_or("device_host", "");

  auto media = media_of(*target, body.image_id);
  media.duration = duration;
  // Recorded only after the sidecar has accepted the play, so status and control don't see a cast
  // that failed to start.
  state.cast_session.set(services::cast::CastSession{
      .status = "casting",
      .active_device = services::cast::CastSessionDevice{.id = body.device_id,
                                                         .name = text_or("device_name", body.device_id),
                                                         .device_type = text_or("device_type", "chromecast"),
                                                         .host = std::move(host)},
      .current_media = std::move(media)});

  // JSON has no infinity or NaN, so a duration that isn't finite is answered as null.
  co_return server::Response::json({{"success", true},
                                    {"status", "casting"},
                                    {"media_url", target->media_url},
                                    {"file_path", body.file_path},
                                    {"duration", std::isfinite(duration) ? json(duration) : json(nullptr)}});
}

// --- Control ----------------------------------------------------------------------

asio::awaitable<server::Response> control(server::RequestContext& context) {
  auto& state = *context.state;
  // The add-on is asked first, so a body of any shape gets the same answer while it is stopped.
  if (!addon_running(state, CAST_ID)) throw AppError::service_unavailable(std::string(NOT_RUNNING));
  const auto body = server::json_body<ControlRequest>(context);
  // Checked here so that an unknown action gets a clear message and doesn't reach the sidecar.
  if (!services::cast::valid_control_action(body.action))
    throw AppError::bad_request(services::cast::invalid_action_message(body.action));
  const json value = body.value.is_discarded() ? json(nullptr) : body.value;
  json sidecar_body = json::object();
  sidecar_body["action"] = body.action;
  sidecar_body["value"] = value;
  auto answer = co_await cast_sidecar_ok(state, "POST", "/control", std::move(sidecar_body), CONTROL_LIMIT);
  // Reached only when the sidecar accepted the action; a refusal throws one line earlier and
  // leaves the session as it was.
  state.cast_session.apply_control(body.action, value);
  co_return server::Response::json(answer);
}

// --- Receivers' media ---------------------------------------------------------------

AppError media_not_found() { return AppError::not_found("Media not found"); }
AppError hls_file_not_found() { return AppError::not_found("HLS file not found"); }

// Limits a name from the URL to one path component, since it is joined to a stream's folder or to
// a sidecar path. "seg1.ts" passes; "..", "a/b" and the empty name don't.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Receivers fetch media here without a token, so the media id alone decides what is served. An id
// that is unknown or already released gives 404, which is how releasing a URL ends access to it.
asio::awaitable<server::Response> serve_cast_media(server::RequestContext& context) {
  auto& state = *context.state;
  const auto media_id = server::path_param<std::string>(context, "media_id");
  const auto filename = server::path_param<std::string>(context, "filename");
  const auto entry = state.cast_media.find(media_id);
  if (!entry) throw media_not_found();

  switch (entry->kind) {
    case CastMediaEntry::Kind::File: {
      // The name in the URL is for the receiver's sake only: the entry's file is served,
      // and only from where it really is once opened (a file swapped for a link to
      // somewhere outside every watched folder while the cast runs is gone).
      auto serve = [file = entry->file, &request = context.request, &state] {
        // Runs again for each request, because the file or its drive can vanish during a cast. It
        // also gives an offline drive its 503 instead of the general 404 below.
        throw_unless_present(file);
        for (const auto& library : state.libraries.all_libraries()) {
          // The file is served from whichever library's watched folders contain it. O_NONBLOCK
          // keeps the open from hanging if the path has become a named pipe, and O_NOCTTY keeps a
          // terminal from becoming the process's controlling one.
          auto fd = services::containment::open_inside(services::containment::load_watched_folders(*library), file,
                                                       O_NONBLOCK | O_NOCTTY);
          // Ownership of the descriptor passes to the OpenFile, so the response reads the very
          // file that was checked and doesn't open the path a second time.
          if (fd)
            return server::file_response(file, std::make_shared<server::OpenFile>(fd.release()), request,
                                         server::mime_type_for(file));
        }
        throw media_not_found();
      };
      co_return co_await server::run_blocking(*state.blocking_pool, serve);
    }
    case CastMediaEntry::Kind::Transcode: {
      // Looked up anew for each playlist or segment; no folder means the stream is gone. A bad
      // file name gets the same answer as a stream that has ended.
      const auto hls_dir = state.transcode ? state.transcode->touch_stream(entry->stream_id) : std::nullopt;
      if (!hls_dir || !plain_file_name(filename)) throw hls_file_not_found();
      auto read = [dir = *hls_dir, filename] { return settings::read_stream_file(dir, filename); };
      std::string bytes = co_await server::run_blocking(*state.blocking_pool, read);
      auto response =
          server::Response::text(http::status::ok, std::move(bytes), settings::hls_content_type(filename));
      // A playlist can change while its stream is being produced, so a cached copy could hide new
      // segments from the receiver.
      response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
      co_return response;
    }
    case CastMediaEntry::Kind::Svp: {
      if (!plain_file_name(filename)) throw hls_file_not_found();
      const auto endpoint = addon_running(state, SVP_ID)
                                ? manager::running_sidecar_endpoint(*state.addon_manager, SVP_ID)
                                : std::nullopt;
      if (!endpoint) throw media_not_found();
      std::string error;
      // Both parts are encoded so that they stay single path segments: "a?b.ts" is sent as
      // "a%3Fb.ts" and can't start a query string.
      const auto path = fmt::format("/svp/stream/{}/{}", util::encode_uri_component(entry->stream_id),
                                    util::encode_uri_component(filename));
      auto answer =
          co_await ask_sidecar(state, *endpoint, "GET", path, std::nullopt, SVP_PLAY_LIMIT, SVP_FILE_LIMIT, error);
      if (!answer) throw AppError::upstream(502, "Failed to reach SVP addon: " + error);
      // The sidecar's status and body are passed on as they are, so its 404 for a segment reaches
      // the receiver as a 404. The 502 above is for no answer at all.
      const auto status = static_cast<http::status>(answer->status);
      auto response = server::Response::text(
          status, std::move(answer->body),
          answer->content_type.empty() ? std::string_view("application/octet-stream") : answer->content_type);
      response.set_header(http::field::cache_control, "no-cache, no-store, must-revalidate");
      co_return response;
    }
  }
  throw media_not_found();
}

}  // namespace

#pragma GCC diagnostic pop

// The routes that control casting all ask for a token. Only play and control are marked as taking
// JSON; the others ignore any body but keep the same small size limit.
server::SubRouter router() {
  const server::RouteOptions token_json{
      .access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  const server::RouteOptions token_bodiless{.access = server::Access::Token,
                                            .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("GET", "/devices", list_devices, token_bodiless);
  routes.route("POST", "/devices/refresh", refresh_devices, token_bodiless);
  routes.route("POST", "/play", play, token_json);
  routes.route("POST", "/control", control, token_json);
  routes.route("POST", "/stop", stop_cast, token_bodiless);
  routes.route("GET", "/status", cast_status, token_bodiless);
  return routes;
}

// Kept apart from router() because its access differs: a receiver fetches a plain URL and has no
// bearer token to send.
server::SubRouter media_router() {
  const server::RouteOptions public_bodiless{.access = server::Access::Public,
                                             .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("GET", "/{media_id}/file/{filename}", serve_cast_media, public_bodiless);
  return routes;
}

}  // namespace quillmarsh::routes::cast
