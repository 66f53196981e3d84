// The body of a runtime's "native-video-notifications" thread: the only reader of its helper session's
// outputs. It keeps the state in step with the helper's reports (dropping those of an older media
// generation), hands the main thread the work that belongs there, forwards every current helper event to
// the page, routes surface packets through the surface registry, and when the session ends either restarts
// the helper once for the generation that owned it or tells the page the native path is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "native_video/channel.h"
#include "native_video/commands/runtime.h"
#include "native_video/helper_events.h"
#include "native_video/helper_session.h"

namespace quillmarsh::native_video::commands {

struct AppHandle;

void run_native_video_runtime(AppHandle app, Sender<RuntimeMessage> commands,
                              Receiver<helper_process::HelperOutput> outputs, std::uint64_t runtime_epoch);

// Completes a diagnostics report with the drawing side's frame counters for its surface mode.
void merge_frame_counters(helper_process::DiagnosticsFields& diagnostics);

// Whether an event belongs to a generation other than `current` (events without one never do).
bool is_stale_event(const helper_process::NativeVideoEvent& event, std::uint64_t current);

// The diagnostics log line for a (merged) report.
std::string diagnostics_log_line(const helper_process::DiagnosticsFields& diagnostics);

// How many loop threads are running in this process, and a wait until at most `count` are (false at the
// deadline). The threads are detached; this is how the process learns that they are done.
std::size_t running_event_loops();
bool wait_for_event_loops(std::size_t count, std::chrono::steady_clock::duration within);

}  // namespace quillmarsh::native_video::commands
