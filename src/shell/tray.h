// The tray icon over the desktop's status-notifier support, through
// libayatana-appindicator3 (or libappindicator3) loaded at run time, as the
// program may run where neither is installed. The menu is a GtkMenu that the
// indicator exports over D-Bus; choosing an item calls TrayIcon::on_menu on
// the main thread. The indicator takes its picture from a file, so the icon's
// PNG goes to a private file under the user's runtime directory, removed
// with the tray. Status-notifier hosts open the menu on a click and report no
// clicks of their own, so TrayIcon::on_icon is never called. Neither library
// offers a tooltip.
#pragma once

#include "shell/shell.h"

#include <filesystem>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace quillmarsh::shell {

class Tray {
 public:
  // Main thread. Throws std::runtime_error when no indicator library can be
  // loaded, when the icon is not a picture, or when its file cannot be made.
  static std::unique_ptr<Tray> create(TrayIcon icon, const std::string& identifier);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  static void on_item(GtkWidget* item, Tray* self);

  TrayIcon icon_;
  void* indicator_ = nullptr;
  // The session bus, held while the icon lives (a GDBusConnection).
  void* bus_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::filesystem::path icon_file_;
};

}  // namespace quillmarsh::shell
