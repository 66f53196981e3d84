/*
 * Changes and reads the shared player record and translates its enums to and from the names the
 * page uses. The two presentation changes, first frame shown and fallback to the page's player,
 * compare the caller's generation with the current one and build their snapshot in the same hold
 * of the state lock, so a late event from an earlier selection changes nothing and gets no
 * snapshot. Readers return copies, so a caller holds no lock afterwards, but its value may already
 * be outdated. Functions that need two parts of the record lock them one after the other, never
 * nested.
 */
#include "native_video/commands/state.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/json_text.h"

namespace quillmarsh::native_video::commands {

// React leaves the switch for the shared return, so a value outside the enumerators also reads
// "react", the mode that keeps the native path closed.
std::string_view desktop_player_mode_name(DesktopPlayerMode mode) {
  switch (mode) {
    case DesktopPlayerMode::Native:
      return "native";
    case DesktopPlayerMode::NativeSvp:
      return "native_svp";
    case DesktopPlayerMode::React:
      break;
  }
  return "react";
}

// The match is exact and case-sensitive: "native_svp" is accepted, while "Native" or an empty name
// gives nothing, leaving the caller to decide what an unknown name means.
std::optional<DesktopPlayerMode> parse_desktop_player_mode(std::string_view name) {
  if (name == "react") return DesktopPlayerMode::React;
  if (name == "native") return DesktopPlayerMode::Native;
  if (name == "native_svp") return DesktopPlayerMode::NativeSvp;
  return std::nullopt;
}

std::string_view display_mode_name(NativeDisplayMode mode) {
  switch (mode) {
    case NativeDisplayMode::Fill:
      return "fill";
    case NativeDisplayMode::Original:
      return "original";
    case NativeDisplayMode::Fit:
      break;
  }
  return "fit";
}

// These capitalised names do not go back through parse_display_mode, which knows only the
// lower-case ones.
std::string_view display_mode_debug_name(NativeDisplayMode mode) {
  switch (mode) {
    case NativeDisplayMode::Fill:
      return "Fill";
    case NativeDisplayMode::Original:
      return "Original";
    case NativeDisplayMode::Fit:
      break;
  }
  return "Fit";
}

std::optional<NativeDisplayMode> parse_display_mode(std::string_view name) {
  if (name == "fit") return NativeDisplayMode::Fit;
  if (name == "fill") return NativeDisplayMode::Fill;
  if (name == "original") return NativeDisplayMode::Original;
  return std::nullopt;
}

// Even with the switch on, the player mode stays React, so native_path_eligible still answers
// false until set_desktop_player_mode picks a native mode.
NativeVideoCapabilities registration_capabilities(bool test_native_renderer) {
  NativeVideoCapabilities capabilities;
  if (test_native_renderer) {
    capabilities.native_renderer_available = true;
    capabilities.safe_mode = false;
  }
  return capabilities;
}

std::string capabilities_json(const NativeVideoCapabilities& capabilities) {
  std::string out;
  JsonText json(out);
  json.begin_object()
      .member("desktop_shell", capabilities.desktop_shell)
      .member("native_renderer_available", capabilities.native_renderer_available)
      .member("safe_mode", capabilities.safe_mode)
      .member("desktop_player_mode", desktop_player_mode_name(capabilities.desktop_player_mode))
      .end_object();
  return out;
}

// Everything not passed in returns to its default: volume and speed 1.0, not paused, no chosen
// tracks, display mode "fit". Nothing carries over from the previous selection.
NativePlayback reset_playback(std::optional<std::int64_t> item_id, std::uint64_t generation, double position) {
  NativePlayback playback;
  playback.item_id = item_id;
  playback.generation = generation;
  playback.position = position;
  return playback;
}

// The cast works only while PresentationKind lists its values in the order of the variant's
// alternatives: WebFallback is alternative 3 and enumerator 3. Reordering one without the other
// would report the wrong kind.
PresentationKind presentation_kind(const Presentation& presentation) {
  return static_cast<PresentationKind>(presentation.index());
}

std::string_view presentation_kind_name(PresentationKind kind) {
  switch (kind) {
    case PresentationKind::PreparingNative:
      return "preparing_native";
    case PresentationKind::NativeVideo:
      return "native_video";
    case PresentationKind::WebFallback:
      return "web_fallback";
    case PresentationKind::CastReceiver:
      return "cast_receiver";
    case PresentationKind::ReactImage:
      break;
  }
  return "react_image";
}

// The record is stored twice, behind the capabilities lock and inside the state data, so an open
// can read it together with the rest of the state. set_desktop_player_mode has to update both.
NativeVideoState::NativeVideoState(NativeVideoCapabilities initial)
    : capabilities("native video capabilities poisoned", initial) {
  state.with([&](PresentationState& s) { s.capabilities = initial; });
}

// 5 becomes 6, but the largest value stays as it is: wrapping to 0 would make a new selection look
// older than the ones before it.
std::uint64_t next_generation(std::uint64_t current) {
  return current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
}

std::uint64_t current_generation(NativeVideoState& state) {
  return state.state.with([](PresentationState& s) { return s.generation; });
}

void set_generation_for_testing(NativeVideoState& state, std::uint64_t generation) {
  state.state.with([&](PresentationState& s) { s.generation = generation; });
}

PresentationSnapshot presentation_snapshot(const PresentationState& state) {
  PresentationSnapshot snapshot;
  snapshot.presentation = presentation_kind(state.presentation);
  snapshot.playback = state.playback;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        // The generation is the one stored in the alternative, not state.generation, so whoever
        // replaces the presentation must put the right generation into it.
        snapshot.generation = p.generation;
        if constexpr (std::is_same_v<T, presentation::ReactImage>) {
          snapshot.item_id = p.item_id;
          // An image has no playback position, so last_position is ignored here.
          snapshot.position = 0.0;
        } else if constexpr (std::is_same_v<T, presentation::PreparingNative> ||
                             std::is_same_v<T, presentation::NativeVideo>) {
          snapshot.item_id = state.presentation_item;
          snapshot.position = state.last_position;
        } else {
          // The position was fixed when this presentation was set; later changes to last_position
          // do not show in the snapshot.
          snapshot.item_id = state.presentation_item;
          snapshot.position = p.position;
        }
      },
      state.presentation);
  return snapshot;
}

