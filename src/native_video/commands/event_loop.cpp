/*
 * Drains one helper session's output channel on its own thread and turns each output into state
 * changes, main-thread work and page events. run_native_video_runtime counts the thread as running
 * and calls run_loop, which hands helper events to handle_event and surface packets to
 * handle_surface_message. An event first gets its frame counters merged, then its generation
 * checked, then its action run, and is forwarded to the page last. An exit or a failure ends the
 * loop through end_of_session, which tries a restart before the page is told. The presentation
 * state is shared with other threads, so it is changed under its lock, and the process-wide loop
 * count lets a caller wait for these threads to finish.
 */
#include "native_video/commands/event_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/events.h"
#include "native_video/commands/frame_counters.h"
#include "native_video/commands/presentation.h"
#include "native_video/commands/runtime_labels.h"
#include "native_video/commands/snapshot.h"
#include "native_video/commands/state.h"
#include "native_video/commands/surfaces.h"
#include "native_video/dmabuf_registry.h"
#include "util/log.h"

namespace quillmarsh::native_video::commands {

namespace hp = helper_process;

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::native_video::commands"); }

// The mutex guards running, and changed is signalled when the count falls; a rise needs no signal
// because waiters wait for a low count.
struct LoopCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
};

// Never destroyed: a loop thread may still be leaving it while the process exits.
LoopCount& loop_count() {
  static auto* count = new LoopCount;
  return *count;
}

// Counts the thread as running for the life of the loop's body.
struct RunningLoop {
  RunningLoop() {
    std::lock_guard lock(loop_count().mutex);
    ++loop_count().running;
  }
  ~RunningLoop() {
    // The count falls and the signal goes out under the mutex that the waiter holds while it
    // checks, so a waiter cannot miss the change between its check and its sleep.
    std::lock_guard lock(loop_count().mutex);
    --loop_count().running;
    loop_count().changed.notify_all();
  }
};

// Adds without wrapping round. The room left above a is max - a, which cannot itself overflow:
// with a two below the maximum, b = 2 gives the maximum exactly and b = 3 is held there too.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// NaN, infinities and negative numbers become 0.0, so times stored from a helper report are always
// finite and not below zero.
double finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0 ? value : 0.0; }

void apply_playback_state(NativeVideoState& state, const hp::event::PlaybackState& e) {
  // The whole report is applied under one hold of the lock, so a reader that takes the lock sees
  // either the old playback values or all of the new ones.
  state.state.with([&](PresentationState& s) {
    if (s.generation != e.generation) return;  // the selection moved on since the event was judged
    auto& p = s.playback;
    p.position = finite_non_negative(e.position);
    s.last_position = p.position;
    p.duration = finite_non_negative(e.duration);
    p.paused = e.paused;
    p.muted = e.muted;
    p.volume = std::clamp(e.volume, 0.0, 1.0);
    // A speed that is not finite falls back to 1.0 before any clamping; finite ones are held to
    // the range, so 8.0 is stored as 4.0 and 0.1 as 0.25.
    p.speed = std::isfinite(e.speed) ? std::clamp(e.speed, 0.25, 4.0) : 1.0;
    p.selected_audio_track = e.selected_audio_track;
    p.selected_subtitle_track = e.selected_subtitle_track;
    p.subtitle_delay = std::clamp(e.subtitle_delay, -30.0, 30.0);
    // Only the exact engine name "svp" switches this on; any other text, an empty one included,
    // switches it off.
    p.svp_enabled = e.interpolation_engine == "svp";
    p.svp_preset = e.interpolation_preset;
    // The target is kept within 24 to 240, so a reported 0 is stored as 24.
    p.svp_target_fps = std::clamp<std::uint32_t>(e.interpolation_target_fps, 24, 240);
  });
}

// The snapshot is built under the lock and returned by value, so the caller sends it to the page
// after the lock is released.
PresentationSnapshot snapshot_of(NativeVideoState& state) {
  return state.state.with([](PresentationState& s) { return presentation_snapshot(s); });
}

