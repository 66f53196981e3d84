// GTK on the test's own thread for the native player's window, HUD, frame intake and renderers: the tests
// run on the X server of with-display, GTK initialised once, and pump the main loop until what they check
// holds (never for a fixed time alone).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>

#include "support/fake_shell.h"

namespace quillmarsh::test {

// gtk_init once; false without a display.
bool gtk_ready();

// Runs the main loop until `done` holds or `within` passed; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10));
// Runs what is pending now.
void pump_pending();

// A toplevel window holding one GL area of `width` × `height` (realized, mapped), for renderer tests.
struct GlAreaWindow {
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  ~GlAreaWindow();
};
std::unique_ptr<GlAreaWindow> make_gl_area_window(int width, int height, bool auto_render = false);

// Reads back the GL area's framebuffer pixel at (x, y) from the top-left, as RGBA bytes, inside its render
// (call from a render handler, or after make_current with the area's framebuffer bound).
struct Rgba {
  unsigned r = 0, g = 0, b = 0, a = 0;
};

}  // namespace quillmarsh::test
