/*
 * Draws DMA-BUF frames by turning them into EGL images, attaching those to external textures and
 * running the shared quad over them. One thread-local state holds the program, the image cache and
 * their context, so follow_egl_context has to run before external_renderer, which does not look at
 * the current context. A reusable buffer comes back from import_reusable_image as a cached
 * texture; a one-shot image goes straight to draw_external_image, which makes a texture for that
 * draw. A successful draw hands its fence and any one-shot texture to the caller.
 */
#include "native_video/gtk_gl_context/gl/external_renderer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "native_video/gtk_gl_context/gl/programs.h"
#include "native_video/gtk_gl_context/shaders.h"

namespace quillmarsh::native_video::gtk_gl_context {

namespace {

// Carries its own destroy function and display, because empty_cache runs at moments when no
// EglImport is at hand.
struct DmabufImageEntry {
  DestroyImageFn destroy_image = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLImageKHR image = EGL_NO_IMAGE_KHR;
  GLuint texture = 0;
};

// The thread's renderer, cache and the EGL context they were made in. When the thread ends only the memory
// goes: no context is current then to delete anything in.
struct ExternalThreadState {
  std::optional<ExternalRenderer> renderer;
  EGLContext context = EGL_NO_CONTEXT;
  // Searched from front to back; with at most six entries a scan is enough.
  std::vector<std::pair<DmabufImageKey, DmabufImageEntry>> cache;
};

ExternalThreadState& thread_state() {
  thread_local ExternalThreadState state;
  return state;
}

void destroy_image(const DmabufImageEntry& entry) {
  if (entry.destroy_image != nullptr) entry.destroy_image(entry.display, entry.image);
}

// Pass false once the context has changed: the old texture names could then belong to other
// objects in the current context. EGL images belong to the display, not to a context, so they are
// destroyed either way.
void empty_cache(bool delete_textures) {
  auto& cache = thread_state().cache;
  for (const auto& [key, entry] : cache) {
    if (delete_textures) glDeleteTextures(1, &entry.texture);
    destroy_image(entry);
  }
  cache.clear();
}

// Leaves the texture bound on unit 0, and both callers rely on that: their next call attaches an
// EGL image to whatever is bound there. External textures have no mipmaps and accept only
// clamp-to-edge wrapping.
GLuint new_external_texture() {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
  glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

}  // namespace

Outcome<void*> resolve_egl_proc(const char* name) {
  void* address = egl_entry_points().get_proc_address(name);
  if (address == nullptr) return Outcome<void*>::failure(std::string(name) + " is unavailable in the GTK EGL context");
  return address;
}

void follow_egl_context(EGLContext current) {
  ExternalThreadState& state = thread_state();
  if (state.context == current) return;
  empty_cache(false);
  // Dropped without GL deletes, for the same reason as the textures: its program and buffer names
  // mean nothing in the new context.
  state.renderer.reset();
  state.context = current;
}

Outcome<ExternalRenderer*> external_renderer() {
  using Result = Outcome<ExternalRenderer*>;
  ExternalThreadState& state = thread_state();
  // The pointer leads into the thread's state and holds until follow_egl_context sees another
  // context or release_external_objects runs.
  if (state.renderer) return &*state.renderer;

  auto vertex = compile_shader(GL_VERTEX_SHADER, vertex_shader_source);
  if (!vertex) return Result::failure(vertex.error());
  auto fragment = compile_shader(GL_FRAGMENT_SHADER, external_image_fragment_shader_source);
  if (!fragment) {
    glDeleteShader(vertex.value());
    return Result::failure(fragment.error());
  }
  ExternalRenderer made;
  made.program = glCreateProgram();
  glAttachShader(made.program, vertex.value());
  glAttachShader(made.program, fragment.value());
  glLinkProgram(made.program);
  // Attached shaders are only marked for deletion and go with the program, so the failure paths
  // below need to delete just the program and the buffer.
  glDeleteShader(vertex.value());
  glDeleteShader(fragment.value());
  GLint linked = GL_FALSE;
  glGetProgramiv(made.program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    GLint log_length = 0;
    glGetProgramiv(made.program, GL_INFO_LOG_LENGTH, &log_length);
    // At least one element, so that data() is usable even when the driver reports a length of 0;
    // `written` leaves out the terminating zero.
    std::vector<GLchar> log(static_cast<std::size_t>(log_length > 1 ? log_length : 1), '\0');
    GLsizei written = 0;
    glGetProgramInfoLog(made.program, static_cast<GLsizei>(log.size()), &written, log.data());
    glDeleteProgram(made.program);
    return Result::failure("external-image shader link failed: " +
                           std::string(log.data(), static_cast<std::size_t>(written > 0 ? written : 0)));
  }
  made.quad_buffer = make_quad_buffer();
  glUseProgram(made.program);
  // glUniform1i writes to the program in use, hence glUseProgram first. The name is copied into a
  // std::string because a string_view does not promise a terminating zero.
  glUniform1i(glGetUniformLocation(made.program, std::string(video_texture_uniform).c_str()), video_texture_unit);
  made.position = glGetAttribLocation(made.program, std::string(position_attribute).c_str());
  if (made.position < 0) {
    glDeleteProgram(made.program);
    glDeleteBuffers(1, &made.quad_buffer);
    return Result::failure("external-image shader position input is missing");
  }
  bind_quad(made.quad_buffer, made.position);
  auto target = resolve_egl_proc("glEGLImageTargetTexture2DOES");
  if (!target) {
    glDeleteProgram(made.program);
    glDeleteBuffers(1, &made.quad_buffer);
    return Result::failure(target.error());
  }
  made.image_target_texture = reinterpret_cast<ImageTargetTextureFn>(target.value());
  // Stored only after the last step that can fail, so a failed attempt leaves the state empty and
  // the next call starts over.
  state.renderer = made;
  return &*state.renderer;
}

// Descriptor numbers are reused after a close and differ between duplicates, so the file behind
// each one is identified instead.
Outcome<DmabufObjectIdentities> identify_dmabuf_objects(std::span<const int> fds) {
  DmabufObjectIdentities identities;
  identities.reserve(fds.size());
  for (const int fd : fds) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      // Saved at once, since building the message may change errno.
      const int error = errno;
      return Outcome<DmabufObjectIdentities>::failure("failed to identify reusable DMA-BUF object: " +
                                                      std::string(std::strerror(error)));
    }
    identities.emplace_back(status.st_dev, status.st_ino);
  }
  return identities;
}

