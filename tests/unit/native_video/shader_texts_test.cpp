// The GL programs' texts, the uniforms' values and the YUV coefficients, checked without a GL context.
#include "native_video/gtk_gl_context/shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>

using namespace quillmarsh::native_video::gtk_gl_context;
namespace sc = quillmarsh::native_video::surface_channel;
using quillmarsh::native_video::commands::NativeDisplayMode;

namespace {

// GLSL ES gives fragment shaders no default float precision, so the statement is needed there;
// desktop GLSL skips it through the #ifdef. Its three line feeds are part of the counts checked
// below.
constexpr std::string_view GLES_PREAMBLE = "#ifdef GL_ES\nprecision mediump float;\n#endif\n";

// The exact lengths mean that an edit to a shader which changes its size has to change the number
// here too.
TEST(ShaderTexts, HaveTheirExactLengthsAndPreambles) {
  const struct {
    const char* name;
    std::string_view text;
    std::size_t length;
    // Three line feeds are the preamble's own, so the GLSL after it is one long line. The external
    // image text has a fourth, which ends its #extension line.
    std::size_t newlines;
  } cases[] = {
      {"vertex", vertex_shader_source, 243, 3},
      {"rgba", rgba_fragment_shader_source, 474, 3},
      {"yuv", yuv_fragment_shader_source, 1527, 3},
      {"external image", external_image_fragment_shader_source, 530, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')), c.newlines);
    // A string_view can hold a NUL, but code that takes the text as a C string would stop there
    // and see a shortened program.
    EXPECT_EQ(c.text.find('\0'), std::string_view::npos);
    EXPECT_NE(c.text.find(GLES_PREAMBLE), std::string_view::npos);
  }
  EXPECT_TRUE(vertex_shader_source.starts_with(GLES_PREAMBLE));
  EXPECT_TRUE(rgba_fragment_shader_source.starts_with(GLES_PREAMBLE));
  EXPECT_TRUE(yuv_fragment_shader_source.starts_with(GLES_PREAMBLE));
  // GLSL wants #extension ahead of any line that is not for the preprocessor, so this text cannot
  // open with the preamble and its precision statement.
  EXPECT_TRUE(external_image_fragment_shader_source.starts_with("#extension GL_OES_EGL_image_external : require\n"));
}

TEST(ShaderTexts, CarryTheirIdentifyingLines) {
  EXPECT_NE(vertex_shader_source.find("attribute vec2 position; varying vec2 texture_coordinate;"),
            std::string_view::npos);
  // Row 0 of the picture at the top of the viewport.
  EXPECT_TRUE(vertex_shader_source.ends_with(
      "texture_coordinate = vec2((position.x + 1.0) * 0.5, 1.0 - (position.y + 1.0) * 0.5); }"));
  EXPECT_NE(rgba_fragment_shader_source.find("uniform sampler2D video_texture;"), std::string_view::npos);
  EXPECT_NE(external_image_fragment_shader_source.find("uniform samplerExternalOES video_texture;"),
            std::string_view::npos);
  EXPECT_NE(yuv_fragment_shader_source.find(
                "uniform sampler2D y_texture; uniform sampler2D u_texture; uniform sampler2D v_texture;"),
            std::string_view::npos);
  // 1.16438356 is 255/219 and 0.06274510 is 16/255, so narrow luma 16 becomes 0 and 235 becomes 1.
  EXPECT_NE(yuv_fragment_shader_source.find("1.16438356 * (raw_y - 0.06274510)"), std::string_view::npos);
  EXPECT_TRUE(yuv_fragment_shader_source.ends_with(
      "gl_FragColor = vec4(y + rv*v, y + gu*u + gv*v, y + bu*u, 1.0); }"));

  // The RGBA and external-image programs differ only in their sampler's type.
  const auto tail = [](std::string_view text) { return text.substr(text.find(" video_texture;")); };
  // The tail starts after the sampler's type, at its name. If a text lacked that name, find would
  // give npos and substr would throw.
  EXPECT_EQ(tail(rgba_fragment_shader_source), tail(external_image_fragment_shader_source));
  // Every fragment program turns the crop the same way, with the names the renderers set.
  const std::string_view rotation =
      "vec2 source_uv(vec2 p) { vec2 q = mix(uv_crop.xy, uv_crop.zw, p); if (uv_rotation == 1) return "
      "vec2(q.y, 1.0-q.x); if (uv_rotation == 2) return vec2(1.0-q.x, 1.0-q.y); if (uv_rotation == 3) "
      "return vec2(1.0-q.y, q.x); return q; }";
  for (std::string_view text :
       {rgba_fragment_shader_source, yuv_fragment_shader_source, external_image_fragment_shader_source}) {
    EXPECT_NE(text.find(rotation), std::string_view::npos);
    // GL gives an unknown uniform the location -1 and silently ignores values set there, so a name
    // that differs between C++ and GLSL would raise no error when drawing.
    for (std::string_view name : {uv_crop_uniform, uv_rotation_uniform}) {
      EXPECT_NE(text.find(name), std::string_view::npos) << name;
    }
  }
  for (std::string_view name : {y_texture_uniform, u_texture_uniform, v_texture_uniform, yuv_matrix_uniform,
                                yuv_full_range_uniform}) {
    // The prefix picks the type: yuv_full_range is an int, while y_texture starts with "y_" and is
    // a sampler2D.
    const std::string type = name.starts_with("yuv") ? "int " : "sampler2D ";
    EXPECT_NE(yuv_fragment_shader_source.find("uniform " + type + std::string(name) + ";"), std::string_view::npos)
        << name;
  }
  EXPECT_NE(vertex_shader_source.find("attribute vec2 " + std::string(position_attribute) + ";"),
            std::string_view::npos);
}

// Reads the constants back out of the GLSL and compares them with yuv_coefficients, so changing
// one copy without the other fails here.
TEST(ShaderTexts, CoefficientsMatchTheYuvProgram) {
  // Each branch of the program: "rv = yuv_full_range == 1 ? <full> : <narrow>;" and so on for gu, gv, bu.
  const std::string text(yuv_fragment_shader_source);
  // The groups come in pairs, full range before narrow: 1 and 2 for rv, 3 and 4 for gu, 5 and 6
  // for gv, 7 and 8 for bu. The pattern also fixes the shader's spacing.
  const std::regex branch(
      R"(rv = yuv_full_range == 1 \? ([-0-9.]+) : ([-0-9.]+); gu = yuv_full_range == 1 \? ([-0-9.]+) : ([-0-9.]+); )"
      R"(gv = yuv_full_range == 1 \? ([-0-9.]+) : ([-0-9.]+); bu = yuv_full_range == 1 \? ([-0-9.]+) : ([-0-9.]+);)");
  // In the program's order: BT.601, BT.2020, then the rest (BT.709).
  const std::int32_t matrices[] = {0, 2, 1};
  std::size_t found = 0;
  // The matches hold iterators into text, so text must be a named string that outlives the loop.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), branch); it != std::sregex_iterator(); ++it) {
    // Stops the test before a fourth match could index past the end of matrices.
    ASSERT_LT(found, 3U);
    const auto& m = *it;
    const auto full = yuv_coefficients(matrices[found], true);
    const auto narrow = yuv_coefficients(matrices[found], false);
    // Compared without a tolerance: the digits in the shader must parse to the very same value
    // that the function returns.
    EXPECT_EQ(std::stod(m[1]), full.rv);
    EXPECT_EQ(std::stod(m[2]), narrow.rv);
    EXPECT_EQ(std::stod(m[3]), full.gu);
    EXPECT_EQ(std::stod(m[4]), narrow.gu);
    EXPECT_EQ(std::stod(m[5]), full.gv);
    EXPECT_EQ(std::stod(m[6]), narrow.gv);
    EXPECT_EQ(std::stod(m[7]), full.bu);
    EXPECT_EQ(std::stod(m[8]), narrow.bu);
    ++found;
  }
  // Without this count, a pattern that matched nothing would skip the loop and pass.
  EXPECT_EQ(found, 3U);
  // Numbers outside 0 to 2 fall back to BT.709, like the last branch of the shader.
  EXPECT_EQ(yuv_coefficients(7, false), yuv_coefficients(1, false));
  EXPECT_EQ(yuv_coefficients(-1, true), yuv_coefficients(1, true));
}

TEST(ShaderTexts, ConvertsKnownColours) {
  const struct {
    const char* name;
    // 8-bit codes, divided by 255 below to give the 0 to 1 values a texture lookup yields.
    int y, u, v;
    std::int32_t matrix;
    bool full;
    double red, green, blue;
  } cases[] = {
      {"709 narrow black", 16, 128, 128, 1, false, 0, 0, 0},
      {"709 narrow white", 235, 128, 128, 1, false, 1, 1, 1},
      {"709 narrow red", 63, 102, 240, 1, false, 1, 0, 0},
      {"709 full black", 0, 128, 128, 1, true, 0, 0, 0},
      {"709 full white", 255, 128, 128, 1, true, 1, 1, 1},
      {"601 narrow black", 16, 128, 128, 0, false, 0, 0, 0},
      {"601 narrow white", 235, 128, 128, 0, false, 1, 1, 1},
      {"601 narrow red", 81, 90, 240, 0, false, 1, 0, 0},
      {"601 full grey", 128, 128, 128, 0, true, 128 / 255.0, 128 / 255.0, 128 / 255.0},
      {"2020 narrow white", 235, 128, 128, 2, false, 1, 1, 1},
      {"2020 full black", 0, 128, 128, 2, true, 0, 0, 0},
  };
  // Chroma 128 is half a step off centre: allow two steps of 8 bits.
  constexpr double tolerance = 2.0 / 255.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For narrow white, luma gives 1.16438356 * (235 - 16) / 255 = 1. Chroma 128/255 is about
    // 0.502, which leaves an offset of roughly 0.002 for the coefficients to scale.
    const Rgb rgb = convert_yuv_to_rgb(c.y / 255.0, c.u / 255.0, c.v / 255.0, c.matrix, c.full);
    EXPECT_NEAR(rgb.red, c.red, tolerance);
    EXPECT_NEAR(rgb.green, c.green, tolerance);
    EXPECT_NEAR(rgb.blue, c.blue, tolerance);
  }
}