void spike_loop(const AppHandle& app, NativeVideoState& state, Sender<RuntimeMessage>& commands,
                const hp::event::PlaybackEnded& e) {
  // Only the presence of the variable counts; even an empty value enables the looping.
  if (std::getenv("QUILLMARSH_NATIVE_RUNTIME_SPIKE_LOOP") == nullptr) return;
  if (current_generation(state) != e.generation) return;
  logger()->info("[NativeVideo] managed runtime spike looping generation {}", e.generation);
  // send yields a true value on failure, so a failed seek skips the unpause and either failure
  // leads to a single error event. The seek goes first so that playback resumes from the start.
  if (commands.send(hp::session_message::Command{hp::HelperCommand(hp::command::Seek{0.0})}) ||
      commands.send(hp::session_message::Command{hp::HelperCommand(hp::command::SetPaused{false})}))
    (void)emit_runtime_error(app, "native video runtime is not running");
}

// Does the native side's part for one event, chosen at compile time by its type. Kinds without a
// branch need nothing here and still reach the page through handle_event.
void run_action(const AppHandle& app, NativeVideoState& state, Sender<RuntimeMessage>& commands,
                const hp::NativeVideoEvent& event) {
  using namespace hp::event;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CapabilitiesChanged>) {
          (void)post_refresh_interpolation_control(app, e.interpolation_engines, e.svp_status);
        } else if constexpr (std::is_same_v<T, FirstFrameReady>) {
          record_first_frame_latency(state, e.generation);
          // No snapshot means there is nothing new to show, so both the log line and the page
          // update are skipped.
          if (auto snapshot = mark_first_frame_presented(state, e.generation)) {
            logger()->info("[NativeVideo] helper first frame ready for generation {}", e.generation);
            (void)emit_presentation_snapshot(app, *snapshot);
          }
        } else if constexpr (std::is_same_v<T, PlaybackState>) {
          // The state is updated before the snapshot is taken, so the snapshot sent to the page
          // already carries this report.
          apply_playback_state(state, e);
          (void)emit_presentation_snapshot(app, snapshot_of(state));
          state.helper_paused.store(e.paused);
          (void)post_refresh_hud_playback(app, e);
        } else if constexpr (std::is_same_v<T, PlaybackEnded>) {
          spike_loop(app, state, commands, e);
        } else if constexpr (std::is_same_v<T, TrackList>) {
          (void)post_refresh_track_selectors(app, e);
        } else if constexpr (std::is_same_v<T, SubtitleTrackAdded>) {
          (void)post_add_subtitle_track_choice(app, e);
        } else if constexpr (std::is_same_v<T, SubtitleText>) {
          (void)post_show_subtitle_lines(app, e);
        } else if constexpr (std::is_same_v<T, Diagnostics>) {
          logger()->info("{}", diagnostics_log_line(e));
          DiagnosticsOverlay overlay{e, std::nullopt, state.diagnostics};
          // A latency of 0.0 stands for none measured, and the overlay's field is then left as it
          // was initialised.
          if (const double latency = first_frame_latency_ms(state); latency != 0.0)
            overlay.first_frame_latency_ms = latency;
          (void)post_diagnostics_overlay(app, std::move(overlay));
        } else if constexpr (std::is_same_v<T, RecoverableError>) {
          (void)post_show_status_text(app, e.message);
        } else if constexpr (std::is_same_v<T, FatalError>) {
          logger()->warn("[NativeVideo] helper reported a fatal error before exit: {}", e.message);
          (void)post_error_text(app, e.message);
        }
      },
      event);
}

// Takes the event by value because the merge edits it in place and the page's copy is moved out of
// it at the end.
void handle_event(const AppHandle& app, NativeVideoState& state, Sender<RuntimeMessage>& commands,
                  hp::NativeVideoEvent event) {
  // Merging comes before the action, so the log line, the overlay and the page all show the same
  // completed numbers.
  if (auto* diagnostics = std::get_if<hp::event::Diagnostics>(&event)) merge_frame_counters(*diagnostics);
  if (is_stale_event(event, current_generation(state))) {
    logger()->debug("[NativeVideo] discarded stale control event: {}", hp::render_helper_event(event));
    return;
  }
  run_action(app, state, commands, event);
  (void)emit_native_video_event(app, std::move(event));
}

