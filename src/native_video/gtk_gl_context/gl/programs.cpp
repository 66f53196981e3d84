/*
 * Builds the shader programs, one RGBA and one YUV set per thread, and turns a frame in memory
 * into textures and a drawn quad. rgba_renderer and yuv_renderer first compare the current GDK
 * context with the one their sets were made in, then build what is missing through make_program.
 * The upload functions check no sizes and bind neither program nor quad, so the caller runs the
 * frame's check, puts the program in use, binds the quad and sets the viewport and crop uniforms
 * beforehand. RGBA textures are new for each frame, while YUV textures stay in the renderer and
 * are refilled.
 */
#include "native_video/gtk_gl_context/gl/programs.h"

#include <gdk/gdk.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native_video/gtk_gl_context/shaders.h"

namespace quillmarsh::native_video::gtk_gl_context {

namespace {

// The GDK context the thread's program sets were made in. GL names belong to their context, so sets made in a
// context that has since gone (a presentation built anew) are forgotten, without GL calls, and made again.
class ContextTag {
 public:
  // A weak reference does not keep the context alive, and it turns null when the context dies. A
  // plain pointer could wrongly match a new context allocated at the same address.
  ContextTag() { g_weak_ref_init(&ref_, nullptr); }
  ~ContextTag() { g_weak_ref_clear(&ref_); }
  // GLib tracks a GWeakRef by its address, so it must not be copied.
  ContextTag(const ContextTag&) = delete;
  ContextTag& operator=(const ContextTag&) = delete;
  // False for a null `context` too, so a call with no current context always counts as a change.
  bool holds(GdkGLContext* context) {
    gpointer held = g_weak_ref_get(&ref_);
    const bool same = held != nullptr && held == context;
    // g_weak_ref_get returns a strong reference; without this unref the context would never be
    // freed.
    if (held != nullptr) g_object_unref(held);
    return same;
  }
  void set(GdkGLContext* context) { g_weak_ref_set(&ref_, context); }

 private:
  GWeakRef ref_;
};

struct ThreadPrograms {
  ContextTag context;
  std::optional<RgbaRenderer> rgba;
  std::optional<YuvRenderer> yuv;

