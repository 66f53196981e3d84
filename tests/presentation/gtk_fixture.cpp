/*
 * Brings GTK up once and steps its main loop by hand on the calling thread, so a test waits for a
 * condition instead of a fixed time. Building a window pumps until its GL area is realized and
 * mapped; destroying one pumps again, so the events of the teardown are handled before the
 * destructor returns.
 */
#include "presentation/gtk_fixture.h"

#include <thread>

namespace quillmarsh::test {

bool gtk_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

void pump_pending() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    // The condition gets one last check at the deadline, so what the final iteration brought about
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    if (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

GlAreaWindow::~GlAreaWindow() {
  if (window) gtk_widget_destroy(window);
  pump_pending();
}

std::unique_ptr<GlAreaWindow> make_gl_area_window(int width, int height, bool auto_render) {
  auto made = std::make_unique<GlAreaWindow>();
  made->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(made->window), width, height);
  made->area = gtk_gl_area_new();
  gtk_gl_area_set_auto_render(GTK_GL_AREA(made->area), auto_render);
  gtk_gl_area_set_has_alpha(GTK_GL_AREA(made->area), FALSE);
  gtk_gl_area_set_use_es(GTK_GL_AREA(made->area), TRUE);
  gtk_gl_area_set_required_version(GTK_GL_AREA(made->area), 2, 0);
  gtk_widget_set_size_request(made->area, width, height);
  gtk_container_add(GTK_CONTAINER(made->window), made->area);
  gtk_widget_show_all(made->window);
  pump_until([&] { return gtk_widget_get_realized(made->area) && gtk_widget_get_mapped(made->area); });
  return made;
}

}  // namespace quillmarsh::test
