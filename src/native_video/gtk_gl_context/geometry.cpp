/*
 * Works out a frame's placement in one pass. The inputs are checked, the picture is widened by its
 * sample aspect ratio and turned, and then the mode either crops it to the widget or scales and
 * centres it. Positions and sizes stay in doubles until round_to_i32 makes viewport integers of
 * them, so rounding errors do not add up.
 */
#include "native_video/gtk_gl_context/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quillmarsh::native_video::gtk_gl_context {

std::int32_t round_to_i32(double value) {
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The limits are tested before the cast because converting an out-of-range double is undefined;
  // infinities end here too.
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

Outcome<std::uint8_t> normalize_rotation(std::int32_t rotation_degrees) {
  // The remainder keeps the sign in C++, hence the added turn: -90 becomes 270, three quarter
  // turns, and 450 becomes 90.
  const std::int32_t r = ((rotation_degrees % 360) + 360) % 360;
  switch (r) {
    case 0: return std::uint8_t{0};
    case 90: return std::uint8_t{1};
    case 180: return std::uint8_t{2};
    case 270: return std::uint8_t{3};
    default: return Outcome<std::uint8_t>::failure("display rotation must be a multiple of 90 degrees");
  }
}

namespace {

bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

Outcome<DisplayGeometry> compute_display_geometry(std::int32_t source_width, std::int32_t source_height,
                                                  std::int32_t rotation_degrees, std::int32_t widget_width,
                                                  std::int32_t widget_height, double sample_aspect_ratio,
                                                  double scale_factor, NativeDisplayMode mode) {
  using Result = Outcome<DisplayGeometry>;
  if (source_width < 0) return Result::failure("source width does not fit display geometry");
  if (source_height < 0) return Result::failure("source height does not fit display geometry");
  // A zero widget width is let through: fit then scales to nothing and the viewport is raised to 1.
  if (source_width == 0 || source_height == 0 || !positive_finite(sample_aspect_ratio) || widget_height == 0 ||
      !positive_finite(scale_factor)) {
    return Result::failure("display geometry input is invalid");
  }
  auto turns = normalize_rotation(rotation_degrees);
  if (!turns) return Result::failure(turns.error());

  DisplayGeometry geometry;
  geometry.quarter_turns = turns.value();
  // Non-square pixels are evened out by width: 720x576 at a ratio of 16/15 counts as 768x576.
  double dw = sample_aspect_ratio * static_cast<double>(source_width);
  double dh = static_cast<double>(source_height);
  // Odd turns lay the picture on its side, so 1920x1080 is placed as 1080x1920. The swap comes
  // after the aspect ratio, which applies to the unrotated width.
  if (geometry.quarter_turns % 2 == 1) std::swap(dw, dh);
  const double ww = static_cast<double>(widget_width);
  const double wh = static_cast<double>(widget_height);

  if (mode == NativeDisplayMode::Fill) {
    geometry.content_x = 0.0;
    geometry.content_y = 0.0;
    geometry.content_width = ww;
    geometry.content_height = wh;
    geometry.viewport_x = 0;
    geometry.viewport_y = 0;
    const double src = dw / dh;
    const double dst = ww / wh;
    // A picture narrower than the widget fills the width and loses rows at top and bottom. For 4:3
    // in 16:9, src / dst is 0.75, so t is 0.125 and the rows from 0.125 to 0.875 are shown.
    if (src <= dst) {
      const auto t = static_cast<float>((1.0 - src / dst) * 0.5);
      geometry.crop_top = t;
      geometry.crop_bottom = 1.0F - t;
    } else {
      const auto l = static_cast<float>((1.0 - dst / src) * 0.5);
      geometry.crop_left = l;
      geometry.crop_right = 1.0F - l;
    }
    dw = ww;
    dh = wh;
  } else {
    // Fit puts 1920x1080 into 800x600 as 800x450 with content_y 75. Any other mode reaching this
    // branch keeps the size unscaled, which here gives content_x -560.
    if (mode == NativeDisplayMode::Fit) {
      // fmin keeps the width's factor when the height's is NaN.
      const double s = std::fmin(ww / dw, wh / dh);
      dw *= s;
      dh *= s;
    }
    geometry.content_x = (ww - dw) * 0.5;
    geometry.content_y = (wh - dh) * 0.5;
    geometry.content_width = dw;
    geometry.content_height = dh;
    geometry.viewport_x = round_to_i32(scale_factor * geometry.content_x);
    // GL counts rows from the bottom.
    geometry.viewport_y = round_to_i32((wh - geometry.content_y - dh) * scale_factor);
  }
  // fmax also turns a NaN size into 1, so the viewport is never empty.
  geometry.viewport_width = round_to_i32(std::fmax(scale_factor * dw, 1.0));
  geometry.viewport_height = round_to_i32(std::fmax(scale_factor * dh, 1.0));
  return geometry;
}

}  // namespace quillmarsh::native_video::gtk_gl_context
