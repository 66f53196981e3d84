// Placeholder until the HUD's texts land.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

std::string clock_text(std::uint64_t) { return "0:00"; }
std::string time_label_text(double, double) { return "0:00 / 0:00"; }
std::string speed_badge_text(double) { return {}; }

}  // namespace quillmarsh::native_video::platform::linux
