// The window's two text outputs written from the helper's events: the status label (a message in its status
// or error style) and the diagnostics line.
#include <fmt/format.h>

#include "native_video/platform/linux/presentation.h"
#include "native_video/platform/linux/window_internal.h"

namespace quillmarsh::native_video::platform::linux {

// Writes short texts into two labels of the attached window. Status and fatal messages share
// set_status_text, which fails when no window is attached, hides the label for an empty text, and
// otherwise shows the HUD box along with it. Diagnostics take a separate path:
// update_diagnostics_label filters the event, then diagnostics_line formats it with
// copy_mode_label's short name.
Status set_status_text(const std::string& text, bool error) {
  auto presentation = current_presentation();
  if (!presentation) return Status::failure(std::string(commands::NOT_ATTACHED));
  GtkWidget* label = presentation->status_label.widget();
  if (text.empty()) {
    gtk_widget_hide(label);
    return Status::success();
  }
  gtk_widget_set_name(label, error ? "native-video-error" : "native-video-status");
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_widget_show(label);
  gtk_widget_show(presentation->hud_box.widget());
  return Status::success();
}

void show_fatal_error_job(const std::string& message) { (void)set_status_text(message, true); }

// A reported surface mode takes precedence and zero_cpu_copy is then ignored; the flag decides
// only when no mode is given. An unrecognized mode reads "CPU".
std::string copy_mode_label(const std::optional<std::string>& surface_mode, bool zero_cpu_copy) {
  if (!surface_mode) return zero_cpu_copy ? "GPU" : "SHM";
  if (*surface_mode == "shared_memory_rgba") return "SHM";
  if (*surface_mode == "dma_buf_external_oes") return "DMA";
  if (*surface_mode == "svp_yuv420p_shared_memory_to_gpu") return "SVP-SHM/GPU";
  return "CPU";
}

std::string diagnostics_line(const commands::DiagnosticsOverlay& overlay) {
  const auto& f = overlay.fields;
  // The plus flag keeps the sign on positive drift: 12.34 reads "+12.3ms".
  const std::string drift = f.av_drift_ms ? fmt::format("{:+.1f}ms", *f.av_drift_ms) : "n/a";
  const std::optional<double>& latency = overlay.first_frame_latency_ms;
  // A latency of exactly 0 is treated like a missing one and reads "pending".
  const std::string first = latency && *latency != 0.0 ? fmt::format("{:.1f}ms", *latency) : "pending";
  const std::string seek = f.seek_latency_ms ? fmt::format("{:.1f}ms", *f.seek_latency_ms) : "n/a";
  // The rates are source, produced and presented: 23.976, 60 and 59.94 read "24.0→60.0/59.9 fps".
  // Absent fields get placeholders, so the line keeps its shape.
  return fmt::format("{} {} {} {:.1f}\u2192{:.1f}/{:.1f} fps \u00b7 q{} \u00b7 {}\u00d7{} \u00b7 {} \u00b7 {} drop \u00b7 "
                     "A/V {} \u00b7 first {} \u00b7 seek {}",
                     f.decoder.value_or("decoder"), f.hardware_device.value_or("cpu"),
                     copy_mode_label(f.surface_mode, f.zero_cpu_copy), f.source_fps.value_or(0.0), f.produced_fps,
                     f.presented_fps, f.queue_depth.value_or(0), f.width.value_or(0), f.height.value_or(0),
                     f.interpolation_engine.value_or("off"), f.dropped_frames, drift, first, seek);
}

void update_diagnostics_label(const AppHandle& app, const commands::DiagnosticsOverlay& overlay) {
  if (!overlay.diagnostics_enabled) return;
  if (!generation_is_current(app, overlay.fields.generation)) return;
  auto presentation = current_presentation();
  // The label is tested as well as the window, since an ObjectRef may be empty. An update dropped
  // by any of these checks leaves the earlier text in place.
  if (!presentation || !presentation->diagnostics_label.get()) return;
  gtk_label_set_text(GTK_LABEL(presentation->diagnostics_label.get()), diagnostics_line(overlay).c_str());
}

}  // namespace quillmarsh::native_video::platform::linux