  // Forgets sets of another context.
  void follow_current_context() {
    GdkGLContext* current = gdk_gl_context_get_current();
    if (context.holds(current)) return;
    // The YUV set takes its map of textures with it, so no name from the old context can be found
    // again.
    rgba.reset();
    yuv.reset();
    context.set(current);
  }
};

// One instance per thread, built on that thread's first call, so no lock is needed.
ThreadPrograms& thread_programs() {
  thread_local ThreadPrograms programs;
  return programs;
}

struct LinkedProgram {
  GLuint program = 0;
  GLuint quad_buffer = 0;
  GLint position = -1;
};

// Compiles and links the vertex shader with `fragment`, fills the quad and sets the samplers; the texts name
// the program ("RGBA", "YUV").
Outcome<LinkedProgram> make_program(std::string_view fragment, std::string_view label,
                                    const std::vector<std::pair<std::string_view, GLint>>& samplers) {
  using Result = Outcome<LinkedProgram>;
  auto vertex = compile_shader(GL_VERTEX_SHADER, vertex_shader_source);
  if (!vertex) return Result::failure(vertex.error());
  auto fragment_shader = compile_shader(GL_FRAGMENT_SHADER, fragment);
  if (!fragment_shader) {
    // The vertex shader is already compiled at this point and would leak if only the error were
    // returned.
    glDeleteShader(vertex.value());
    return Result::failure(fragment_shader.error());
  }
  LinkedProgram made;
  made.program = glCreateProgram();
  glAttachShader(made.program, vertex.value());
  glAttachShader(made.program, fragment_shader.value());
  glLinkProgram(made.program);
  glDeleteShader(vertex.value());
  glDeleteShader(fragment_shader.value());
  GLint linked = GL_FALSE;
  glGetProgramiv(made.program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    glDeleteProgram(made.program);
    return Result::failure(fmt::format("{} texture shader link failed", label));
  }
  // Made only after a successful link, so the link failure above has no buffer to delete.
  made.quad_buffer = make_quad_buffer();
  // The sampler units are stored in the program in use, and they stay there, so later draws need
  // not set them again. The program is still in use on return.
  glUseProgram(made.program);
  for (const auto& [name, unit] : samplers)
    glUniform1i(glGetUniformLocation(made.program, std::string(name).c_str()), unit);
  made.position = glGetAttribLocation(made.program, std::string(position_attribute).c_str());
  // GL answers -1 for an attribute that is absent or was optimised away.
  if (made.position < 0) {
    glDeleteProgram(made.program);
    glDeleteBuffers(1, &made.quad_buffer);
    return Result::failure(fmt::format("{} texture shader position input is missing", label));
  }
  // The quad is filled but the attribute is not yet pointed at it; that takes a call of bind_quad.
  return made;
}

// Acts on the texture bound to `target` on the active unit. GL's default minifying filter expects
// mipmaps, which are not uploaded here, so without this the texture would be incomplete and could
// not be sampled. Clamping keeps the picture's edges from blending with the opposite side.
void set_linear_clamped(GLenum target) {
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Rows of the frames are tightly packed, whatever their width; GTK's own alignment comes back afterwards.
class TightUnpacking {
 public:
  TightUnpacking() {
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_);
    // With the usual alignment of 4, a luma plane 6 pixels wide would be read as if its rows were
    // 8 bytes apart, and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  }
  ~TightUnpacking() { glPixelStorei(GL_UNPACK_ALIGNMENT, previous_); }
  TightUnpacking(const TightUnpacking&) = delete;
  TightUnpacking& operator=(const TightUnpacking&) = delete;

 private:
  GLint previous_ = 4;
};

void delete_texture_set(const YuvTextureSet& set) { glDeleteTextures(3, set.textures.data()); }

}  // namespace

// For example 1282 gives "502"; callers put the "0x" in front.
std::string hex_code(unsigned code) { return fmt::format("{:x}", code); }

Outcome<GLuint> compile_shader(GLenum kind, std::string_view source) {
  const GLuint shader = glCreateShader(kind);
  const GLchar* text = source.data();
  // Passed explicitly, so the source needs no terminating zero.
  const GLint length = static_cast<GLint>(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled == GL_TRUE) return shader;
  GLint log_length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &log_length);
  std::vector<GLchar> log(static_cast<std::size_t>(log_length > 1 ? log_length : 1), '\0');
  GLsizei written = 0;
  glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), &written, log.data());
  // The log has to be read before this, since it goes with the shader.
  glDeleteShader(shader);
  return Outcome<GLuint>::failure("external-image shader compilation failed: " +
                                  std::string(log.data(), static_cast<std::size_t>(written > 0 ? written : 0)));
}

// Sets values on the program in use, so `program` must be that one. A uniform that is missing
// yields location -1, which GL silently ignores.
void set_quad_uniforms(GLuint program, const std::array<float, 4>& crop, std::uint8_t quarter_turns) {
  const QuadUniforms values = quad_uniforms(crop, quarter_turns);
  glUniform4f(glGetUniformLocation(program, std::string(uv_crop_uniform).c_str()), values.uv_crop[0],
              values.uv_crop[1], values.uv_crop[2], values.uv_crop[3]);
  glUniform1i(glGetUniformLocation(program, std::string(uv_rotation_uniform).c_str()), values.uv_rotation);
}

void set_quad_uniforms(GLuint program, const DisplayGeometry& geometry) {
  // The order matters: the shaders mix between the first pair (left, top) and the second (right,
  // bottom).
  set_quad_uniforms(program, {geometry.crop_left, geometry.crop_top, geometry.crop_right, geometry.crop_bottom},
                    geometry.quarter_turns);
}

GLuint make_quad_buffer() {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(quad_buffer_bytes), quad_vertices.data(), GL_STATIC_DRAW);
  return buffer;
}

void bind_quad(GLuint quad_buffer, GLint position) {
  glBindBuffer(GL_ARRAY_BUFFER, quad_buffer);
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  // Stride 0 means tightly packed, here 2 floats or 8 bytes per vertex. The null pointer is offset
  // 0 into the buffer bound to GL_ARRAY_BUFFER, so the bind has to come first.
  glVertexAttribPointer(static_cast<GLuint>(position), quad_components_per_vertex, GL_FLOAT, GL_FALSE, 0, nullptr);
}

