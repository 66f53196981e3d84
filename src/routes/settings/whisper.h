// Subtitles made while a video plays, by the Whisper add-on's sidecar
// ("whisper-subtitles"): the one operation that starts a generation, shared
// by the page's generate route and the native player's job, and that job.
//
// The routes layer sees neither the native player nor the window shell: the
// job reaches them through NativeWhisperPort, which the program's wiring
// (app/native_whisper.h) fills.
#pragma once

#include "routes/visibility.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::settings {

inline constexpr std::string_view WHISPER_ADDON_ID = "whisper-subtitles";
inline constexpr std::string_view WHISPER_NOT_RUNNING = "Whisper addon is not running. Install and start it first.";

// The generate route's body. Other keys are ignored.
struct WhisperGenerateRequest {
  std::string file_path;
  std::optional<double> start_position;  // given as null: absent
  std::optional<std::int64_t> image_id;
  std::optional<std::string> language;
  std::optional<std::string> task;
};

// Starts one generation in the sidecar under a new stream id (a lower-case
// version-4 UUID) and gives the sidecar's answer with `stream_id`, `vtt_url`
// and `events_url` set. The path is admitted with `viewer`'s scope (none:
// unrestricted, as for this computer) before anything is sent, and the
// sidecar gets the canonical path that the check returned. Errors are
// server::AppError, in the generate route's words.
boost::asio::awaitable<nlohmann::json> start_whisper_generation(std::shared_ptr<app::AppState> state,
                                                                WhisperGenerateRequest request,
                                                                std::optional<visibility::Viewer> viewer);

// Whether `text` is a stream id this program issues (36 characters, lower-case
// hexadecimal and hyphens in the UUID layout).
bool is_whisper_stream_id(std::string_view text);

// --- The native player's Whisper job ---------------------------------------

// One media of the native player, as its state records it.
struct NativeWhisperMedia {
  std::string path;
  std::uint64_t generation = 0;
  std::int64_t item_id = 0;
  double position = 0.0;
};

// The helper command `register_subtitle_track`.
struct NativeWhisperTrack {
  std::uint64_t generation = 0;
  std::string id;
  std::string label;
  std::optional<std::string> language;
  std::string path;
  bool select = true;
};

// What the job needs of the native player and the window shell. Every member
// is set by the program's wiring; tests fill it with fakes.
struct NativeWhisperPort {
  // The native video state's current media generation (read under its lock,
  // held for that read only).
  std::function<std::uint64_t()> current_generation;
  // The media the button's press takes the job's inputs from; nothing when
  // no media is open.
  std::function<std::optional<NativeWhisperMedia>()> current_whisper_media;
  // Starts the native video runtime unless it runs; the error text when it
  // cannot. Blocking (the helper's handshake).
  std::function<std::optional<std::string>()> start_runtime;
  // Sends the command on the runtime's command channel; false when the
  // channel is closed (or no runtime runs).
  std::function<bool(const NativeWhisperTrack&)> send_helper_command;
  // Emits `event` with the ready JSON text as payload to every web view.
  std::function<bool(std::string_view event, const std::string& json_text)> emit_json_event;
  // Hands `job` to the GTK main loop; false when it cannot.
  std::function<bool(std::function<void()> job)> post_to_event_loop;
  // The on-screen Whisper button's refresh for a generation and a status;
  // runs on the main thread. Does nothing until the player's controls exist.
  std::function<void(std::uint64_t generation, const std::string& status)> update_hud_whisper_button;
};

struct NativeWhisperJob {
  std::shared_ptr<NativeWhisperPort> app;
  std::shared_ptr<app::AppState> state;
  std::uint64_t generation = 0;
  std::string path;
  std::int64_t item_id = 0;
  double position = 0.0;
};

inline constexpr std::string_view NATIVE_WHISPER_STATUS_EVENT = "native-video-whisper-status";

// Emits native-video-whisper-status {"generation","message","status"} to
// every web view, then posts the button's refresh to the main loop. A failure
// of either is dropped.
void emit_whisper_status(const NativeWhisperPort& app, std::uint64_t generation, std::string_view status,
                         std::optional<std::string> message);

// Runs one job to its end: start the generation, follow it with one status
// request per pass (`pass_interval` after the previous pass ended; one
// second in the program), and hand the finished track to the native helper.
// Everything it has to say goes out as status events.
boost::asio::awaitable<void> run_native_whisper_subtitles(
    NativeWhisperJob job, std::chrono::milliseconds pass_interval = std::chrono::seconds(1));

}  // namespace quillmarsh::routes::settings
