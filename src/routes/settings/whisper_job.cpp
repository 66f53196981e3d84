// The native player's Whisper job: one generation started through the same
// operation as the page's generate route, followed by one status request per
// pass, and its finished WebVTT file handed to the native helper as a track.
// It belongs to one media generation: once other media is open it ends
// without a word, and a result for an older generation is refused. It never
// stops the generation in the sidecar, whichever way it ends.
#include "routes/settings/whisper.h"

#include "addons/manager.h"
#include "app/state.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/upstream.h"
#include "util/domain_error.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;

namespace {

// The job's status requests carry no time limit of their own: a sidecar
// that holds one open keeps the job waiting, as the user's other media or
// the sidecar's end would otherwise be the only way out. A year stands for
// "none" without overflowing the client's deadline arithmetic.
constexpr std::chrono::milliseconds STATUS_REQUEST_LIMIT = std::chrono::hours(24 * 365);
// A status answer is a small object; anything far larger is not one.
constexpr std::size_t STATUS_ANSWER_LIMIT = 1024 * 1024;

std::optional<std::string> string_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The text form of whatever the start operation threw.
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.text();
  } catch (const util::DomainError& e) {
    return server::api_error_from_domain(e).text();
  } catch (const std::exception& e) {
    return AppError::internal(e.what()).text();
  } catch (...) {
    return AppError::internal("unknown error").text();
  }
}

// How one pass ended: still under way (the state to report), finished (the
// sidecar's answer), or failed (the message, possibly none).
struct PassOutcome {
  enum class Kind { UnderWay, Completed, Failed };
  Kind kind = Kind::UnderWay;
  std::string state;
  json answer;
  std::optional<std::string> message;

  static PassOutcome under_way(std::string state) { return {Kind::UnderWay, std::move(state), {}, {}}; }
  static PassOutcome completed(json answer) { return {Kind::Completed, {}, std::move(answer), {}}; }
  static PassOutcome failed(std::optional<std::string> message) {
    return {Kind::Failed, {}, {}, std::move(message)};
  }
};

