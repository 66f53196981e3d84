// The GL programs' texts and the numbers the renderers hand to GL: the full-widget quad, the uniforms' names
// and values, and the YUV to RGB coefficients the YUV program applies. Nothing here calls GL, so the values
// can be checked without a context and every renderer shares one copy of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "native_video/gtk_gl_context/geometry.h"
#include "native_video/surface_channel.h"

namespace quillmarsh::native_video::gtk_gl_context {

// Shared by every program: a full-viewport quad whose texture coordinate puts row 0 of the picture at the top.
inline constexpr std::string_view vertex_shader_source =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nattribute vec2 position; varying vec2 "
    "texture_coordinate; void main() { gl_Position = vec4(position, 0.0, 1.0); texture_coordinate = "
    "vec2((position.x + 1.0) * 0.5, 1.0 - (position.y + 1.0) * 0.5); }";

// Packed RGBA frames.
inline constexpr std::string_view rgba_fragment_shader_source =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nuniform sampler2D video_texture; uniform vec4 "
    "uv_crop; uniform int uv_rotation; varying vec2 texture_coordinate; vec2 source_uv(vec2 p) { vec2 q "
    "= mix(uv_crop.xy, uv_crop.zw, p); if (uv_rotation == 1) return vec2(q.y, 1.0-q.x); if (uv_rotation "
    "== 2) return vec2(1.0-q.x, 1.0-q.y); if (uv_rotation == 3) return vec2(1.0-q.y, q.x); return q; } "
    "void main() { gl_FragColor = texture2D(video_texture, source_uv(texture_coordinate)); }";

// Planar YUV 4:2:0 frames, converted with the coefficients of yuv_coefficients() below.
inline constexpr std::string_view yuv_fragment_shader_source =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nuniform sampler2D y_texture; uniform sampler2D "
    "u_texture; uniform sampler2D v_texture; uniform vec4 uv_crop; uniform int uv_rotation; uniform int "
    "yuv_matrix; uniform int yuv_full_range; varying vec2 texture_coordinate; vec2 source_uv(vec2 p) { "
    "vec2 q = mix(uv_crop.xy, uv_crop.zw, p); if (uv_rotation == 1) return vec2(q.y, 1.0-q.x); if "
    "(uv_rotation == 2) return vec2(1.0-q.x, 1.0-q.y); if (uv_rotation == 3) return vec2(1.0-q.y, q.x); "
    "return q; } void main() { vec2 uv = source_uv(texture_coordinate); float raw_y = "
    "texture2D(y_texture, uv).r; float y = yuv_full_range == 1 ? raw_y : 1.16438356 * (raw_y - "
    "0.06274510); float u = texture2D(u_texture, uv).r - 0.5; float v = texture2D(v_texture, uv).r - "
    "0.5; float rv; float gu; float gv; float bu; if (yuv_matrix == 0) { rv = yuv_full_range == 1 ? "
    "1.402 : 1.59602715; gu = yuv_full_range == 1 ? -0.344136 : -0.39176160; gv = yuv_full_range == 1 ? "
    "-0.714136 : -0.81296765; bu = yuv_full_range == 1 ? 1.772 : 2.01723214; } else if (yuv_matrix == 2) "
    "{ rv = yuv_full_range == 1 ? 1.474600 : 1.67867411; gu = yuv_full_range == 1 ? -0.164553 : "
    "-0.18732610; gv = yuv_full_range == 1 ? -0.571353 : -0.65042432; bu = yuv_full_range == 1 ? "
    "1.881400 : 2.14177232; } else { rv = yuv_full_range == 1 ? 1.574800 : 1.79274107; gu = "
    "yuv_full_range == 1 ? -0.187324 : -0.21324861; gv = yuv_full_range == 1 ? -0.468124 : -0.53290933; "
    "bu = yuv_full_range == 1 ? 1.855600 : 2.11240179; } gl_FragColor = vec4(y + rv*v, y + gu*u + gv*v, "
    "y + bu*u, 1.0); }";

// DMA-BUF frames imported as EGL images and bound to an external texture.
inline constexpr std::string_view external_image_fragment_shader_source =
    "#extension GL_OES_EGL_image_external : require\n#ifdef GL_ES\nprecision mediump float;\n#endif\n"
    "uniform samplerExternalOES video_texture; uniform vec4 uv_crop; uniform int uv_rotation; varying "
    "vec2 texture_coordinate; vec2 source_uv(vec2 p) { vec2 q = mix(uv_crop.xy, uv_crop.zw, p); if "
    "(uv_rotation == 1) return vec2(q.y, 1.0-q.x); if (uv_rotation == 2) return vec2(1.0-q.x, 1.0-q.y); "
    "if (uv_rotation == 3) return vec2(1.0-q.y, q.x); return q; } void main() { gl_FragColor = "
    "texture2D(video_texture, source_uv(texture_coordinate)); }";

// The quad: (-1, -1), (1, -1), (-1, 1), (1, 1), drawn as a triangle strip of 4 vertices.
inline constexpr std::array<float, 8> quad_vertices = {-1.0F, -1.0F, 1.0F, -1.0F, -1.0F, 1.0F, 1.0F, 1.0F};
inline constexpr std::int32_t quad_vertex_count = 4;
inline constexpr std::int32_t quad_components_per_vertex = 2;
inline constexpr std::size_t quad_buffer_bytes = sizeof(float) * quad_vertices.size();

// Names the programs are reached by.
inline constexpr std::string_view position_attribute = "position";
inline constexpr std::string_view uv_crop_uniform = "uv_crop";
inline constexpr std::string_view uv_rotation_uniform = "uv_rotation";
inline constexpr std::string_view video_texture_uniform = "video_texture";
inline constexpr std::string_view y_texture_uniform = "y_texture";
inline constexpr std::string_view u_texture_uniform = "u_texture";
inline constexpr std::string_view v_texture_uniform = "v_texture";
inline constexpr std::string_view yuv_matrix_uniform = "yuv_matrix";
inline constexpr std::string_view yuv_full_range_uniform = "yuv_full_range";

// Texture units of the samplers, set once when a program is made.
inline constexpr std::int32_t video_texture_unit = 0;
inline constexpr std::int32_t y_texture_unit = 0;
inline constexpr std::int32_t u_texture_unit = 1;
inline constexpr std::int32_t v_texture_unit = 2;

struct ClearColor {
  float red;
  float green;
  float blue;
  float alpha;
};
// What an empty queue shows, and what is behind every drawn frame.
inline constexpr ClearColor empty_queue_clear_color = {0.02F, 0.08F, 0.16F, 1.0F};
inline constexpr ClearColor frame_clear_color = {0.0F, 0.0F, 0.0F, 1.0F};

// The values set on "uv_crop" (left, top, right, bottom) and "uv_rotation" before each draw.
struct QuadUniforms {
  std::array<float, 4> uv_crop;
  std::int32_t uv_rotation;

