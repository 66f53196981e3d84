/*
 * Gives presentation tests a mapped GTK window, with an event box as its web view, and a shell
 * that manages the native video state. The constructor registers the state and sets its generation
 * before making the window; attach() then passes the box and the app handle to the platform code.
 * The accessors read whichever presentation the thread's slot holds at the time of the call.
 */
#include "presentation/window_rig.h"

#include <gtest/gtest.h>

#include "presentation/gtk_fixture.h"

namespace quillmarsh::test {

namespace nv = native_video::commands;

WindowRig::WindowRig() : state(std::make_shared<nv::NativeVideoState>()), app(nv::app_handle(shell)) {
  shell.state().manage(state);
  nv::set_generation_for_testing(*state, GENERATION);
  make_toplevel();
}

WindowRig::~WindowRig() {
  if (toplevel) gtk_widget_destroy(toplevel);
  // The slot is emptied before the last pump, so pending events run with no presentation stored.
  nvl::clear_presentation();
  pump_pending();
}

void WindowRig::make_toplevel() {
  if (toplevel) gtk_widget_destroy(toplevel);
  toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(toplevel), 1000, 700);
  gtk_window_move(GTK_WINDOW(toplevel), 60, 40);
  web_view = gtk_event_box_new();
  gtk_widget_set_can_focus(web_view, TRUE);
  gtk_container_add(GTK_CONTAINER(toplevel), web_view);
  gtk_widget_show_all(toplevel);
  GtkWidget* shown = toplevel;
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(shown) && gtk_widget_get_mapped(web_view); }));
}

native_video::Status WindowRig::attach() { return nvl::attach_presentation(web_view, app); }

nvl::NativePresentation& WindowRig::presentation() {
  auto current = nvl::current_presentation();
  if (!current) throw std::runtime_error("no presentation is stored");
  return *current;
}

namespace {
// Returns false for a null or unrealized widget and leaves x and y untouched.
bool origin_of(GtkWidget* widget, int& x, int& y) {
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!window) return false;
  gdk_window_get_origin(window, &x, &y);
  return true;
}
}  // namespace

bool WindowRig::overlay_origin(int& x, int& y) {
  auto current = nvl::current_presentation();
  return current && origin_of(current->overlay_window.widget(), x, y);
}

bool WindowRig::toplevel_origin(int& x, int& y) { return origin_of(toplevel, x, y); }

}  // namespace quillmarsh::test
