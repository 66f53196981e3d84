/*
 * Carries out the page's native video commands by changing the shared state, handing window work
 * to the main thread and sending playback commands to the runtime. Opening a video or showing an
 * image starts a new generation while holding the transition lock, and that number ties later
 * steps, fallbacks and reports to the media they belong to. An open goes through state, viewport
 * attach, path check, runtime start and OpenMedia in that order, and a failure on the way falls
 * back to the web player. The simpler playback commands check their values and go through
 * send_runtime_command.
 */
#include "native_video/commands/commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "native_video/commands/presentation.h"
#include "native_video/commands/runtime.h"
#include "util/log.h"
#include "util/text.h"

namespace quillmarsh::native_video::commands {

namespace {

using helper_process::HelperCommand;
namespace hc = helper_process::command;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::native_video::commands"); }

std::string joined(std::string_view head, std::string_view tail) {
  std::string text(head);
  text += tail;
  return text;
}

// An optional text as the log line shows it: Some("…") or None.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    // Quotes and backslashes get a backslash in front, so a"b is shown as Some("a\"b"); other
    // characters, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

void post_hide_presentation(const AppHandle& app) {
  // Its answer, and a failed hand-over, are of no interest to the command.
  (void)app.post_main([app] { (void)presentation_slot(app)->set_presentation_visible(false); });
}

}  // namespace

// Three kinds of failure come back as one Status: the hand-over failed, no answer came, or the job
// itself answered with a failure, which is passed on without a prefix. A timeout does not cancel
// the job, which may still run after this returns, so jobs must capture by value and never refer
// to the caller's locals.
Status gtk_call(const AppHandle& app, std::function<void(ReplySender)> job, const GtkCallTexts& texts) {
  auto channel = make_reply_channel();
  // std::function needs a copyable callable, so the sender sits behind a shared pointer that
  // copies of the job have in common.
  auto sender = std::make_shared<ReplySender>(std::move(channel.sender));
  // The job takes the sender; dropped unrun, it takes the sender with it,
  // which the wait below sees as a closed channel.
  const auto posted = app.post_main([job = std::move(job), sender]() mutable { job(std::move(*sender)); });
  // Gives up this function's own hold on the sender. If it were kept, a job dropped unrun would
  // leave the channel open and the wait would last its full time.
  sender.reset();
  if (!posted) return Status::failure(joined(texts.schedule, posted.error()));
  auto answer = recv_reply_timeout(channel.receiver);
  if (!answer) return Status::failure(joined(texts.timeout, answer.error()));
  return std::move(answer).value();
}

Outcome<PresentationSnapshot> native_video_open(const AppHandle& app, NativeVideoState& state, std::int64_t item_id,
                                                const std::string& path, double resume_position) {
  // Held until the function returns, so that another open or a show-image on this state cannot
  // interleave with the steps below.
  auto transition = state.transition.hold();

  // A nan, infinite or negative position starts from the beginning: -3 becomes 0, while 12.5 is
  // kept.
  const double resume = std::isfinite(resume_position) && resume_position > 0.0 ? resume_position : 0.0;
  std::uint64_t generation = 0;
  auto snapshot = state.state.with([&](PresentationState& s) {
    s.generation = next_generation(s.generation);
    generation = s.generation;
    s.presentation_item = item_id;
    s.last_position = resume;
    s.playback = reset_playback(item_id, generation, resume);
    if (native_path_eligible(s.capabilities))
      s.presentation = presentation::PreparingNative{generation};
    else
      s.presentation = presentation::WebFallback{generation, resume};
    return presentation_snapshot(s);
  });
  // With the native path not eligible, the web fallback is a normal answer, not an error; the path
  // is not examined and no runtime is started.
  if (snapshot.presentation != PresentationKind::PreparingNative) return snapshot;

  state.pending_first_frame.with([&](std::optional<PendingFirstFrame>& pending) {
    pending = PendingFirstFrame{generation, std::chrono::steady_clock::now()};
  });
  state.first_frame_latency_ms.store(0.0);

  // The page learns of a failure from the error; the fallback's snapshot
  // goes nowhere.
  auto fail = [&](std::string text) {
    (void)fall_back_to_web(state, generation);
    return Outcome<PresentationSnapshot>::failure(std::move(text));
  };

  if (path.empty()) return fail("native video path is empty");
  auto web_view = app.window("main");
  if (!web_view) return fail("main WebView window is unavailable");
  const auto attached = gtk_call(
      app,
      [app, web_view](ReplySender reply) { presentation_slot(app)->attach(app, web_view, std::move(reply)); },
      ATTACH_TEXTS);
  if (!attached) return fail(joined("native viewport attach failed: ", attached.error()));

  std::error_code error;
  // Resolves links and relative parts, and reports a missing file through the error code instead
  // of throwing. The runtime is given this resolved path, not the caller's text.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) return fail(joined("native video path is unavailable: ", error.message()));
  if (!std::filesystem::is_regular_file(canonical, error)) return fail("native video path is not a regular file");

  auto started = start_runtime(state, app);
  if (!started) return fail(started.error());
  // Only the sender is moved out of the result, so its epoch can still be read below.
  auto sender = std::move(started.value().sender);

  post_hide_presentation(app);
  set_runtime_owner(state, started.value().epoch, generation);

  const auto path_text = util::utf8_lossy(canonical.native());
  // Sent directly because send_runtime_command refuses OpenMedia. The generation goes with it, so
  // the runtime knows which open it serves.
  auto sent = send_on_runtime(
      sender, hc::OpenMedia{.generation = generation, .item_id = item_id, .path = path_text,
                            .resume_position = resume, .autoplay = true});
  if (!sent) {
    // The owner was already set above, so this failure must clear it as well as fall back, which
    // is why it does not go through fail.
    clear_runtime_owner(state);
    (void)fall_back_to_web(state, generation);
    return Outcome<PresentationSnapshot>::failure(std::string(RUNTIME_NOT_RUNNING));
  }

  // Recorded only once OpenMedia has been queued, so an open that failed earlier never replaces
  // the media selection.
  state.media.with([&](std::optional<MediaSelection>& media) {
    media = MediaSelection{path_text, generation, item_id};
  });
  state.recovery_generation.with([](std::optional<std::uint64_t>& recovery) { recovery.reset(); });
  return snapshot;
}

PresentationSnapshot native_video_show_image(const AppHandle& app, NativeVideoState& state, std::int64_t item_id) {
  auto transition = state.transition.hold();
  // Must be read before the generation advances: CloseMedia below has to name the media that was
  // open, not the image's new generation.
  const auto previous = current_generation(state);
  auto snapshot = state.state.with([&](PresentationState& s) {
    s.generation = next_generation(s.generation);
    s.presentation_item = item_id;
    s.last_position = 0.0;
    s.playback = reset_playback(item_id, s.generation, 0.0);
    s.presentation = presentation::ReactImage{item_id, s.generation};
    return presentation_snapshot(s);
  });
  state.media.with([](std::optional<MediaSelection>& media) { media.reset(); });
  clear_runtime_owner(state);
  // With no runtime there is nothing to close, and a refused send is ignored, so showing an image
  // succeeds either way.
  if (auto sender = runtime_command_sender(state))
    (void)sender->send(helper_process::session_message::Command{hc::CloseMedia{previous}});
  post_hide_presentation(app);
  return snapshot;
}

std::optional<PresentationSnapshot> native_video_first_frame(NativeVideoState& state, std::uint64_t generation) {
  return mark_first_frame_presented(state, generation);
}

std::optional<PresentationSnapshot> native_video_renderer_failed(NativeVideoState& state, std::uint64_t generation) {
  return fall_back_to_web(state, generation);
}

Outcome<bool> native_video_release_viewport(const AppHandle& app, NativeVideoState& state, std::uint64_t generation) {
  // A release for an older generation answers false, not an error, and leaves the viewport alone,
  // since it now belongs to newer media.
  if (generation != current_generation(state)) return false;
  const auto released = gtk_call(
      app,
      [app](ReplySender reply) {
        (void)send_reply(reply, presentation_slot(app)->set_presentation_visible(false));
      },
      RELEASE_VIEWPORT_TEXTS);
  if (!released) return Outcome<bool>::failure(released.error());
  return true;
}

Status native_video_set_viewport(const AppHandle& app, const NativeViewportRequest& request) {
  return gtk_call(
      app,
      [app, request](ReplySender reply) { (void)send_reply(reply, presentation_slot(app)->apply_viewport(request)); },
      SET_VIEWPORT_TEXTS);
}

Status native_video_set_display_mode(const AppHandle& app, NativeVideoState& state, NativeDisplayMode mode) {
  // Stored before the main thread is asked, so the new mode stays in the state even when the
  // hand-over fails or times out.
  store_display_mode(state, mode);
  return gtk_call(
      app,
      [app, mode](ReplySender reply) {
        apply_display_mode(app, mode);
        (void)send_reply(reply, Status::success());
      },
      DISPLAY_MODE_TEXTS);
}

void apply_display_mode(const AppHandle& app, NativeDisplayMode mode) { presentation_slot(app)->apply_display_mode(mode); }

NativeVideoCapabilities native_video_set_desktop_player_mode(NativeVideoState& state, DesktopPlayerMode mode) {
  set_desktop_player_mode(state, mode);
  return capabilities(state);
}

Status native_video_set_interpolation(NativeVideoState& state, const std::string& engine,
                                      const std::optional<std::string>& preset, std::uint32_t target_fps) {
  if (engine != "off" && engine != "svp")
    return Status::failure(joined("unsupported native interpolation engine: ", engine));
  // Both ends are allowed: 24 and 240 pass, 23 and 241 fail. The check also applies when the
  // engine is "off", so that request needs a target in range too.
  if (target_fps < 24 || target_fps > 240)
    return Status::failure("native interpolation target FPS must be between 24 and 240");
  logger()->info("[NativeVideo] interpolation request engine={} preset={} target_fps={}", engine,
                 debug_optional(preset), target_fps);
  return send_runtime_command(state, hc::SetInterpolation{engine, preset, target_fps});
}

Status native_video_set_paused(NativeVideoState& state, bool paused) {
  return send_runtime_command(state, hc::SetPaused{paused});
}

Status native_video_set_muted(NativeVideoState& state, bool muted) {
  return send_runtime_command(state, hc::SetMuted{muted});
}

Status native_video_set_volume(NativeVideoState& state, double volume) {
  // std::clamp would let nan through, so it is refused first. Infinity is refused as well rather
  // than clamped; a finite 1.7 becomes 1.0.
  if (!std::isfinite(volume)) return Status::failure("native video volume must be finite");
  return send_runtime_command(state, hc::SetVolume{std::clamp(volume, 0.0, 1.0)});
}

Status native_video_set_speed(NativeVideoState& state, double speed) {
  if (!std::isfinite(speed)) return Status::failure("native video speed must be finite");
  // Finite speeds outside the range are adjusted, not refused: 3.0 becomes 2.0 and 0.1 becomes
  // 0.5.
  return send_runtime_command(state, hc::SetSpeed{std::clamp(speed, 0.5, 2.0)});
}

Status send_runtime_command(NativeVideoState& state, HelperCommand command) {
  // Opening and closing must go together with changes to the generation, owner and media
  // selection, which a bare send would leave out of step.
  if (std::holds_alternative<hc::OpenMedia>(command) || std::holds_alternative<hc::CloseMedia>(command))
    return Status::failure("media lifecycle commands must use the coordinator");
  auto sender = runtime_command_sender(state);
  if (!sender) return Status::failure(std::string(RUNTIME_NOT_RUNNING));
  return send_on_runtime(*sender, std::move(command));
}

Status send_on_runtime(Sender<helper_process::HelperSessionMessage>& sender, HelperCommand command) {
  // send hands the value back when the receiver is gone, so a filled result means failure, and the
  // returned command is dropped. Success means only that the command was queued, not that the
  // runtime has acted on it.
  if (sender.send(helper_process::session_message::Command{std::move(command)}))
    return Status::failure(std::string(RUNTIME_NOT_RUNNING));
  return Status::success();
}

}  // namespace quillmarsh::native_video::commands