  bool operator==(const QuadUniforms&) const = default;
};
QuadUniforms quad_uniforms(const std::array<float, 4>& crop, std::uint8_t quarter_turns);
QuadUniforms quad_uniforms(const DisplayGeometry& geometry);

// "yuv_matrix": BT.601 0, BT.709 1, BT.2020 2; a frame without a colour space is treated as BT.709.
std::int32_t yuv_matrix_value(std::optional<surface_channel::SurfaceColorSpace> color_space);
// "yuv_full_range": narrow 0, full 1; a frame without a range is treated as narrow.
std::int32_t yuv_full_range_value(std::optional<surface_channel::SurfaceColorRange> color_range);

// R = Y + rv·V, G = Y + gu·U + gv·V, B = Y + bu·U, with U and V centred on 0.
struct YuvCoefficients {
  double rv;
  double gu;
  double gv;
  double bu;

  bool operator==(const YuvCoefficients&) const = default;
};
// The coefficients for a "yuv_matrix" value (any value other than 0 and 2 is BT.709) and range.
YuvCoefficients yuv_coefficients(std::int32_t yuv_matrix, bool full_range);

// Narrow-range luma is expanded as 1.16438356 × (Y − 0.06274510).
inline constexpr double narrow_luma_scale = 1.16438356;
inline constexpr double narrow_luma_offset = 0.06274510;

struct Rgb {
  double red;
  double green;
  double blue;
};
// What the YUV program computes for one sample, each component in 0..1 as the textures deliver it; the
// result is not clamped (GL clamps when it writes the colour).
Rgb convert_yuv_to_rgb(double y, double u, double v, std::int32_t yuv_matrix, bool full_range);

}  // namespace quillmarsh::native_video::gtk_gl_context