void prepare_frame_viewport(const DisplayGeometry& geometry) {
  glClearColor(frame_clear_color.red, frame_clear_color.green, frame_clear_color.blue, frame_clear_color.alpha);
  // The viewport does not limit a clear, so the area around the picture is painted as well.
  glClear(GL_COLOR_BUFFER_BIT);
  // A negative size would be a GL error and leave the previous viewport in place; anything below 1
  // becomes 1.
  glViewport(geometry.viewport_x, geometry.viewport_y, geometry.viewport_width > 1 ? geometry.viewport_width : 1,
             geometry.viewport_height > 1 ? geometry.viewport_height : 1);
}

// The returned pointer leads into the thread's state and holds until a later call finds another
// context.
Outcome<RgbaRenderer*> rgba_renderer() {
  ThreadPrograms& programs = thread_programs();
  programs.follow_current_context();
  if (!programs.rgba) {
    auto made = make_program(rgba_fragment_shader_source, "RGBA", {{video_texture_uniform, video_texture_unit}});
    if (!made) return Outcome<RgbaRenderer*>::failure(made.error());
    // Assigned only on success, so a failure leaves the slot empty.
    programs.rgba = RgbaRenderer{made->program, made->quad_buffer, made->position};
  }
  return &*programs.rgba;
}

Outcome<YuvRenderer*> yuv_renderer() {
  ThreadPrograms& programs = thread_programs();
  programs.follow_current_context();
  if (!programs.yuv) {
    auto made = make_program(yuv_fragment_shader_source, "YUV",
                             {{y_texture_uniform, y_texture_unit},
                              {u_texture_uniform, u_texture_unit},
                              {v_texture_uniform, v_texture_unit}});
    if (!made) return Outcome<YuvRenderer*>::failure(made.error());
    // Starts without texture sets; upload_and_draw_yuv adds them as buffers arrive.
    programs.yuv = YuvRenderer{made->program, made->quad_buffer, made->position, {}};
  }
  return &*programs.yuv;
}

Status check_rgba_pixels(const RgbaPixels& pixels) {
  // Worked out in 64 bits because four times a large width does not fit in 32: 536870912 × 4 is
  // 2147483648, one more than the limit, and is capped to 2147483647 below.
  const std::int64_t packed = static_cast<std::int64_t>(pixels.width) * 4;
  const std::int64_t expected = packed > std::numeric_limits<std::int32_t>::max()
                                    ? std::numeric_limits<std::int32_t>::max()
                                    : packed;
  // The tests run left to right, so the casts to unsigned see only positive numbers. A 1920 × 1080
  // frame needs stride 7680 and at least 8294400 bytes; a longer buffer passes.
  const bool valid = pixels.width >= 1 && pixels.height >= 1 && pixels.stride == expected &&
                     static_cast<std::uint64_t>(pixels.stride) * static_cast<std::uint64_t>(pixels.height) <=
                         pixels.length;
  if (!valid) return Status::failure("RGBA texture upload requires tightly packed valid pixels");
  return Status::success();
}

Status check_yuv_planes(const YuvPlanes& planes) {
  // Rounds down, as upload_and_draw_yuv does: a width of 5 gives chroma rows of 2. Both places
  // must keep the same rounding.
  const std::int32_t chroma_width = planes.width / 2;
  const std::int32_t chroma_height = planes.height / 2;
  const Status not_packed = Status::failure("YUV420 texture upload requires tightly packed valid planes");
  // Negative values are turned away before the casts below, which would make them huge. A height
  // of -1 halves to 0 and passes here, but fails the height test further down.
  if (planes.strides[2] < 0 || chroma_height < 0) return not_packed;
  std::uint64_t end = 0;
  // Both builtins return true on overflow. For a 4 × 4 frame with V at offset 20 and stride 2,
  // `end` is 2 × 2 + 20 = 24.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(planes.strides[2]),
                             static_cast<std::uint64_t>(chroma_height), &end) ||
      __builtin_add_overflow(end, planes.offsets[2], &end))
    return Status::failure("YUV texture size overflow");
  const bool valid = planes.width >= 1 && planes.height >= 1 && end <= planes.length &&
                     planes.strides[0] == planes.width && planes.strides[1] == chroma_width &&
                     planes.strides[2] == chroma_width;
  if (!valid) return not_packed;
  return Status::success();
}

