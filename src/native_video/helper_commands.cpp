/*
 * Turns a HelperCommand into its line of JSON and either returns the text or sends it to a file
 * descriptor. Both routes share write_object, which emits the line in small pieces through a sink:
 * one sink appends to a string, the other calls fd_write_all. The steps return bool and are joined
 * with &&, so the first piece a sink refuses ends the line there. The two public callers add the
 * line feed themselves after the closing brace. A separate check compares the peer's protocol
 * number with the local one.
 */
#include "native_video/helper_commands.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <unistd.h>

#include "native_video/json_value.h"

namespace quillmarsh::native_video::helper_process {

namespace {

// Builds a command's line piece by piece; `Sink` receives each piece (a string, or a pipe).
template <class Sink>
class LineWriter {
 public:
  // Keeps only a reference, so the sink has to outlive the writer; write_object meets this by
  // making the writer a local.
  explicit LineWriter(Sink& sink) : sink_(sink) {}

  bool raw(std::string_view piece) { return sink_(piece); }
  bool string(std::string_view text) {
    std::string quoted;
    append_json_string(quoted, text);
    return sink_(quoted);
  }
  // The comma comes first without a check for an earlier member. That works because write_object
  // has already written the "type" pair before any call gets here.
  bool name(std::string_view member) { return raw(",") && string(member) && raw(":"); }

  bool value(std::uint64_t v) {
    // 24 characters hold any 64-bit value: the largest unsigned one has 20 digits. to_chars
    // therefore cannot run out of room, and `ec` is left unread.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  }
  bool value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  bool value(std::uint8_t v) { return value(static_cast<std::uint64_t>(v)); }
  bool value(std::int64_t v) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  }
  // JSON has no literal for infinity or NaN, so such a number goes out as null and its member name
  // stays in the line.
  bool value(double v) { return std::isfinite(v) ? raw(shortest_double(v)) : raw("null"); }
  bool value(bool v) { return raw(v ? "true" : "false"); }
  // Text members have to be std::string to land here. A string literal would convert to bool first
  // and come out as true.
  bool value(const std::string& v) { return string(v); }
  bool value(const std::optional<std::string>& v) { return v ? string(*v) : raw("null"); }

  template <class T>
  bool member(std::string_view member_name, const T& v) {
    return name(member_name) && value(v);
  }

 private:
  Sink& sink_;
};

template <class Sink>
bool write_members(LineWriter<Sink>& w, const HelperCommand& command) {
  using namespace command;
  // The member names and their order on the wire are set here by hand, not derived from the
  // structs, so a field added to a struct is not sent until its branch names it.
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return w.member("protocol_version", c.protocol_version);
        } else if constexpr (std::is_same_v<T, OpenMedia>) {
          return w.member("generation", c.generation) && w.member("item_id", c.item_id) &&
                 w.member("path", c.path) && w.member("resume_position", c.resume_position) &&
                 w.member("autoplay", c.autoplay);
        } else if constexpr (std::is_same_v<T, CloseMedia>) {
          return w.member("generation", c.generation);
        } else if constexpr (std::is_same_v<T, SetViewport>) {
          return w.member("width", c.width) && w.member("height", c.height) &&
                 w.member("scale_factor", c.scale_factor);
        } else if constexpr (std::is_same_v<T, SetVisible>) {
          return w.member("visible", c.visible);
        } else if constexpr (std::is_same_v<T, SetPaused>) {
          return w.member("paused", c.paused);
        } else if constexpr (std::is_same_v<T, Seek>) {
          return w.member("position", c.position);
        } else if constexpr (std::is_same_v<T, SetVolume>) {
          return w.member("volume", c.volume);
        } else if constexpr (std::is_same_v<T, SetMuted>) {
          return w.member("muted", c.muted);
        } else if constexpr (std::is_same_v<T, SetSpeed>) {
          return w.member("speed", c.speed);
        } else if constexpr (std::is_same_v<T, SelectAudioTrack>) {
          return w.member("track_id", c.track_id);
        } else if constexpr (std::is_same_v<T, SelectSubtitleTrack>) {
          return w.member("track_id", c.track_id);
        } else if constexpr (std::is_same_v<T, SetSubtitleDelay>) {
          return w.member("seconds", c.seconds);
        } else if constexpr (std::is_same_v<T, RegisterSubtitleTrack>) {
          return w.member("generation", c.generation) && w.member("id", c.id) && w.member("path", c.path) &&
                 w.member("label", c.label) && w.member("language", c.language) && w.member("select", c.select);
        } else if constexpr (std::is_same_v<T, SetInterpolation>) {
          return w.member("engine", c.engine) && w.member("preset", c.preset) &&
                 w.member("target_fps", c.target_fps);
        } else if constexpr (std::is_same_v<T, PointerMove>) {
          return w.member("x", c.x) && w.member("y", c.y);
        } else if constexpr (std::is_same_v<T, PointerDown> || std::is_same_v<T, PointerUp>) {
          return w.member("x", c.x) && w.member("y", c.y) && w.member("button", c.button);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          return w.member("delta_x", c.delta_x) && w.member("delta_y", c.delta_y);
        } else if constexpr (std::is_same_v<T, Key>) {
          return w.member("key", c.key) && w.member("pressed", c.pressed);
        } else if constexpr (std::is_same_v<T, SetHudVisible>) {
          return w.member("visible", c.visible);
        } else {
          // Makes a newly added command kind a compile error until it gets a branch of its own,
          // instead of letting it be written as SetFullscreen.
          static_assert(std::is_same_v<T, SetFullscreen>);
          return w.member("fullscreen", c.fullscreen);
        }
      },
      command);
}