TEST(ShaderTexts, ColourUniformsFollowTheFrameMetadata) {
  // These numbers are the same matrix codes that yuv_coefficients takes.
  EXPECT_EQ(yuv_matrix_value(sc::SurfaceColorSpace::Bt601), 0);
  EXPECT_EQ(yuv_matrix_value(sc::SurfaceColorSpace::Bt709), 1);
  EXPECT_EQ(yuv_matrix_value(sc::SurfaceColorSpace::Bt2020), 2);
  // A frame without metadata is treated as BT.709, and further down as narrow range.
  EXPECT_EQ(yuv_matrix_value(std::nullopt), 1);
  EXPECT_EQ(yuv_full_range_value(sc::SurfaceColorRange::Narrow), 0);
  EXPECT_EQ(yuv_full_range_value(sc::SurfaceColorRange::Full), 1);
  EXPECT_EQ(yuv_full_range_value(std::nullopt), 0);
}

TEST(ShaderTexts, QuadAndUniformValues) {
  // The corners run bottom left, bottom right, top left, top right, the zigzag order in which a
  // triangle strip covers the whole viewport.
  EXPECT_EQ(quad_vertices, (std::array<float, 8>{-1, -1, 1, -1, -1, 1, 1, 1}));
  // Eight floats of 4 bytes each.
  EXPECT_EQ(quad_buffer_bytes, 32U);
  EXPECT_EQ(quad_vertex_count * quad_components_per_vertex, 8);
  EXPECT_EQ(video_texture_unit, 0);
  // Each plane needs a unit of its own, because the YUV program samples all three at once.
  EXPECT_EQ(y_texture_unit, 0);
  EXPECT_EQ(u_texture_unit, 1);
  EXPECT_EQ(v_texture_unit, 2);
  EXPECT_FLOAT_EQ(empty_queue_clear_color.red, 0.02F);
  EXPECT_FLOAT_EQ(empty_queue_clear_color.green, 0.08F);
  EXPECT_FLOAT_EQ(empty_queue_clear_color.blue, 0.16F);
  EXPECT_FLOAT_EQ(empty_queue_clear_color.alpha, 1.0F);
  // One sum covers three channels; it shows black as long as none is negative.
  EXPECT_FLOAT_EQ(frame_clear_color.red + frame_clear_color.green + frame_clear_color.blue, 0.0F);
  EXPECT_FLOAT_EQ(frame_clear_color.alpha, 1.0F);

  for (std::uint8_t turns = 0; turns < 8; ++turns) {
    // Only the low two bits count, so 5 quarter turns equal 1. The cast makes a failure print a
    // number instead of a character.
    EXPECT_EQ(quad_uniforms({0, 0, 1, 1}, turns).uv_rotation, turns & 3) << int(turns);
  }
  EXPECT_EQ(quad_uniforms({0.25F, 0, 0.75F, 1}, 255), (QuadUniforms{{0.25F, 0, 0.75F, 1}, 3}));

  // Turned by 90 degrees the picture is 1080 by 1920. Filling a square shows 1080/1920 = 0.5625 of
  // its height, which leaves (1 - 0.5625) / 2 = 0.21875 cut off at each end.
  const auto fill = compute_display_geometry(1920, 1080, 90, 1000, 1000, 1.0, 1.0, NativeDisplayMode::Fill);
  ASSERT_TRUE(fill.ok()) << fill.error();
  const QuadUniforms uniforms = quad_uniforms(fill.value());
  // The crop is in the turned picture's axes, since the shader crops first and rotates after: its
  // corner (0, 0.21875) becomes (0.21875, 1) in the source. These fractions are exact in binary,
  // so plain equality works.
  EXPECT_EQ(uniforms.uv_crop, (std::array<float, 4>{0, 0.21875F, 1, 0.78125F}));
  EXPECT_EQ(uniforms.uv_rotation, 1);
}

}  // namespace
