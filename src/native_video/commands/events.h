// The events the native player sends to the page: their names, the JSON form of every helper event (the
// payload of `native-video-event`), the runtime's error text, the two runtime-end events, and the three
// actions of the on-screen controls that the page decides on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native_video/commands/json_text.h"
#include "native_video/event_records.h"
#include "native_video/helper_events.h"

namespace quillmarsh::native_video::commands {

struct AppHandle;
struct NativeVideoState;

inline constexpr std::string_view NATIVE_VIDEO_EVENT = "native-video-event";
inline constexpr std::string_view RUNTIME_ERROR_EVENT = "native-video-runtime-error";
inline constexpr std::string_view RUNTIME_RECOVERED_EVENT = "native-video-runtime-recovered";
inline constexpr std::string_view RUNTIME_EXITED_EVENT = "native-video-runtime-exited";
inline constexpr std::string_view WHISPER_STATUS_EVENT = "native-video-whisper-status";

// One helper event as the page receives it: `type` first, then the kind's fields in their order.
std::string native_video_event_json(const helper_process::NativeVideoEvent& event);
void write_track_json(JsonText& json, const helper_process::TrackInfo& track);
void write_subtitle_style_json(JsonText& json, const helper_process::SubtitleStyle& style);

// Each answers whether the delivery succeeded; every caller drops a failure without a word.
bool emit_native_video_event(const AppHandle& app, helper_process::NativeVideoEvent event);
bool emit_runtime_error(const AppHandle& app, std::string text);
// A named event whose payload is already JSON text.
bool emit_json_event(const AppHandle& app, std::string_view event, const std::string& json_text);

// {"generation":G,"reason":"helper_exit"|"runtime_error"}
bool emit_runtime_recovered(const AppHandle& app, std::uint64_t generation, std::string_view reason);
// The bare boolean: whether the helper ended with success.
bool emit_runtime_exited(const AppHandle& app, bool success);

// The on-screen controls' previous, next and close actions: the page decides what follows. Each carries the
// generation current at the moment of the action.
enum class HudAction { NavigatePrevious, NavigateNext, CloseRequested };
bool emit_hud_action(const AppHandle& app, NativeVideoState& state, HudAction action);

}  // namespace quillmarsh::native_video::commands
