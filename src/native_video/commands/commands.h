// The bodies of the page's native video commands. Each runs to its answer on
// the thread that delivers it; those that wait for the main thread (open's
// attach, the viewport release and update, the display mode) must not be
// delivered on it while it is busy elsewhere, so the dispatcher runs them on
// the blocking pool. A broken lock of the state surfaces as LockBroken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "native_video/channel.h"
#include "native_video/commands/app_handle.h"
#include "native_video/commands/state.h"
#include "native_video/commands/viewport_request.h"
#include "native_video/helper_commands.h"
#include "native_video/helper_session.h"
#include "native_video/outcome.h"
#include "native_video/reply_channel.h"

namespace quillmarsh::native_video::commands {

inline constexpr std::string_view RUNTIME_NOT_RUNNING = "native video runtime is not running";

// The texts of one command's work on the main thread.
struct GtkCallTexts {
  std::string_view schedule;  // the hand-over failed: + the shell's text
  std::string_view timeout;   // no answer within 2 seconds: + the wait's text
};

inline constexpr GtkCallTexts RELEASE_VIEWPORT_TEXTS{"failed to schedule native viewport release: ",
                                                     "native viewport release timed out: "};
inline constexpr GtkCallTexts SET_VIEWPORT_TEXTS{"failed to schedule native viewport update: ",
                                                 "native viewport update timed out: "};
inline constexpr GtkCallTexts DISPLAY_MODE_TEXTS{"failed to schedule native display-mode update: ",
                                                 "native display-mode update timed out: "};
inline constexpr GtkCallTexts ATTACH_TEXTS{"failed to access native WebView: ", "native viewport attachment timed out: "};

// Hands `job` (which answers on the reply sender it is given) to the main
// thread and waits up to 2 seconds for its answer.
Status gtk_call(const AppHandle& app, std::function<void(ReplySender)> job, const GtkCallTexts& texts);

Outcome<PresentationSnapshot> native_video_open(const AppHandle& app, NativeVideoState& state, std::int64_t item_id,
                                                const std::string& path, double resume_position);
PresentationSnapshot native_video_show_image(const AppHandle& app, NativeVideoState& state, std::int64_t item_id);
std::optional<PresentationSnapshot> native_video_first_frame(NativeVideoState& state, std::uint64_t generation);
std::optional<PresentationSnapshot> native_video_renderer_failed(NativeVideoState& state, std::uint64_t generation);
Outcome<bool> native_video_release_viewport(const AppHandle& app, NativeVideoState& state, std::uint64_t generation);
Status native_video_set_viewport(const AppHandle& app, const NativeViewportRequest& request);
Status native_video_set_display_mode(const AppHandle& app, NativeVideoState& state, NativeDisplayMode mode);
NativeVideoCapabilities native_video_set_desktop_player_mode(NativeVideoState& state, DesktopPlayerMode mode);
Status native_video_set_interpolation(NativeVideoState& state, const std::string& engine,
                                      const std::optional<std::string>& preset, std::uint32_t target_fps);
Status native_video_set_paused(NativeVideoState& state, bool paused);
Status native_video_set_muted(NativeVideoState& state, bool muted);
Status native_video_set_volume(NativeVideoState& state, double volume);
Status native_video_set_speed(NativeVideoState& state, double speed);

// An ordinary playback command to the running runtime (never open_media or
// close_media, which only the open and the show-image send).
Status send_runtime_command(NativeVideoState& state, helper_process::HelperCommand command);
// Sends on a given sender; "native video runtime is not running" when its
// channel is closed.
Status send_on_runtime(Sender<helper_process::HelperSessionMessage>& sender, helper_process::HelperCommand command);

// The state half of a display-mode change, on the main thread: the
// presentation remembers and applies the mode.
void apply_display_mode(const AppHandle& app, NativeDisplayMode mode);

}  // namespace quillmarsh::native_video::commands