// After the session of `epoch` ended: the one restart, or the page learns the native path is gone. True
// when the restart took over.
bool end_of_session(const AppHandle& app, NativeVideoState& state, std::uint64_t epoch, std::string_view reason) {
  // The owner is looked up before the runtime is stopped, so the generation to restart for does
  // not depend on what the stop leaves behind.
  const auto owner = runtime_owner_generation(state, epoch);
  stop_runtime_if_current(state, epoch);
  // Without an owning generation there is nothing to restart for; control falls through to the
  // release, and the false result tells the caller to report the end.
  if (owner) {
    auto recovered = recover_generation(state, app, *owner);
    if (recovered) {
      (void)emit_runtime_recovered(app, *owner, reason);
      return true;
    }
    logger()->warn("[NativeVideo] one-shot helper recovery failed for generation {}: {}", *owner,
                   recovered.error());
  }
  if (auto snapshot = release_runtime_owner(state, epoch)) (void)emit_presentation_snapshot(app, *snapshot);
  return false;
}

// A helper that dies (killed, crashed) while the session is busy with it is noticed first through its
// pipes or its surface socket, so the session reports a failure of that I/O ("surface channel closed",
// a broken pipe, a reset or refused socket) rather than the exit itself. Those failures are the helper's
// exit, and the loop treats them as one: the restart names "helper_exit", and without one the page hears
// "native-video-runtime-exited" (success only for a helper seen ending with status 0).
std::optional<bool> helper_exit_behind(const std::string& failure) {
  // These texts must match the start of the session's failure messages exactly, trailing space
  // included; a reworded message would be handled as a runtime error instead of an exit.
  static constexpr std::string_view io_failures[] = {"failed to read helper surface message: ",
                                                     "failed to release helper surface: ",
                                                     "failed to write helper command: ", "failed to read helper event: "};
  static constexpr std::string_view peer_gone[] = {"surface channel closed", "Broken pipe", "Connection reset by peer",
                                                   "Connection refused"};
  for (auto prefix : io_failures) {
    if (!failure.starts_with(prefix)) continue;
    // For "failed to write helper command: Broken pipe" the cause is "Broken pipe", which matches
    // and gives false, as no zero exit status ends the text. An unlisted cause gives no value at
    // all, which means this was not an exit.
    const std::string_view cause = std::string_view(failure).substr(prefix.size());
    for (auto gone : peer_gone)
      if (cause.starts_with(gone)) return cause.ends_with("helper exited with exit status: 0");
  }
  return std::nullopt;
}

void session_exited(const AppHandle& app, NativeVideoState& state, std::uint64_t epoch, bool success) {
  logger()->warn("[NativeVideo] helper runtime epoch {} exited success={}", epoch, success);
  if (!end_of_session(app, state, epoch, "helper_exit")) (void)emit_runtime_exited(app, success);
}

// Declared ahead because the public entry point calls it before its definition further down.
void run_loop(AppHandle app, Sender<RuntimeMessage> commands, Receiver<hp::HelperOutput> outputs,
              std::uint64_t runtime_epoch);

}  // namespace

void merge_frame_counters(hp::DiagnosticsFields& d) {
  const auto& counters = frame_counters();
  // A report without a surface mode becomes an empty view, matches neither branch and is left
  // unchanged.
  const std::string_view mode = d.surface_mode ? std::string_view(*d.surface_mode) : std::string_view();
  if (mode == "shared_memory") {
    d.queue_depth = counters.shm_queue_depth.load();
    // The counter holds microseconds and the report milliseconds, so 1500 becomes 1.5.
    d.queue_latency_ms = static_cast<double>(counters.shm_queue_latency_us.load()) / 1000.0;
    d.accepted_frames = counters.shm_frames_accepted.load();
    d.draw_completed_frames = counters.shm_frames_draw_completed.load();
    // Drops on both sides are summed: 3 reported by the helper and 2 discarded while drawing give
    // 5.
    d.dropped_frames = saturating_add(d.dropped_frames, counters.shm_frames_discarded.load());
  } else if (mode == "dmabuf" || mode == "dma_buf") {
    // This path replaces no queue figures, so depth and latency stay as the helper reported them.
    d.accepted_frames = counters.dmabuf_frames_received.load();
    d.draw_completed_frames = counters.dmabuf_frames_completed.load();
    d.dropped_frames = saturating_add(d.dropped_frames, counters.dmabuf_frames_failed.load());
  }
}

// Any difference counts, not just an older number: with current 5, events of generation 4 and 6
// are both stale.
bool is_stale_event(const hp::NativeVideoEvent& event, std::uint64_t current) {
  const auto generation = hp::event_generation(event);
  return generation && *generation != current;
}