GLuint upload_and_draw_rgba(const RgbaPixels& pixels) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  set_linear_clamped(GL_TEXTURE_2D);
  {
    // Scoped to the upload, so the old alignment is back before the draw. GL has copied the pixels
    // when glTexImage2D returns, so they need not outlive this call.
    TightUnpacking tight;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pixels.width, pixels.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels.data);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, quad_vertex_count);
  return texture;
}

void upload_and_draw_yuv(YuvRenderer& renderer, const YuvPlanes& planes) {
  const std::int32_t chroma_width = planes.width / 2;
  const std::int32_t chroma_height = planes.height / 2;
  const std::array<std::int32_t, 3> widths{planes.width, chroma_width, chroma_width};
  const std::array<std::int32_t, 3> heights{planes.height, chroma_height, chroma_height};

  auto found = renderer.texture_sets.find(planes.buffer_id);
  // A buffer_id that returns with another size, say 1920 × 1080 after 1280 × 720, cannot reuse its
  // textures, because their storage is fixed to the old size.
  if (found == renderer.texture_sets.end() || found->second.width != planes.width ||
      found->second.height != planes.height) {
    if (found != renderer.texture_sets.end()) {
      // Erasing the entry drops only the numbers, so the GL textures are deleted first. The erase
      // is needed too: emplace does not replace an existing key.
      delete_texture_set(found->second);
      renderer.texture_sets.erase(found);
    }
    YuvTextureSet set;
    set.width = planes.width;
    set.height = planes.height;
    glGenTextures(3, set.textures.data());
    for (std::size_t plane = 0; plane < 3; ++plane) {
      // Plane 0, 1 and 2 go to the same units that yuv_renderer gave the Y, U and V samplers.
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(plane));
      glBindTexture(GL_TEXTURE_2D, set.textures[plane]);
      set_linear_clamped(GL_TEXTURE_2D);
      // The null pointer only reserves storage; the pixels come below. GL_LUMINANCE is one byte
      // per texel and is read as `r` in the shader.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[plane], heights[plane], 0, GL_LUMINANCE,
                   GL_UNSIGNED_BYTE, nullptr);
    }
    found = renderer.texture_sets.emplace(planes.buffer_id, set).first;
  }
  const YuvTextureSet& set = found->second;

  // Set for each frame, because frames drawn with the same program may differ in matrix and range.
  glUniform1i(glGetUniformLocation(renderer.program, std::string(yuv_matrix_uniform).c_str()), planes.yuv_matrix);
  glUniform1i(glGetUniformLocation(renderer.program, std::string(yuv_full_range_uniform).c_str()), planes.yuv_full_range);
  {
    TightUnpacking tight;
    for (std::size_t plane = 0; plane < 3; ++plane) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(plane));
      glBindTexture(GL_TEXTURE_2D, set.textures[plane]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[plane], heights[plane], GL_LUMINANCE, GL_UNSIGNED_BYTE,
                      planes.data + planes.offsets[plane]);
    }
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, quad_vertex_count);
  // The loops leave unit 2 active; code that binds a texture without choosing a unit would
  // otherwise hit the V plane.
  glActiveTexture(GL_TEXTURE0);
}

// Only looks up: it makes no renderer and does not compare contexts, so it can still answer for
// sets of an earlier one.
std::optional<YuvTextureSet> yuv_texture_set(std::uint32_t buffer_id) {
  ThreadPrograms& programs = thread_programs();
  if (!programs.yuv) return std::nullopt;
  const auto found = programs.yuv->texture_sets.find(buffer_id);
  if (found == programs.yuv->texture_sets.end()) return std::nullopt;
  return found->second;
}

}  // namespace quillmarsh::native_video::gtk_gl_context
