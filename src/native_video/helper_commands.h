// The commands the program gives the native video helper: one compact JSON object per line on the helper's
// standard input, its `type` first and its members in a fixed order, none ever left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_video/outcome.h"

namespace quillmarsh::native_video::helper_process {

// The program's protocol number, sent in "hello"; a helper speaking 1000 to 1999 is understood.
inline constexpr std::uint32_t LOCAL_PROTOCOL_VERSION = 1000;

namespace command {

struct Hello {
  std::uint32_t protocol_version = LOCAL_PROTOCOL_VERSION;
};
struct OpenMedia {
  std::uint64_t generation = 0;
  std::int64_t item_id = 0;
  std::string path;
  double resume_position = 0.0;
  bool autoplay = false;
};
struct CloseMedia {
  std::uint64_t generation = 0;
};
struct SetViewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};
struct SetVisible {
  bool visible = false;
};
struct SetPaused {
  bool paused = false;
};
struct Seek {
  double position = 0.0;
};
struct SetVolume {
  double volume = 1.0;
};
struct SetMuted {
  bool muted = false;
};
struct SetSpeed {
  double speed = 1.0;
};
struct SelectAudioTrack {
  std::string track_id;
};
struct SelectSubtitleTrack {
  std::optional<std::string> track_id;  // none turns subtitles off
};
struct SetSubtitleDelay {
  double seconds = 0.0;
};
struct RegisterSubtitleTrack {
  std::uint64_t generation = 0;
  std::string id;
  std::string path;
  std::string label;
  std::optional<std::string> language;
  bool select = false;
};
struct SetInterpolation {
  std::string engine;
  std::optional<std::string> preset;
  std::uint32_t target_fps = 0;
};
struct PointerMove {
  double x = 0.0;
  double y = 0.0;
};
struct PointerDown {
  double x = 0.0;
  double y = 0.0;
  std::uint8_t button = 0;
};
struct PointerUp {
  double x = 0.0;
  double y = 0.0;
  std::uint8_t button = 0;
};
struct Scroll {
  double delta_x = 0.0;
  double delta_y = 0.0;
};
struct Key {
  std::string key;
  bool pressed = false;
};
struct SetHudVisible {
  bool visible = false;
};
struct SetFullscreen {
  bool fullscreen = false;
};

}  // namespace command

// The 22 kinds, in their fixed order.
using HelperCommand =
    std::variant<command::Hello, command::OpenMedia, command::CloseMedia, command::SetViewport, command::SetVisible,
                 command::SetPaused, command::Seek, command::SetVolume, command::SetMuted, command::SetSpeed,
                 command::SelectAudioTrack, command::SelectSubtitleTrack, command::SetSubtitleDelay,
                 command::RegisterSubtitleTrack, command::SetInterpolation, command::PointerMove,
                 command::PointerDown, command::PointerUp, command::Scroll, command::Key, command::SetHudVisible,
                 command::SetFullscreen>;

// The command's `type` ("open_media").
std::string_view helper_command_type(const HelperCommand& command);

// The command's whole line, line feed included, for a caller that queues bytes rather than writing them at
// once (the same bytes write_helper_command puts on the pipe).
std::string encode_helper_command(const HelperCommand& command);

// Writes the command's line to `fd` piece by piece through fd_write_all. A failure up to the closing brace
// gives "failed to encode helper command: " and the cause, a failure of the line feed "failed to write helper
// command: " and the cause; the pipe may then hold part of a line, so the caller writes nothing more.
Status write_helper_command(int fd, const HelperCommand& command);

// Writes all of `bytes`, repeating a write a signal interrupted and going on after short writes. A write that
// takes nothing fails with "failed to write whole buffer"; any other failure gives the system's text.
Status fd_write_all(int fd, std::string_view bytes);

// Success when the helper's version is one of 1000 to 1999; else "incompatible native-video protocol: local
// 1000, peer <version>".
Status check_protocol_version(std::uint32_t peer_version);

}  // namespace quillmarsh::native_video::helper_process
