/*
 * Keeps one pointer to the table in use and gives out references through it. Code that asks for
 * the table at each use follows a swap; a reference taken earlier stays with the old table.
 */
#include "native_video/gtk_gl_context/gl/egl_entry_points.h"

namespace quillmarsh::native_video::gtk_gl_context {

namespace {

// The lambdas read libepoxy's function pointers at each call instead of copying them here.
const EglEntryPoints epoxy_table = {
    [] { return eglGetCurrentDisplay(); },
    [] { return eglGetCurrentContext(); },
    [](EGLDisplay display, EGLint name) { return eglQueryString(display, name); },
    [](const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); },
    [] { return eglGetError(); },
};

// Main thread only, like every caller.
const EglEntryPoints* installed = &epoxy_table;

}  // namespace

const EglEntryPoints& egl_entry_points() { return *installed; }

const EglEntryPoints& epoxy_egl_entry_points() { return epoxy_table; }

void install_egl_entry_points(const EglEntryPoints* table) { installed = table != nullptr ? table : &epoxy_table; }

}  // namespace quillmarsh::native_video::gtk_gl_context