// Absent counts and times are printed as zero, so a 0 in those places can also mean that nothing
// was reported.
std::string diagnostics_log_line(const hp::DiagnosticsFields& d) {
  return fmt::format(
      "[NativeVideo] diagnostics generation={} produced_fps={:.1f} presented_fps={:.1f} accepted={} "
      "draw_completed={} dropped={} queue_depth={} queue_latency_ms={:.3f} av_drift_ms={:.3f} zero_cpu_copy={} "
      "copy_mode={} fallback_reason={}",
      d.generation, d.produced_fps, d.presented_fps, d.accepted_frames.value_or(0), d.draw_completed_frames.value_or(0),
      d.dropped_frames, d.queue_depth.value_or(0), d.queue_latency_ms.value_or(0.0), d.av_drift_ms.value_or(0.0),
      d.zero_cpu_copy, d.surface_mode.value_or("unknown"), d.fallback_reason.value_or("none"));
}

void run_native_video_runtime(AppHandle app, Sender<RuntimeMessage> commands, Receiver<hp::HelperOutput> outputs,
                              std::uint64_t runtime_epoch) {
  RunningLoop running;
  // Everything the loop owns ends inside this scope, before the thread stops counting as running.
  run_loop(std::move(app), std::move(commands), std::move(outputs), runtime_epoch);
}

namespace {

void run_loop(AppHandle app, Sender<RuntimeMessage> commands, Receiver<hp::HelperOutput> outputs,
              std::uint64_t runtime_epoch) {
  DmabufRegistry registry;
  try {
    for (;;) {
      // The timeout only bounds a single wait; when it passes, the loop simply waits again.
      auto next = outputs.recv_timeout(std::chrono::hours(1));
      if (auto* error = std::get_if<RecvError>(&next)) {
        // A closed channel ends the loop without a restart attempt or a page event, unlike an exit
        // or a failure output.
        if (*error == RecvError::Closed) break;
        continue;
      }
      auto state = app.native_video_state();
      if (!state) {
        logger()->error(
            "[NativeVideo] state() called before manage() for quillmarsh_lib::native_video::commands::NativeVideoState");
        break;
      }
      auto& output = std::get<hp::HelperOutput>(next);
      if (auto* event = std::get_if<hp::helper_output::Event>(&output)) {
        handle_event(app, *state, commands, std::move(event->event));
      } else if (auto* surface = std::get_if<hp::helper_output::Surface>(&output)) {
        handle_surface_message(registry, app, commands, std::move(*surface));
      } else if (auto* exited = std::get_if<hp::helper_output::Exited>(&output)) {
        session_exited(app, *state, runtime_epoch, exited->success);
        break;
      } else if (auto* failed = std::get_if<hp::helper_output::Failed>(&output)) {
        // This tests whether a value is present, not what it is: a false result is still a helper
        // exit, only an unsuccessful one.
        if (auto success = helper_exit_behind(failed->message)) {
          session_exited(app, *state, runtime_epoch, *success);
          break;
        }
        logger()->warn("[NativeVideo] helper runtime epoch {} error before recovery: {}", runtime_epoch,
                       failed->message);
        // The message is moved only here, after the log line and the exit check have read it.
        if (!end_of_session(app, *state, runtime_epoch, "runtime_error"))
          (void)emit_runtime_error(app, std::move(failed->message));
        break;
      }
    }
  } catch (const std::exception& e) {
    // A lock of the state broke under another thread; nothing here can go on.
    logger()->error("[NativeVideo] helper runtime epoch {} loop stopped: {}", runtime_epoch, e.what());
  }
  // Every way out of the loop, the catch included, passes here, so the registry and both channel
  // ends are let go before the thread stops counting as running.
  clear(registry);
  commands.reset();
  outputs.reset();
}

}  // namespace

std::size_t running_event_loops() {
  std::lock_guard lock(loop_count().mutex);
  return loop_count().running;
}

// The condition is checked before sleeping and after each wake-up, so it returns true at once when
// few enough loops run. With two running and a count of 1, it returns once one has left; a count
// of 0 waits for them all.
bool wait_for_event_loops(std::size_t count, std::chrono::steady_clock::duration within) {
  std::unique_lock lock(loop_count().mutex);
  return loop_count().changed.wait_for(lock, within, [&] { return loop_count().running <= count; });
}

}  // namespace quillmarsh::native_video::commands