// Asks the sidecar for the generation's state once.
boost::asio::awaitable<PassOutcome> query_status(app::AppState& state, const std::string& stream_id) {
  if (!state.addon_manager ||
      !state.addon_manager->status(WHISPER_ADDON_ID).is(addons::manager::AddonStatus::Kind::Running))
    co_return PassOutcome::failed(AppError::service_unavailable(std::string(WHISPER_NOT_RUNNING)).text());
  auto endpoint = addons::manager::running_sidecar_endpoint(*state.addon_manager, WHISPER_ADDON_ID);
  if (!endpoint) co_return PassOutcome::failed(AppError::service_unavailable("Whisper addon is not running").text());

  std::string base = endpoint->base_url;
  if (base.ends_with('/')) base.pop_back();
  const std::vector<std::pair<std::string, std::string>> fields{
      {std::string(addons::manager::SIDECAR_TOKEN_HEADER), endpoint->token}};
  auto request = server::make_upstream_request("GET", base + "/whisper/status/" + stream_id, fields);
  const auto result = co_await server::upstream_fetch(
      std::move(request), server::UpstreamFetchLimits{.connect_timeout = state.outbound_client.connect_timeout,
                                                      .whole_timeout = STATUS_REQUEST_LIMIT,
                                                      .body_limit = STATUS_ANSWER_LIMIT});
  if (result.failure == server::UpstreamFetchResult::Failure::Request || !result.head)
    co_return PassOutcome::failed(
        AppError::service_unavailable(fmt::format("Failed to query Whisper status: {}", result.error)).text());
  if (!result.ok())
    co_return PassOutcome::failed(AppError::internal(fmt::format("Invalid Whisper status: {}", result.error)).text());

  // The body is read as JSON before its status is looked at: a refusal
  // that is not JSON is an unreadable answer like any other.
  json answer;
  try {
    answer = json::parse(result.body);
  } catch (const json::exception& e) {
    co_return PassOutcome::failed(AppError::internal(fmt::format("Invalid Whisper status: {}", e.what())).text());
  }
  const unsigned status = result.head->result_int();
  if (status < 200 || status > 299)
    co_return PassOutcome::failed(
        AppError::internal(string_member(answer, "detail").value_or("Whisper status request failed")).text());

  const std::string sidecar_state = string_member(answer, "state").value_or("generating");
  if (sidecar_state == "failed") co_return PassOutcome::failed(string_member(answer, "error"));
  if (sidecar_state == "completed") co_return PassOutcome::completed(std::move(answer));
  co_return PassOutcome::under_way(sidecar_state);
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(interval);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

void emit_whisper_status(const NativeWhisperPort& app, std::uint64_t generation, std::string_view status,
                         std::optional<std::string> message) {
  // Keys in byte order, as the page and every other event of the player
  // write them.
  json payload = json::object();
  payload["generation"] = generation;
  payload["message"] = message ? json(*message) : json(nullptr);
  payload["status"] = std::string(status);
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  try {
    if (app.emit_json_event) (void)app.emit_json_event(NATIVE_WHISPER_STATUS_EVENT, text);
  } catch (const std::exception&) {
    // A window that cannot be told misses this step; the job goes on.
  }
  try {
    if (app.post_to_event_loop)
      (void)app.post_to_event_loop(
          [update = app.update_hud_whisper_button, generation, status = std::string(status)] {
            if (update) update(generation, status);
          });
  } catch (const std::exception&) {
    // The button keeps its last look.
  }
}

boost::asio::awaitable<void> run_native_whisper_subtitles(NativeWhisperJob job,
                                                          std::chrono::milliseconds pass_interval) {
  const NativeWhisperPort& app = *job.app;
  const std::uint64_t generation = job.generation;
  const auto fail = [&](std::optional<std::string> message) {
    emit_whisper_status(app, generation, "failed", std::move(message));
  };

  emit_whisper_status(app, generation, "starting", std::nullopt);

  // Language and task are left to the settings section that the operation
  // sends along as `config`.
  WhisperGenerateRequest request{
      .file_path = job.path, .start_position = job.position, .image_id = job.item_id, .language = {}, .task = {}};
  json started;
  std::exception_ptr start_error;
  try {
    started = co_await start_whisper_generation(job.state, std::move(request), std::nullopt);
  } catch (...) {
    start_error = std::current_exception();
  }
  if (start_error) {
    fail(failure_text(start_error));
    co_return;
  }
  const auto stream_id = string_member(started, "stream_id");
  if (!stream_id) {
    fail("Whisper returned no stream ID");
    co_return;
  }

  json finished;
  for (bool first = true;; first = false) {
    if (!first) co_await pause(pass_interval);
    if (app.current_generation() != generation) co_return;
    auto outcome = co_await query_status(*job.state, *stream_id);
    if (outcome.kind == PassOutcome::Kind::Failed) {
      fail(std::move(outcome.message));
      co_return;
    }
    if (outcome.kind == PassOutcome::Kind::Completed) {
      finished = std::move(outcome.answer);
      break;
    }
    emit_whisper_status(app, generation, outcome.state, std::nullopt);
  }

  const auto cue_path = string_member(finished, "cue_path");
  if (!cue_path) {
    fail("Whisper completed without a durable track");
    co_return;
  }
  if (app.current_generation() != generation) {
    fail("Whisper result belongs to a stale native generation");
    co_return;
  }
  // The runtime's start waits for the helper's handshake. The job holds the
  // port throughout; the task takes a plain pointer, as a temporary in an
  // awaited expression that owned a reference count could give it back twice
  // with this compiler.
  const auto start = [port = job.app.get()] { return port->start_runtime(); };
  std::optional<std::string> runtime_error = co_await server::run_blocking(*job.state->blocking_pool, start);
  if (runtime_error) {
    fail(std::move(*runtime_error));
    co_return;
  }

  const auto language = string_member(finished, "language");
  NativeWhisperTrack track{.generation = generation,
                           .id = fmt::format("whisper:{}", generation),
                           .label = language ? "Whisper " + *language : std::string("Whisper subtitles"),
                           .language = language,
                           .path = *cue_path,
                           .select = true};
  if (!app.send_helper_command(track)) {
    fail("native video runtime is not running");
    co_return;
  }
  emit_whisper_status(app, generation, "completed", std::nullopt);
}

}  // namespace quillmarsh::routes::settings

#pragma GCC diagnostic pop
