// Placeholder until the labels land.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

Status set_status_text(const std::string&, bool) {
  if (!current_presentation()) return Status::failure(std::string(commands::NOT_ATTACHED));
  return Status::success();
}
void show_fatal_error_job(const std::string& message) { (void)set_status_text(message, true); }
void update_diagnostics_label(const AppHandle&, const commands::DiagnosticsOverlay&) {}
std::string copy_mode_label(const std::optional<std::string>&, bool) { return "CPU"; }
std::string diagnostics_line(const commands::DiagnosticsOverlay&) { return {}; }

}  // namespace quillmarsh::native_video::platform::linux
