#include "shell/tray.h"

#include "util/log.h"
#include "util/private_file.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <stdexcept>

namespace quillmarsh::shell {

namespace {

// The few entry points of the indicator library, with the values of its
// category and status enumerations that the shell uses.
struct IndicatorLibrary {
  using NewWithPath = GObject* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
  using SetStatus = void (*)(GObject* indicator, int status);
  using SetMenu = void (*)(GObject* indicator, GtkMenu* menu);
  static constexpr int CATEGORY_APPLICATION_STATUS = 0;
  static constexpr int STATUS_ACTIVE = 1;

  NewWithPath new_with_path = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
};

const IndicatorLibrary* indicator_library() {
  static const IndicatorLibrary* loaded = [] () -> const IndicatorLibrary* {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      auto* library = new IndicatorLibrary{
          reinterpret_cast<IndicatorLibrary::NewWithPath>(dlsym(handle, "app_indicator_new_with_path")),
          reinterpret_cast<IndicatorLibrary::SetStatus>(dlsym(handle, "app_indicator_set_status")),
          reinterpret_cast<IndicatorLibrary::SetMenu>(dlsym(handle, "app_indicator_set_menu"))};
      if (library->new_with_path && library->set_status && library->set_menu) return library;
      delete library;
      dlclose(handle);
    }
    return nullptr;
  }();
  return loaded;
}

void check_picture(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool decoded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // The loader is closed in every case; a write error is the one reported.
  GError* close_error = nullptr;
  decoded = gdk_pixbuf_loader_close(loader, decoded ? &error : &close_error) && decoded;
  if (close_error) g_error_free(close_error);
  decoded = decoded && gdk_pixbuf_loader_get_pixbuf(loader);
  g_object_unref(loader);
  if (decoded) return;
  std::string reason = error ? error->message : "no picture in the data";
  if (error) g_error_free(error);
  throw std::runtime_error("the tray icon cannot be decoded: " + reason);
}

std::string plain_name(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(TrayIcon icon, const std::string& identifier) {
  const IndicatorLibrary* library = indicator_library();
  if (!library) throw std::runtime_error("the tray needs libayatana-appindicator3 or libappindicator3");
  check_picture(icon.png);

  static std::atomic<unsigned> counter = 0;
  const auto serial = std::to_string(++counter);
  // A new name per tray, so a desktop that caches pictures by name shows this one.
  const auto icon_name = "tray-icon-" + std::to_string(getpid()) + "-" + serial;
  std::unique_ptr<Tray> tray(new Tray());
  tray->icon_file_ = std::filesystem::path(g_get_user_runtime_dir()) / identifier / (icon_name + ".png");
  try {
    util::write_private_file_atomic(
        tray->icon_file_, std::string_view(reinterpret_cast<const char*>(icon.png.data()), icon.png.size()), true);
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot write the tray icon: " + std::string(error.what()));
  }

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& entry : icon.menu) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.id.empty()) {
      g_object_set_data_full(G_OBJECT(item), "quillmarsh-item-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&Tray::on_item), tray.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
  }
  gtk_widget_show_all(tray->menu_);
  tray->icon_ = std::move(icon);

  // The indicator library reaches the desktop over the session bus, which it
  // asks for on its own without waiting; a connection made here first is the
  // one it then finds, already up. Without a bus it stays silent, so say why.
  // A busy desktop can refuse a first connection; a few more tries cost
  // nothing when it is up, and the reason is logged when it is not.
  GError* bus_error = nullptr;
  for (int attempt = 0; attempt < 3 && !tray->bus_; ++attempt) {
    g_clear_error(&bus_error);
    tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  }
  if (!tray->bus_) {
    util::log::get("quillmarsh_lib::shell")
        ->warn("[Tray] The tray icon needs the desktop session bus: {}", bus_error ? bus_error->message : "none");
    if (bus_error) g_error_free(bus_error);
  }

  const auto id = plain_name(identifier + "_tray_" + serial);
  GObject* indicator = library->new_with_path(id.c_str(), icon_name.c_str(),
                                              IndicatorLibrary::CATEGORY_APPLICATION_STATUS,
                                              tray->icon_file_.parent_path().c_str());
  if (!indicator) throw std::runtime_error("the indicator library made no tray icon");
  tray->indicator_ = indicator;
  library->set_status(indicator, IndicatorLibrary::STATUS_ACTIVE);
  library->set_menu(indicator, GTK_MENU(tray->menu_));
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(G_OBJECT(indicator_));
  if (bus_) g_object_unref(G_OBJECT(bus_));
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  std::error_code ignored;
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ignored);
}

void Tray::on_item(GtkWidget* item, Tray* self) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillmarsh-item-id"));
  if (id && self->icon_.on_menu) self->icon_.on_menu(id);
}

}  // namespace quillmarsh::shell
