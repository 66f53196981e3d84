// The HUD's texts: clocks, the time label, the speed badge, the seek bar's tooltip and the swipe indicator.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "native_video/platform/linux/hud_handlers.h"
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

namespace {
// Whole seconds of a non-negative value, saturating instead of overflowing; NaN and negatives are 0.
std::uint64_t whole_seconds(double seconds) {
  if (!(seconds > 0.0)) return 0;
  constexpr double largest = 18446744073709549568.0;  // the largest double below 2^64
  if (seconds >= largest) return static_cast<std::uint64_t>(largest);
  return static_cast<std::uint64_t>(seconds);
}
}  // namespace

std::string clock_text(std::uint64_t seconds) {
  char text[64];
  const auto s = static_cast<unsigned long long>(seconds % 60);
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60), s);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), s);
  }
  return text;
}

std::string time_label_text(double position, double duration) {
  // Halves round away from zero, as std::round does.
  auto rounded = [](double value) { return whole_seconds(std::round(value)); };
  return clock_text(rounded(position)) + " / " + clock_text(rounded(duration));
}

std::string speed_badge_text(double speed) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f\u00d7", speed);
  return text;
}

std::string seek_tooltip_text(double value) { return clock_text(whole_seconds(std::trunc(value))); }

std::string swipe_delta_text(double delta) {
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, delta);
  std::string text(digits, result.ptr);
  if (!std::signbit(delta)) text.insert(text.begin(), '+');
  return text + "s";
}

}  // namespace quillmarsh::native_video::platform::linux
