// Kept apart: Xlib's macros (Status, Window, ...) clash with the program's own names.
#include "native_video/platform/linux/x11_focus.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillmarsh::native_video::platform::linux {

void take_keyboard(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || !gdk_window_is_viewable(gdk)) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  // The window may be unmapped again by the time the server sees the request.
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), RevertToParent, gdk_x11_get_server_time(gdk));
  gdk_x11_display_error_trap_pop_ignored(display);
}

bool holds_keyboard(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(GDK_WINDOW_XDISPLAY(gdk), &focused, &revert);
  return focused == GDK_WINDOW_XID(gdk);
}

}  // namespace quillmarsh::native_video::platform::linux
