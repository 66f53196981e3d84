// The one record every part of the native player agrees on: which selection
// is current (its generation), what the page shows for it, the last playback
// values the helper reported, the capability record given to the page, and
// the running helper runtime with its bookkeeping. Built once at start-up,
// registered with the window shell, alive until the process ends.
//
// Each part sits behind a lock of its own (Guarded) whose text names it; the
// locks are taken one at a time, and only the transition lock (held for the
// whole of an open or a show-image) encloses others. A lock whose holder
// failed with an exception stays broken: later callers get LockBroken with
// its text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_video/channel.h"
#include "native_video/commands/guarded.h"
#include "native_video/commands/runtime.h"
#include "native_video/helper_session.h"

namespace quillmarsh::native_video::commands {

enum class DesktopPlayerMode : std::uint8_t { React = 0, Native = 1, NativeSvp = 2 };
enum class NativeDisplayMode : std::uint8_t { Fit = 0, Fill = 1, Original = 2 };

// "react", "native", "native_svp".
std::string_view desktop_player_mode_name(DesktopPlayerMode mode);
std::optional<DesktopPlayerMode> parse_desktop_player_mode(std::string_view name);
// "fit", "fill", "original"; the log lines' names "Fit", "Fill", "Original".
std::string_view display_mode_name(NativeDisplayMode mode);
std::string_view display_mode_debug_name(NativeDisplayMode mode);
std::optional<NativeDisplayMode> parse_display_mode(std::string_view name);

// What the page is told about the native player, in this order.
struct NativeVideoCapabilities {
  bool desktop_shell = true;
  bool native_renderer_available = false;
  bool safe_mode = true;
  DesktopPlayerMode desktop_player_mode = DesktopPlayerMode::React;

  bool operator==(const NativeVideoCapabilities&) const = default;
};

// The record registered at start-up: renderer unavailable and safe mode on,
// unless the tests' switch opens the native path (renderer available, safe
// mode off).
NativeVideoCapabilities registration_capabilities(bool test_native_renderer = false);

// The capability record as the page reads it:
// {"desktop_shell":…,"native_renderer_available":…,"safe_mode":…,"desktop_player_mode":"…"}.
std::string capabilities_json(const NativeVideoCapabilities& capabilities);

// The last known playback values of the current selection.
struct NativePlayback {
  std::optional<std::int64_t> item_id;
  std::uint64_t generation = 0;
  double position = 0.0;
  double duration = 0.0;
  double volume = 1.0;
  double speed = 1.0;
  double subtitle_delay = 0.0;
  std::uint32_t svp_target_fps = 60;
  bool paused = false;
  bool muted = false;
  bool svp_enabled = false;
  std::optional<std::string> selected_audio_track;
  std::optional<std::string> selected_subtitle_track;
  std::optional<std::string> svp_preset;
  std::string display_mode = "fit";

  bool operator==(const NativePlayback&) const = default;
};

// The values a new selection starts from.
NativePlayback reset_playback(std::optional<std::int64_t> item_id, std::uint64_t generation, double position);

// What the page shows for the current selection.
namespace presentation {
struct ReactImage {
  std::int64_t item_id = 0;
  std::uint64_t generation = 0;
  bool operator==(const ReactImage&) const = default;
};
struct PreparingNative {
  std::uint64_t generation = 0;
  bool operator==(const PreparingNative&) const = default;
};
struct NativeVideo {
  std::uint64_t generation = 0;
  bool operator==(const NativeVideo&) const = default;
};
struct WebFallback {
  std::uint64_t generation = 0;
  double position = 0.0;
  bool operator==(const WebFallback&) const = default;
};
// Part of the record and of the snapshot; nothing here sets it.
struct CastReceiver {
  std::uint64_t generation = 0;
  double position = 0.0;
  bool operator==(const CastReceiver&) const = default;
};
}  // namespace presentation

using Presentation = std::variant<presentation::ReactImage, presentation::PreparingNative,
                                  presentation::NativeVideo, presentation::WebFallback, presentation::CastReceiver>;

enum class PresentationKind { ReactImage, PreparingNative, NativeVideo, WebFallback, CastReceiver };
PresentationKind presentation_kind(const Presentation& presentation);
// "react_image", "preparing_native", "native_video", "web_fallback", "cast_receiver".
std::string_view presentation_kind_name(PresentationKind kind);

// The data of the state lock.
struct PresentationState {
  std::optional<std::int64_t> presentation_item;
  NativePlayback playback;
  Presentation presentation = presentation::ReactImage{0, 0};
  std::uint64_t generation = 0;
  double last_position = 0.0;
  // The copy the open chooses its presentation from; only its player mode
  // ever changes.
  NativeVideoCapabilities capabilities;
};

struct PresentationSnapshot {
  std::optional<std::int64_t> item_id;
  PresentationKind presentation = PresentationKind::ReactImage;
  std::uint64_t generation = 0;
  double position = 0.0;
  NativePlayback playback;

