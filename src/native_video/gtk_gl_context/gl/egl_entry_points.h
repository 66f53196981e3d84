// The EGL entry points the DMA-BUF renderer calls, behind one table. The program always runs with the table
// that reaches EGL through libepoxy; a test may put a stand-in in its place to drive the renderer's import,
// cache and release rules inside a real GL area where no EGL display exists (GTK's X11 backend uses GLX).
#pragma once

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace quillmarsh::native_video::gtk_gl_context {

struct EglEntryPoints {
  EGLDisplay (*get_current_display)();
  EGLContext (*get_current_context)();
  const char* (*query_string)(EGLDisplay display, EGLint name);
  // Yields eglCreateImageKHR, eglDestroyImageKHR and glEGLImageTargetTexture2DOES.
  void* (*get_proc_address)(const char* name);
  EGLint (*get_error)();
};

// The table in use.
const EglEntryPoints& egl_entry_points();
// The table through libepoxy.
const EglEntryPoints& epoxy_egl_entry_points();
// Puts `table` in use (it must outlive its use); null gives the libepoxy table back.
void install_egl_entry_points(const EglEntryPoints* table);

}  // namespace quillmarsh::native_video::gtk_gl_context
