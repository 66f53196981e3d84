// The window's own pieces that tests reach directly: the build with a given stylesheet, the stylesheet the
// program uses, and the arithmetic that keeps the HUD above the monitor's work area.
#pragma once

#include <cstdint>
#include <string_view>

#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

// Whether `generation` is the registered state's current one; a broken state lock counts as not current.
bool generation_is_current(const AppHandle& app, std::uint64_t generation);

// The presentation's stylesheet (GTK CSS).
std::string_view presentation_stylesheet();

// attach_presentation with `stylesheet` in place of the program's.
Status attach_presentation_with_stylesheet(GtkWidget* web_view, const AppHandle& app, std::string_view stylesheet);

// The bottom margins of the HUD and of the subtitle line for a window whose top lies at `origin_y` (root
// coordinates) and which is `height` tall, on a monitor whose work area spans `work_y` .. `work_y` +
// `work_height`: the part hanging below the work area is added to the build-time margins. Saturating.
struct HudMargins {
  std::int32_t hud = 12;
  std::int32_t subtitle = 92;
  bool operator==(const HudMargins&) const = default;
};
HudMargins hud_margins_for(std::int32_t origin_y, std::int32_t height, std::int32_t work_y, std::int32_t work_height);

}  // namespace quillmarsh::native_video::platform::linux