  bool operator==(const PresentationSnapshot&) const = default;
};

struct PendingFirstFrame {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point started_at;
};

// The opened file (its canonical path as sent to the helper).
struct MediaSelection {
  std::string path;
  std::uint64_t generation = 0;
  std::int64_t item_id = 0;
};

struct MediaForGeneration {
  std::string path;
  std::uint64_t generation = 0;
  std::int64_t item_id = 0;
  double position = 0.0;

  bool operator==(const MediaForGeneration&) const = default;
};

struct NativeVideoState {
  explicit NativeVideoState(NativeVideoCapabilities capabilities = registration_capabilities());
  NativeVideoState(const NativeVideoState&) = delete;
  NativeVideoState& operator=(const NativeVideoState&) = delete;

  // Written by the runtime's start and stop.
  Guarded<std::optional<NativeVideoRuntime>> runtime{"native video runtime poisoned"};
  Guarded<std::optional<RuntimeOwner>> runtime_owner{"native video runtime owner poisoned"};
  Guarded<std::optional<PendingFirstFrame>> pending_first_frame{"native video latency state poisoned"};
  Guarded<PresentationState> state{"native video state poisoned"};
  Guarded<std::optional<MediaSelection>> media{"native video media state poisoned"};
  // No data: held (hold()) for the whole of an open and of a show-image.
  Guarded<std::monostate> transition{"native video transition poisoned"};
  // One increment per started runtime; the runtime's epoch is the new value.
  std::atomic<std::uint64_t> runtime_epoch_counter{0};
  Guarded<std::optional<std::uint64_t>> recovery_generation{"native video recovery state poisoned"};
  std::atomic<double> first_frame_latency_ms{0.0};
  Guarded<NativeVideoCapabilities> capabilities{"native video capabilities poisoned"};
  // The paused value of the helper's last accepted playback state.
  std::atomic<bool> helper_paused{false};

  // Fixed at registration. Frames are copied instead of shared with the GPU
  // (settings video_playback.native_video_force_copy, or
  // QUILLMARSH_NATIVE_RUNTIME_FORCE_COPY).
  bool force_copy = false;
  // The player's diagnostics overlay (video_playback.native_video_diagnostics).
  bool diagnostics = false;
};

// Generations: the next one after `current`, saturating at the largest value.
std::uint64_t next_generation(std::uint64_t current);

std::uint64_t current_generation(NativeVideoState& state);
// Tests only: puts the generation counter at `generation`.
void set_generation_for_testing(NativeVideoState& state, std::uint64_t generation);

// The snapshot of `state` (called under the state lock; only copies).
PresentationSnapshot presentation_snapshot(const PresentationState& state);

// Whether an open takes the native path with these capabilities.
bool native_path_eligible(const NativeVideoCapabilities& capabilities);

// PreparingNative{g} of the current generation g becomes NativeVideo{g}; the
// snapshot when it did, else nothing.
std::optional<PresentationSnapshot> mark_first_frame_presented(NativeVideoState& state, std::uint64_t generation);
// The current generation falls back to the page's player at last_position.
std::optional<PresentationSnapshot> fall_back_to_web(NativeVideoState& state, std::uint64_t generation);
// Takes the pending first frame of `generation` and stores the time since it
// in first_frame_latency_ms.
void record_first_frame_latency(NativeVideoState& state, std::uint64_t generation);
// The opened file when it belongs to `generation` and that is current.
std::optional<MediaForGeneration> media_selection_for_generation(NativeVideoState& state, std::uint64_t generation);

NativeVideoCapabilities capabilities(NativeVideoState& state);
void set_desktop_player_mode(NativeVideoState& state, DesktopPlayerMode mode);
void store_display_mode(NativeVideoState& state, NativeDisplayMode mode);

// A new handle on the running runtime's command channel, or nothing.
std::optional<Sender<helper_process::HelperSessionMessage>> runtime_command_sender(NativeVideoState& state);
void clear_runtime_owner(NativeVideoState& state);

double first_frame_latency_ms(const NativeVideoState& state);

}  // namespace quillmarsh::native_video::commands
