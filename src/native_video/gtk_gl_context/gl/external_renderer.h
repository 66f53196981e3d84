// The DMA-BUF renderer's GL side on the GTK main thread: the external-image program, the cache of EGL images
// of reusable buffers (by the identity of their DMA-BUF objects), one-shot images, the draw with its fence,
// and the release of all of it. EGL is reached only through the installed entry-point table.
#pragma once

#include "native_video/gtk_gl_context/gl/egl_entry_points.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "native_video/gtk_gl_context/geometry.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::gtk_gl_context {

using CreateImageFn = EGLImageKHR (*)(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer, const EGLint*);
using DestroyImageFn = EGLBoolean (*)(EGLDisplay, EGLImageKHR);
using ImageTargetTextureFn = void (*)(GLenum, GLeglImageOES);

// Most images the cache keeps; a miss that finds it full empties it whole.
inline constexpr std::size_t DMABUF_IMAGE_CACHE_LIMIT = 6;

struct ExternalRenderer {
  ImageTargetTextureFn image_target_texture = nullptr;
  GLuint program = 0;
  GLuint quad_buffer = 0;
  GLint position = -1;
};

// (device, inode) of each DMA-BUF object, in object order.
using DmabufObjectIdentities = std::vector<std::pair<dev_t, ino_t>>;

struct DmabufImageKey {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::uint64_t generation = 0;
  std::uint32_t buffer_id = 0;
  DmabufObjectIdentities objects;
  bool operator==(const DmabufImageKey&) const = default;
};

// The EGL pieces a frame is imported with.
struct EglImport {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  CreateImageFn create_image = nullptr;
  DestroyImageFn destroy_image = nullptr;
};

// "<name> is unavailable in the GTK EGL context" when the table yields no address.
Outcome<void*> resolve_egl_proc(const char* name);

// When `current` is not the context the thread's renderer and cache were made in: destroys the cached
// images (their textures went with the old context), forgets the renderer and records `current`.
void follow_egl_context(EGLContext current);
// The thread's external-image renderer, made on first use; its quad is bound and "position" enabled.
Outcome<ExternalRenderer*> external_renderer();

// fstat of each descriptor, or "failed to identify reusable DMA-BUF object: " and the system's text.
Outcome<DmabufObjectIdentities> identify_dmabuf_objects(std::span<const int> fds);
// The cached texture of the buffer, imported and bound on a miss.
Outcome<GLuint> import_reusable_image(const ExternalRenderer& renderer, const EglImport& egl, DmabufImageKey key,
                                      const std::vector<EGLint>& attributes);
Outcome<EGLImageKHR> create_oneshot_image(const EglImport& egl, const std::vector<EGLint>& attributes);

struct ExternalDraw {
  GLsync sync = nullptr;
  GLuint oneshot_texture = 0;  // 0 for a cached texture
};
// Draws a cached texture (non-zero `cached_texture`) or binds and draws `oneshot_image`, and fences.
Outcome<ExternalDraw> draw_external_image(const ExternalRenderer& renderer, const DisplayGeometry& geometry,
                                          GLuint cached_texture, EGLImageKHR oneshot_image);

// Empties the cache (textures deleted, images destroyed), deletes the renderer and forgets the context.
void release_external_objects();

// For tests: how many images the cache holds, and whether the renderer is made.
std::size_t dmabuf_image_cache_size();
bool external_renderer_made();

}  // namespace quillmarsh::native_video::gtk_gl_context