bool native_path_eligible(const NativeVideoCapabilities& capabilities) {
  return capabilities.desktop_shell && capabilities.native_renderer_available &&
         capabilities.desktop_player_mode != DesktopPlayerMode::React && !capabilities.safe_mode;
}

// Succeeds once per PreparingNative: the first call replaces it with NativeVideo, so a second call
// for the same generation finds no PreparingNative and returns nothing. Callers can use the
// returned snapshot as the sign to do their first-frame work.
std::optional<PresentationSnapshot> mark_first_frame_presented(NativeVideoState& state, std::uint64_t generation) {
  return state.state.with([&](PresentationState& s) -> std::optional<PresentationSnapshot> {
    if (s.generation != generation) return std::nullopt;
    const auto* preparing = std::get_if<presentation::PreparingNative>(&s.presentation);
    if (!preparing || preparing->generation != generation) return std::nullopt;
    s.presentation = presentation::NativeVideo{generation};
    return presentation_snapshot(s);
  });
}

// Only the generation is checked, not what is shown, so a video already playing natively falls
// back too. A repeated call succeeds again and takes the newer last_position.
std::optional<PresentationSnapshot> fall_back_to_web(NativeVideoState& state, std::uint64_t generation) {
  return state.state.with([&](PresentationState& s) -> std::optional<PresentationSnapshot> {
    if (s.generation != generation) return std::nullopt;
    s.presentation = presentation::WebFallback{generation, s.last_position};
    return presentation_snapshot(s);
  });
}

void record_first_frame_latency(NativeVideoState& state, std::uint64_t generation) {
  auto pending = state.pending_first_frame.with([&](std::optional<PendingFirstFrame>& p) {
    std::optional<PendingFirstFrame> taken;
    // The swap empties the stored entry, so a generation is measured once; an entry of another
    // generation stays for its own frame.
    if (p && p->generation == generation) taken.swap(p);
    return taken;
  });
  if (!pending) return;
  const auto now = std::chrono::steady_clock::now();
  double latency = 0.0;
  // A start time later than now leaves 0.0 instead of a negative latency. The value is in
  // fractional milliseconds, such as 12.5.
  if (now >= pending->started_at)
    latency = std::chrono::duration<double, std::milli>(now - pending->started_at).count();
  state.first_frame_latency_ms.store(latency);
}

std::optional<MediaForGeneration> media_selection_for_generation(NativeVideoState& state, std::uint64_t generation) {
  // The selection is copied first and its lock released before the state lock is taken. The
  // generation may move on in between, which is why the copy is compared again under the state
  // lock.
  auto media = state.media.with([](std::optional<MediaSelection>& m) { return m; });
  if (!media) return std::nullopt;
  return state.state.with([&](PresentationState& s) -> std::optional<MediaForGeneration> {
    if (media->generation != generation || generation != s.generation) return std::nullopt;
    return MediaForGeneration{std::move(media->path), media->generation, media->item_id, s.last_position};
  });
}

NativeVideoCapabilities capabilities(NativeVideoState& state) {
  return state.capabilities.with([](NativeVideoCapabilities& c) { return c; });
}

// The two copies change under separate locks, so for a moment a reader may see the new mode in one
// and the old in the other.
void set_desktop_player_mode(NativeVideoState& state, DesktopPlayerMode mode) {
  state.capabilities.with([&](NativeVideoCapabilities& c) { c.desktop_player_mode = mode; });
  state.state.with([&](PresentationState& s) { s.capabilities.desktop_player_mode = mode; });
}

// Stored as text in the playback values, so the next snapshot carries it; reset_playback puts it
// back to "fit".
void store_display_mode(NativeVideoState& state, NativeDisplayMode mode) {
  state.state.with([&](PresentationState& s) { s.playback.display_mode = std::string(display_mode_name(mode)); });
}

// The sender is copied out so that the runtime lock is not held while the caller sends.
std::optional<Sender<helper_process::HelperSessionMessage>> runtime_command_sender(NativeVideoState& state) {
  return state.runtime.with(
      [](std::optional<NativeVideoRuntime>& runtime) -> std::optional<Sender<helper_process::HelperSessionMessage>> {
        if (!runtime) return std::nullopt;
        return runtime->command_sender;
      });
}

void clear_runtime_owner(NativeVideoState& state) {
  state.runtime_owner.with([](std::optional<RuntimeOwner>& owner) { owner.reset(); });
}

double first_frame_latency_ms(const NativeVideoState& state) { return state.first_frame_latency_ms.load(); }

std::shared_ptr<NativeVideoState> AppHandle::native_video_state() const {
  return shell ? shell->state().get<NativeVideoState>() : nullptr;
}

// For callers that cannot go on without the record: a missing one throws here instead of giving a
// null pointer.
std::shared_ptr<NativeVideoState> AppHandle::require_native_video_state() const {
  auto state = native_video_state();
  if (!state)
    throw std::logic_error("state() called before manage() for quillmarsh_lib::native_video::commands::NativeVideoState");
  return state;
}

}  // namespace quillmarsh::native_video::commands