// Everything up to and including the closing brace.
template <class Sink>
bool write_object(Sink& sink, const HelperCommand& command) {
  LineWriter<Sink> w(sink);
  // SetPaused{true} gives {"type":"set_paused","paused":true}.
  return w.raw("{") && w.string("type") && w.raw(":") && w.string(helper_command_type(command)) &&
         write_members(w, command) && w.raw("}");
}

}  // namespace

std::string_view helper_command_type(const HelperCommand& command) {
  // Looked up by variant index, so the order must match HelperCommand's alternatives. The
  // assertion below catches a wrong count but not two swapped names.
  static constexpr std::string_view names[] = {
      "hello",          "open_media",          "close_media",
      "set_viewport",   "set_visible",         "set_paused",
      "seek",           "set_volume",          "set_muted",
      "set_speed",      "select_audio_track",  "select_subtitle_track",
      "set_subtitle_delay", "register_subtitle_track", "set_interpolation",
      "pointer_move",   "pointer_down",        "pointer_up",
      "scroll",         "key",                 "set_hud_visible",
      "set_fullscreen"};
  static_assert(std::size(names) == std::variant_size_v<HelperCommand>);
  return names[command.index()];
}

std::string encode_helper_command(const HelperCommand& command) {
  std::string line;
  auto sink = [&](std::string_view piece) {
    line.append(piece);
    // Appending never refuses a piece, which is why write_object's result is not looked at below.
    return true;
  };
  write_object(sink, command);
  line.push_back('\n');
  return line;
}

Status write_helper_command(int fd, const HelperCommand& command) {
  Status failure = Status::success();
  auto sink = [&](std::string_view piece) {
    // Overwritten by each piece; since a false result stops the line at once, it still holds the
    // failing piece's cause when the message is built.
    failure = fd_write_all(fd, piece);
    return failure.ok();
  };
  if (!write_object(sink, command)) return Status::failure("failed to encode helper command: " + failure.error());
  if (Status status = fd_write_all(fd, "\n"); !status)
    return Status::failure("failed to write helper command: " + status.error());
  return Status::success();
}

Status fd_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted call took no bytes, so the same range is tried again. Any other error,
      // including a full non-blocking descriptor, ends the call with earlier bytes already
      // written.
      if (errno == EINTR) continue;
      return Status::failure(std::error_code(errno, std::system_category()).message());
    }
    if (written == 0) return Status::failure("failed to write whole buffer");
    // After a short write only the rest is offered: if 4 of 10 bytes were taken, the next round
    // writes the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status::success();
}

Status check_protocol_version(std::uint32_t peer_version) {
  // One unsigned comparison covers both ends of the range. Peer 1999 gives 999 and passes, 2000
  // gives 1000 and fails, and 999 wraps round to 4294967295 and fails too.
  if (static_cast<std::uint32_t>(peer_version - LOCAL_PROTOCOL_VERSION) <= 999) return Status::success();
  return Status::failure("incompatible native-video protocol: local " + std::to_string(LOCAL_PROTOCOL_VERSION) +
                         ", peer " + std::to_string(peer_version));
}

}  // namespace quillmarsh::native_video::helper_process