Outcome<EGLImageKHR> create_oneshot_image(const EglImport& egl, const std::vector<EGLint>& attributes) {
  // The buffer is described by the attributes alone, so the import takes no context and no client
  // buffer. The list is read up to EGL_NONE and must end with it.
  EGLImageKHR image =
      egl.create_image(egl.display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes.data());
  if (image == EGL_NO_IMAGE_KHR) {
    return Outcome<EGLImageKHR>::failure("eglCreateImageKHR(NV12) failed with EGL error 0x" +
                                         hex_code(static_cast<unsigned>(egl_entry_points().get_error())));
  }
  return image;
}

Outcome<GLuint> import_reusable_image(const ExternalRenderer& renderer, const EglImport& egl, DmabufImageKey key,
                                      const std::vector<EGLint>& attributes) {
  auto& cache = thread_state().cache;
  for (const auto& [cached_key, entry] : cache)
    if (cached_key == key) return entry.texture;
  // A seventh distinct key deletes all six textures and is then stored alone, so a texture
  // returned earlier must not be kept across calls.
  if (cache.size() >= DMABUF_IMAGE_CACHE_LIMIT) empty_cache(true);

  auto image = create_oneshot_image(egl, attributes);
  if (!image) return Outcome<GLuint>::failure(image.error());
  const GLuint texture = new_external_texture();
  renderer.image_target_texture(GL_TEXTURE_EXTERNAL_OES, image.value());
  // The attach call returns nothing, so failure shows only here; texture and image are both undone
  // and nothing is cached.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glDeleteTextures(1, &texture);
    egl.destroy_image(egl.display, image.value());
    return Outcome<GLuint>::failure("external NV12 texture binding failed with GL error 0x" + hex_code(error));
  }
  cache.emplace_back(std::move(key), DmabufImageEntry{egl.destroy_image, egl.display, image.value(), texture});
  return texture;
}

Outcome<ExternalDraw> draw_external_image(const ExternalRenderer& renderer, const DisplayGeometry& geometry,
                                          GLuint cached_texture, EGLImageKHR oneshot_image) {
  using Result = Outcome<ExternalDraw>;
  prepare_frame_viewport(geometry);
  glUseProgram(renderer.program);
  set_quad_uniforms(renderer.program, geometry);
  bind_quad(renderer.quad_buffer, renderer.position);
  ExternalDraw drawn;
  // glGenTextures does not hand out 0, which leaves it free to mean "no cached texture".
  if (cached_texture != 0) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, cached_texture);
  } else {
    drawn.oneshot_texture = new_external_texture();
    renderer.image_target_texture(GL_TEXTURE_EXTERNAL_OES, oneshot_image);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, quad_vertex_count);

  // Placed after the draw, so it signals once the GPU has finished reading the buffer.
  drawn.sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (drawn.sync == nullptr) {
    if (drawn.oneshot_texture != 0) glDeleteTextures(1, &drawn.oneshot_texture);
    return Result::failure("glFenceSync failed with GL error 0x" + hex_code(glGetError()));
  }
  // Submits the fence; unflushed, it might not signal for someone waiting on it elsewhere.
  glFlush();
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glDeleteSync(drawn.sync);
    // A cached texture stays, as the cache owns it. The one-shot image is not destroyed here on
    // success or failure; that is left to the caller.
    if (drawn.oneshot_texture != 0) glDeleteTextures(1, &drawn.oneshot_texture);
    return Result::failure(std::string(cached_texture != 0 ? "cached external NV12 shader draw failed"
                                                           : "external NV12 shader draw failed") +
                           " with GL error 0x" + hex_code(error));
  }
  return drawn;
}

// Needs the context the objects were made in to be current, because it deletes them by name.
void release_external_objects() {
  ExternalThreadState& state = thread_state();
  empty_cache(true);
  if (state.renderer) {
    glDeleteBuffers(1, &state.renderer->quad_buffer);
    glDeleteProgram(state.renderer->program);
    state.renderer.reset();
  }
  state.context = EGL_NO_CONTEXT;
}

std::size_t dmabuf_image_cache_size() { return thread_state().cache.size(); }

bool external_renderer_made() { return thread_state().renderer.has_value(); }

}  // namespace quillmarsh::native_video::gtk_gl_context
