// A stand-in for the desktop's status-notifier watcher on the test's session
// bus, and a desktop's side of the dbusmenu interface that tray icons export:
// enough to see a tray icon register and to choose its menu items.
#pragma once

#include "shell/reports.h"

#include <gio/gio.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::test {

// A registered tray icon: its bus name and object path.
struct Item {
  std::string bus_name;
  std::string path;
};

// Owns org.kde.StatusNotifierWatcher on its own connection and main context.
class StubWatcher {
 public:
  StubWatcher();
  ~StubWatcher();
  // The next icon that registers, waiting for it.
  Item wait_item();

 private:
  void run();
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer);

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  Reports reports_;
};

// A method call on the icon's connection; a failure is a test failure (null).
GVariant* call(GDBusConnection* bus, const Item& item, const char* path, const char* interface, const char* method,
               GVariant* parameters);

struct MenuEntry {
  int id;
  std::string label;
  std::string type;
};

inline void PrintTo(const MenuEntry& entry, std::ostream* out) {
  *out << entry.id << " " << entry.type << " \"" << entry.label << "\"";
}

// The object path of the icon's exported menu.
std::string menu_path(GDBusConnection* bus, const Item& item);

// The visible entries of the exported menu, in order.
std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu);

// Waits until the menu shows `count` entries (the menu is exported a moment
// after the icon registers).
std::vector<MenuEntry> wait_menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu,
                                         std::size_t count);

// Chooses an entry, as a desktop does when the user clicks it.
void click(GDBusConnection* bus, const Item& item, const std::string& menu, const MenuEntry& entry);

}  // namespace quillmarsh::test
