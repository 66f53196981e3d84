// A real toplevel GtkWindow with a child standing in for the web view, a fake shell with a registered
// NativeVideoState at a known generation, and the presentation built over the child on demand.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/state.h"
#include "native_video/platform/linux/presentation.h"
#include "support/fake_shell.h"

namespace quillmarsh::test {

namespace nvl = native_video::platform::linux;

struct WindowRig {
  static constexpr std::uint64_t GENERATION = 7;

  FakeShell shell;
  std::shared_ptr<native_video::commands::NativeVideoState> state;
  native_video::commands::AppHandle app;
  GtkWidget* toplevel = nullptr;
  GtkWidget* web_view = nullptr;

  WindowRig();
  ~WindowRig();
  WindowRig(const WindowRig&) = delete;
  WindowRig& operator=(const WindowRig&) = delete;

  // A new toplevel (the old one, if any, destroyed first) with its web view, shown and mapped.
  void make_toplevel();
  native_video::Status attach();
  // The stored presentation; fails the test without one.
  nvl::NativePresentation& presentation();
  // The overlay window's origin in root coordinates (false without a GdkWindow).
  bool overlay_origin(int& x, int& y);
  bool toplevel_origin(int& x, int& y);
};

}  // namespace quillmarsh::test
