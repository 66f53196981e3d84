// Where one video frame goes inside the drawing widget: the picture's rectangle in logical pixels, the GL
// viewport in device pixels, the part of the texture to show and the quarter turns to apply. Pure arithmetic,
// so that every renderer (GL, DMA-BUF, Cairo) places a frame the same way and the rules can be tested alone.
#pragma once

#include <cstdint>

#include "native_video/commands/state.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::gtk_gl_context {

using commands::NativeDisplayMode;

struct DisplayGeometry {
  // Top-left corner and size of the picture, in logical pixels from the widget's top-left; negative offsets
  // when the picture is larger than the widget.
  double content_x = 0.0;
  double content_y = 0.0;
  double content_width = 0.0;
  double content_height = 0.0;
  // GL viewport in device pixels, origin at the widget's bottom-left; sizes at least 1.
  std::int32_t viewport_x = 0;
  std::int32_t viewport_y = 0;
  std::int32_t viewport_width = 1;
  std::int32_t viewport_height = 1;
  // The shown part of the already rotated picture, in 0..1; (0, 0, 1, 1) shows all of it.
  float crop_left = 0.0F;
  float crop_top = 0.0F;
  float crop_right = 1.0F;
  float crop_bottom = 1.0F;
  // 0 to 3 clockwise quarter turns.
  std::uint8_t quarter_turns = 0;

  bool operator==(const DisplayGeometry&) const = default;
};

// Quarter turns for a clockwise rotation in degrees (negative and over-full turns allowed), or
// "display rotation must be a multiple of 90 degrees".
Outcome<std::uint8_t> normalize_rotation(std::int32_t rotation_degrees);

// The placement of a source_width × source_height frame, whose pixels are sample_aspect_ratio times as wide as
// they are high, in a widget of widget_width × widget_height logical pixels at scale_factor device pixels per
// logical pixel. Callers raise the widget's size to at least 1.
Outcome<DisplayGeometry> compute_display_geometry(std::int32_t source_width, std::int32_t source_height,
                                                  std::int32_t rotation_degrees, std::int32_t widget_width,
                                                  std::int32_t widget_height, double sample_aspect_ratio,
                                                  double scale_factor, NativeDisplayMode mode);

// A real number as a GL integer: half away from zero, clamped to the i32 range, NaN as 0.
std::int32_t round_to_i32(double value);

}  // namespace quillmarsh::native_video::gtk_gl_context
