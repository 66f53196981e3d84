// The GL pieces of the shared-memory renderer, and those the DMA-BUF renderer shares with it: the shader
// compiler, the quad and its uniforms, the thread's RGBA and YUV program sets, and the checks and uploads of
// one frame's pixels. The caller has the GL area's context current.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "native_video/gtk_gl_context/geometry.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::gtk_gl_context {

// A GL or EGL error number as the texts show it: lower-case hexadecimal without leading zeros.
std::string hex_code(unsigned code);

// A compiled shader of `kind` (GL_VERTEX_SHADER or GL_FRAGMENT_SHADER), or the compiler's log.
Outcome<GLuint> compile_shader(GLenum kind, std::string_view source);
// "uv_crop" and "uv_rotation" (quarter turns AND 3) of `program`, which is in use.
void set_quad_uniforms(GLuint program, const std::array<float, 4>& crop, std::uint8_t quarter_turns);
void set_quad_uniforms(GLuint program, const DisplayGeometry& geometry);
// A new array buffer holding the quad, left bound as GL_ARRAY_BUFFER.
GLuint make_quad_buffer();
// Binds the quad buffer and points the enabled "position" attribute at it.
void bind_quad(GLuint quad_buffer, GLint position);
// Clears to black and sets the viewport of `geometry` (sizes at least 1).
void prepare_frame_viewport(const DisplayGeometry& geometry);

struct YuvTextureSet {
  std::array<GLuint, 3> textures{0, 0, 0};  // Y, U, V
  std::int32_t width = 0;                   // luma size they were made for
  std::int32_t height = 0;
};

struct RgbaRenderer {
  GLuint program = 0;
  GLuint quad_buffer = 0;
  GLint position = -1;
};

struct YuvRenderer {
  GLuint program = 0;
  GLuint quad_buffer = 0;
  GLint position = -1;
  std::map<std::uint32_t, YuvTextureSet> texture_sets;  // by the frame's buffer_id
};

// The thread's program sets, made on first use (a failed attempt is tried again by the next frame).
Outcome<RgbaRenderer*> rgba_renderer();
Outcome<YuvRenderer*> yuv_renderer();

// Packed RGBA, 4 bytes per pixel.
struct RgbaPixels {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
};

// Planar YUV 4:2:0.
struct YuvPlanes {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::uint32_t buffer_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::array<std::uint64_t, 3> offsets{0, 0, 0};
  std::array<std::int32_t, 3> strides{0, 0, 0};
  std::int32_t yuv_matrix = 1;
  std::int32_t yuv_full_range = 0;
};

Status check_rgba_pixels(const RgbaPixels& pixels);
Status check_yuv_planes(const YuvPlanes& planes);

// Uploads into a new texture on unit 0 and draws with the RGBA program in use; the texture is the caller's.
GLuint upload_and_draw_rgba(const RgbaPixels& pixels);
// Uploads into the buffer's texture set (made or remade as its size asks) and draws with the YUV program in use.
void upload_and_draw_yuv(YuvRenderer& renderer, const YuvPlanes& planes);

// The texture set the thread's YUV renderer holds for `buffer_id` (for tests).
std::optional<YuvTextureSet> yuv_texture_set(std::uint32_t buffer_id);

}  // namespace quillmarsh::native_video::gtk_gl_context
