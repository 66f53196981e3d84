// Placeholder until the window lands: nothing can be built yet.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

std::string not_a_window_text(const char* type_name) {
  return std::string(type_name && *type_name ? type_name : "<invalid>") + " is not a GtkWindow";
}
Status attach_presentation(GtkWidget*, const AppHandle&) { return Status::failure(std::string(commands::NOT_ATTACHED)); }
Status set_presentation_visible(bool) {
  if (!current_presentation()) return Status::failure(std::string(commands::NOT_ATTACHED));
  return Status::success();
}
Status apply_viewport(const commands::NativeViewportRequest&) {
  if (!current_presentation()) return Status::failure(std::string(commands::NOT_ATTACHED));
  return Status::success();
}
void reveal_presentation() {}
void fit_hud_to_workarea() {}
void move_overlay_window(NativePresentation&) {}
void apply_display_mode(NativeDisplayMode mode) {
  last_display_mode() = mode;
  if (auto presentation = current_presentation()) *presentation->display_mode_cell = mode;
}

}  // namespace quillmarsh::native_video::platform::linux
