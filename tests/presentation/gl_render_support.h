// Driving a renderer's "render" handler in a real GL area: one render on demand with the area's framebuffer
// bound (so the test reads back what was drawn), the pixel at a point, and whether the handler asked GTK for
// another render.
#pragma once

#include <epoxy/gl.h>

#include <gtk/gtk.h>

#include <cmath>

#include "presentation/gtk_fixture.h"

namespace quillmarsh::test {

// Emits "render" once, as GTK does in a draw: context current, framebuffer bound. The framebuffer stays bound.
inline void render_now(GtkWidget* area) {
  gtk_gl_area_make_current(GTK_GL_AREA(area));
  gtk_gl_area_attach_buffers(GTK_GL_AREA(area));
  gboolean handled = FALSE;
  g_signal_emit_by_name(area, "render", gtk_gl_area_get_context(GTK_GL_AREA(area)), &handled);
}

// The framebuffer's pixel at (x, y) from the top-left, in device pixels (after render_now).
inline Rgba read_pixel(GtkWidget* area, int x, int y) {
  gtk_gl_area_make_current(GTK_GL_AREA(area));
  gtk_gl_area_attach_buffers(GTK_GL_AREA(area));
  const int height = gtk_widget_get_allocated_height(area) * gtk_widget_get_scale_factor(area);
  unsigned char pixel[4] = {0, 0, 0, 0};
  glReadPixels(x, height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  return Rgba{pixel[0], pixel[1], pixel[2], pixel[3]};
}

// Whether a draw of the area's window was asked for since the last call (the request is consumed).
inline bool take_draw_request(GtkWidget* area) {
  cairo_region_t* region = gdk_window_get_update_area(gtk_widget_get_window(area));
  if (region == nullptr) return false;
  cairo_region_destroy(region);
  return true;
}

inline bool near(unsigned value, double expected, double tolerance) {
  return std::abs(static_cast<double>(value) - expected) <= tolerance;
}

// Counts the renders GTK emits; connect it before the renderer so it sees each one first.
inline void count_renders(GtkWidget* area, int* renders) {
  g_signal_connect(area, "render", G_CALLBACK(+[](GtkGLArea*, GdkGLContext*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return FALSE;
                   }),
                   renders);
}

}  // namespace quillmarsh::test
