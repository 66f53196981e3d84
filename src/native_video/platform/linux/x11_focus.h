// The keyboard for the player's popup window on X11, where no window manager focuses an override-redirect
// window: it asks for the keyboard itself while shown, and the window it lies over gets it back after.
// Elsewhere (Wayland) both do nothing.
#pragma once

#include <gtk/gtk.h>

namespace quillmarsh::native_video::platform::linux {

// Gives the mapped popup the X keyboard focus.
void take_keyboard(GtkWidget* window);
// Whether the popup holds the X keyboard focus now.
bool holds_keyboard(GtkWidget* window);

}  // namespace quillmarsh::native_video::platform::linux
