/*
 * Dispatches the page's commands by name: run_native_video_command compares invocation.command
 * with one branch after another, and the matching branch reads its arguments, calls into
 * native_video::commands and turns the result into JSON text. Every branch except the viewport one
 * also looks up the shared NativeVideoState. Failed Outcome and Status values become CommandError
 * through checked and null_or_error. A new command needs an entry in NAMES, a branch in the
 * dispatcher and, if it has to wait, a place in native_video_command_waits.
 */
#include "commands/native_video.h"

#include "commands/arguments.h"
#include "native_video/commands/app_handle.h"
#include "native_video/commands/commands.h"
#include "native_video/commands/snapshot.h"
#include "native_video/commands/state.h"
#include "util/log.h"

#include <array>

namespace quillmarsh::commands {
namespace {

namespace nv = native_video::commands;

// The size is written out, so list and number change together: dropping a name while keeping 14
// would leave an empty string_view at the end, and is_native_video_command("") would then return
// true.
constexpr std::array<std::string_view, 14> NAMES = {
    "native_video_capabilities",     "native_video_open",
    "native_video_show_image",       "native_video_first_frame",
    "native_video_renderer_failed",  "native_video_release_viewport",
    "native_video_set_viewport",     "native_video_set_display_mode",
    "native_video_set_desktop_player_mode", "native_video_set_paused",
    "native_video_set_muted",        "native_video_set_volume",
    "native_video_set_speed",        "native_video_set_interpolation",
};

// What required_variant makes of this table is cast straight to nv::NativeDisplayMode with no
// mapping step, so the order here must stay in step with the enum's values. PLAYER_MODES is tied
// to nv::DesktopPlayerMode in the same way.
constexpr std::array<std::string_view, 3> DISPLAY_MODES = {"fit", "fill", "original"};
constexpr std::array<std::string_view, 3> PLAYER_MODES = {"react", "native", "native_svp"};

// Takes the outcome by value so that its content can be moved out. The error test comes first,
// since value() is only meant for an outcome that succeeded.
template <class T>
T checked(native_video::Outcome<T> outcome) {
  if (!outcome) throw CommandError(outcome.error());
  return std::move(outcome).value();
}

std::string null_or_error(const native_video::Status& status) {
  if (!status) throw CommandError(status.error());
  // A command without a result still has to answer with valid JSON text, hence the literal null.
  return "null";
}

// Callers keep the returned shared_ptr in a local, which holds the state alive until the command's
// body has returned.
std::shared_ptr<nv::NativeVideoState> native_state(shell::Shell& shell, const shell::Invocation& invocation) {
  return managed_state<nv::NativeVideoState>(shell, "state", invocation.command);
}

}  // namespace

bool is_native_video_command(std::string_view name) {
  for (auto known : NAMES)
    if (known == name) return true;
  return false;
}

// The dispatcher does not consult this, so a caller has to ask before it chooses the thread to run
// on.
bool native_video_command_waits(std::string_view name) {
  return name == "native_video_open" || name == "native_video_release_viewport" ||
         name == "native_video_set_viewport" || name == "native_video_set_display_mode";
}

std::string run_native_video_command(shell::Shell& shell, const shell::Invocation& invocation) {
  const auto& name = invocation.command;
  const auto app = nv::app_handle(shell);

  if (name == "native_video_capabilities") {
    auto state = native_state(shell, invocation);
    const auto record = nv::capabilities(*state);
    util::log::get("quillmarsh_lib::native_video::commands")
        ->info("[NativeVideo] capabilities desktop={} available={} safe_mode={}", record.desktop_shell,
               record.native_renderer_available, record.safe_mode);
    return nv::capabilities_json(record);
  }
  if (name == "native_video_open") {
    auto state = native_state(shell, invocation);
    // Arguments are read one statement at a time, so with several bad ones the first in this order
    // decides the error.
    const auto item_id = deserialize_i64_arg(invocation, "itemId");
    const auto path = required_string(invocation, "path");
    const auto resume = required_f64(invocation, "resumePosition");
    return checked(nv::snapshot_response(nv::native_video_open(app, *state, item_id, path, resume)));
  }
  if (name == "native_video_show_image") {
    auto state = native_state(shell, invocation);
    const auto item_id = deserialize_i64_arg(invocation, "itemId");
    return nv::write_snapshot_json(nv::native_video_show_image(app, *state, item_id));
  }
  if (name == "native_video_first_frame") {
    auto state = native_state(shell, invocation);
    const auto generation = required_u64(invocation, "generation");
    return nv::optional_snapshot_response(nv::native_video_first_frame(*state, generation));
  }
  if (name == "native_video_renderer_failed") {
    auto state = native_state(shell, invocation);
    const auto generation = required_u64(invocation, "generation");
    return nv::optional_snapshot_response(nv::native_video_renderer_failed(*state, generation));
  }
  if (name == "native_video_release_viewport") {
    auto state = native_state(shell, invocation);
    const auto generation = required_u64(invocation, "generation");
    return checked(nv::native_video_release_viewport(app, *state, generation)) ? "true" : "false";
  }
  if (name == "native_video_set_viewport") {
    // No state lookup here: this body works from the app handle and the request alone.
    const auto request = required_viewport_request(invocation, "request");
    return null_or_error(nv::native_video_set_viewport(app, request));
  }
  if (name == "native_video_set_display_mode") {
    auto state = native_state(shell, invocation);
    const auto mode = static_cast<nv::NativeDisplayMode>(required_variant(invocation, "mode", DISPLAY_MODES));
    return null_or_error(nv::native_video_set_display_mode(app, *state, mode));
  }
  if (name == "native_video_set_desktop_player_mode") {
    // The mode is read before the state is looked up, the reverse of the other branches, so a bad
    // mode is what gets reported first.
    const auto mode = static_cast<nv::DesktopPlayerMode>(required_variant(invocation, "mode", PLAYER_MODES));
    auto state = native_state(shell, invocation);
    return nv::capabilities_json(nv::native_video_set_desktop_player_mode(*state, mode));
  }
  if (name == "native_video_set_interpolation") {
    auto state = native_state(shell, invocation);
    const auto engine = required_string(invocation, "engine");
    const auto preset = optional_string(invocation, "preset");
    const auto target_fps = required_u32(invocation, "targetFps");
    return null_or_error(nv::native_video_set_interpolation(*state, engine, preset, target_fps));
  }
  if (name == "native_video_set_paused") {
    auto state = native_state(shell, invocation);
    return null_or_error(nv::native_video_set_paused(*state, required_bool(invocation, "paused")));
  }
  if (name == "native_video_set_muted") {
    auto state = native_state(shell, invocation);
    const bool muted = required_bool(invocation, "muted");
    // Muting has no function of its own in nv; the runtime command is built here and sent
    // directly.
    return null_or_error(nv::send_runtime_command(*state, native_video::helper_process::command::SetMuted{muted}));
  }
  if (name == "native_video_set_volume") {
    auto state = native_state(shell, invocation);
    return null_or_error(nv::native_video_set_volume(*state, required_f64(invocation, "volume")));
  }
  if (name == "native_video_set_speed") {
    auto state = native_state(shell, invocation);
    return null_or_error(nv::native_video_set_speed(*state, required_f64(invocation, "speed")));
  }
  // Also reached by a name that was added to NAMES but has no branch above.
  throw CommandError(name + " is not available yet");
}

}  // namespace quillmarsh::commands
