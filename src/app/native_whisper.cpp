/*
 * Connects a Whisper subtitle job to the native player through a table of callbacks, so the job
 * itself needs neither the shell nor the player's state type. The callbacks share ownership of the
 * player state and hold copies of the app handle. A job is then started as a coroutine that owns
 * its port, application state and media details, and its failures end in the log.
 */
#include "app/native_whisper.h"

#include "app/state.h"
#include "native_video/commands/app_handle.h"
#include "native_video/commands/presentation.h"
#include "native_video/commands/runtime.h"
#include "native_video/commands/state.h"
#include "native_video/helper_commands.h"
#include "native_video/helper_session.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <utility>

namespace quillmarsh::lib {

namespace nv = native_video::commands;
namespace hp = native_video::helper_process;
using routes::settings::NativeWhisperJob;
using routes::settings::NativeWhisperMedia;
using routes::settings::NativeWhisperPort;
using routes::settings::NativeWhisperTrack;

namespace {

// A job that throws ends alone: the runtime and the other jobs go on.
boost::asio::awaitable<void> run_logged(NativeWhisperJob job, std::chrono::milliseconds pass_interval) {
  // Read before `job` is moved from, since the error message below still needs it.
  const auto generation = job.generation;
  try {
    // An exception caught here does not reach the future: it becomes ready without an error, just
    // as after a normal end.
    co_await routes::settings::run_native_whisper_subtitles(std::move(job), pass_interval);
  } catch (const std::exception& e) {
    util::log::get("quillmarsh_lib::native_video::commands")
        ->error("[NativeVideo] Whisper job for generation {} failed: {}", generation, e.what());
  }
}

}  // namespace

std::shared_ptr<NativeWhisperPort> native_whisper_port(shell::Shell& shell) {
  const nv::AppHandle app = nv::app_handle(shell);
  std::shared_ptr<nv::NativeVideoState> state = app.require_native_video_state();

  auto port = std::make_shared<NativeWhisperPort>();
  port->current_generation = [state] { return nv::current_generation(*state); };
  port->current_whisper_media = [state]() -> std::optional<NativeWhisperMedia> {
    // Without a selection for the generation current at this moment, the job gets no media.
    const auto media = nv::media_selection_for_generation(*state, nv::current_generation(*state));
    if (!media) return std::nullopt;
    return NativeWhisperMedia{media->path, media->generation, media->item_id, media->position};
  };
  port->start_runtime = [state, app]() -> std::optional<std::string> {
    // The result turns round here: a string is the error, and nullopt means the start succeeded.
    auto started = nv::start_runtime(*state, app);
    if (!started) return started.error();
    return std::nullopt;
  };
  port->send_helper_command = [state](const NativeWhisperTrack& track) {
    // Fetched for each command, not once when the port is built, because `start_runtime` may bring
    // the runtime up later; without a sender the answer is false.
    auto sender = nv::runtime_command_sender(*state);
    if (!sender) return false;
    hp::command::RegisterSubtitleTrack command{.generation = track.generation,
                                               .id = track.id,
                                               .path = track.path,
                                               .label = track.label,
                                               .language = track.language,
                                               .select = track.select};
    // A closed channel hands the message back.
    return !sender->send(hp::session_message::Command{hp::HelperCommand(std::move(command))}).has_value();
  };
  port->emit_json_event = [app](std::string_view event, const std::string& json_text) {
    return app.emit_json_text(event, json_text);
  };
  port->post_to_event_loop = [app](std::function<void()> job) { return app.post_main(std::move(job)).ok(); };
  // Runs on the main thread (posted above): the on-screen button shows the status.
  port->update_hud_whisper_button = [app](std::uint64_t generation, const std::string& status) {
    nv::presentation_slot(app)->apply_whisper_status(generation, status);
  };
  return port;
}

std::future<void> start_native_whisper_job(boost::asio::any_io_executor runtime,
                                           std::shared_ptr<NativeWhisperPort> port,
                                           std::shared_ptr<app::AppState> state, NativeWhisperMedia media,
                                           std::chrono::milliseconds pass_interval) {
  // The generation comes from the given media, not from the player's state: if media of generation
  // 7 is passed while playback moves to 8, the job and its log line keep 7.
  NativeWhisperJob job{.app = std::move(port),
                       .state = std::move(state),
                       .generation = media.generation,
                       .path = std::move(media.path),
                       .item_id = media.item_id,
                       .position = media.position};
  // `run_logged` takes the job by value, so the coroutine keeps it alive after this function
  // returns. Unlike one from std::async, this future does not block when dropped.
  return boost::asio::co_spawn(std::move(runtime), run_logged(std::move(job), pass_interval),
                               boost::asio::use_future);
}

}  // namespace quillmarsh::lib
