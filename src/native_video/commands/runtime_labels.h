// The two status labels of the presentation that only the runtime feeds: the diagnostics overlay and the
// helper's fatal error text. A presentation that draws them implements this beside its slot; the runtime
// hands them over on the main thread and drops them when the slot has no labels.
#pragma once

#include <optional>
#include <string>

#include "native_video/commands/app_handle.h"
#include "native_video/event_records.h"

namespace quillmarsh::native_video::commands {

// The helper's diagnostics after the drawing side's counters were merged in, with the first-frame latency
// last measured (when one was) and whether the overlay is switched on in the settings.
struct DiagnosticsOverlay {
  helper_process::DiagnosticsFields fields;
  std::optional<double> first_frame_latency_ms;
  bool diagnostics_enabled = false;
};

class RuntimeLabels {
 public:
  virtual ~RuntimeLabels() = default;
  virtual void show_diagnostics(const AppHandle& app, DiagnosticsOverlay overlay) = 0;
  virtual void show_error_text(std::string message) = 0;
};

// Both post to the main thread; the hand-over's result, which callers drop.
Status post_diagnostics_overlay(const AppHandle& app, DiagnosticsOverlay overlay);
Status post_error_text(const AppHandle& app, std::string message);

}  // namespace quillmarsh::native_video::commands
