/*
 * Computes the uniform values and colour conversion from its arguments alone, without state. The
 * conversion repeats the YUV fragment shader's arithmetic, so a change to either must be made in
 * both.
 */
#include "native_video/gtk_gl_context/shaders.h"

namespace quillmarsh::native_video::gtk_gl_context {

QuadUniforms quad_uniforms(const std::array<float, 4>& crop, std::uint8_t quarter_turns) {
  // Keeps the two lowest bits, so 4 turns become 0 and 5 become 1.
  return QuadUniforms{crop, static_cast<std::int32_t>(quarter_turns & 3U)};
}

QuadUniforms quad_uniforms(const DisplayGeometry& geometry) {
  return quad_uniforms({geometry.crop_left, geometry.crop_top, geometry.crop_right, geometry.crop_bottom},
                       geometry.quarter_turns);
}

std::int32_t yuv_matrix_value(std::optional<surface_channel::SurfaceColorSpace> color_space) {
  using surface_channel::SurfaceColorSpace;
  if (!color_space) return 1;
  switch (*color_space) {
    case SurfaceColorSpace::Bt601: return 0;
    case SurfaceColorSpace::Bt709: return 1;
    case SurfaceColorSpace::Bt2020: return 2;
  }
  // Reached only by a value outside the enumerators.
  return 1;
}

std::int32_t yuv_full_range_value(std::optional<surface_channel::SurfaceColorRange> color_range) {
  // An empty optional compares unequal to Full, which gives 0.
  return color_range == surface_channel::SurfaceColorRange::Full ? 1 : 0;
}

YuvCoefficients yuv_coefficients(std::int32_t yuv_matrix, bool full_range) {
  if (yuv_matrix == 0) {
    // The narrow-range set is the full-range one times 255/224 (1.402 becomes 1.596), so chroma
    // needs no scaling of its own.
    return full_range ? YuvCoefficients{1.402, -0.344136, -0.714136, 1.772}
                      : YuvCoefficients{1.59602715, -0.39176160, -0.81296765, 2.01723214};
  }
  if (yuv_matrix == 2) {
    return full_range ? YuvCoefficients{1.474600, -0.164553, -0.571353, 1.881400}
                      : YuvCoefficients{1.67867411, -0.18732610, -0.65042432, 2.14177232};
  }
  return full_range ? YuvCoefficients{1.574800, -0.187324, -0.468124, 1.855600}
                    : YuvCoefficients{1.79274107, -0.21324861, -0.53290933, 2.11240179};
}

Rgb convert_yuv_to_rgb(double y, double u, double v, std::int32_t yuv_matrix, bool full_range) {
  // Narrow black, 16/255, becomes 0 and white, 235/255, becomes about 1.
  const double luma = full_range ? y : narrow_luma_scale * (y - narrow_luma_offset);
  const double cu = u - 0.5;
  const double cv = v - 0.5;
  const YuvCoefficients k = yuv_coefficients(yuv_matrix, full_range);
  // With u and v at 0.5 the result is grey, each channel equal to luma.
  return Rgb{luma + k.rv * cv, luma + k.gu * cu + k.gv * cv, luma + k.bu * cu};
}

}  // namespace quillmarsh::native_video::gtk_gl_context
