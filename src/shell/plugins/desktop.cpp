/*
 * Serves the page's requests that reach out to the desktop: starting at login, putting a picture
 * on the clipboard, opening links and keeping window state. Each handler validates its arguments
 * through throwing helpers before it acts, so a bad call is rejected without a partial effect.
 * Most commands answer null, and failures reach the page as the text of the exception.
 */
#include "shell/plugins/desktop.h"

#include "shell/application.h"
#include "shell/autostart.h"
#include "shell/window.h"
#include "util/process.h"
#include "util/text.h"

#include <boost/url/parse.hpp>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillmarsh::shell::plugins {

namespace {

// The three autostart commands must agree on this path; a changed product name gives another path,
// and an entry under the old one is no longer found.
std::filesystem::path autostart_entry(const Application& app) {
  return autostart::entry_path(g_get_user_config_dir(), app.context().config.product_name);
}

std::filesystem::path running_executable() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Throws instead of returning an empty path, which would leave an autostart entry with no
  // program to start.
  if (error) throw std::runtime_error("cannot name the running program: " + error.message());
  return executable;
}

std::string picture_bytes(const Json& image) {
  if (image.is_string()) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(image.get_ref<const std::string&>().c_str(), &length);
    // The explicit length keeps zero bytes, which encoded pictures contain; the copy is made
    // before the GLib buffer is freed.
    std::string data(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return data;
  }
  if (image.is_array()) {
    std::string data;
    data.reserve(image.size());
    for (const auto& byte : image) {
      // Each element must fit one byte: 0 and 255 pass, -1, 256 and 1.5 throw.
      if (!byte.is_number_integer() || byte.get<int>() < 0 || byte.get<int>() > 255)
        throw std::invalid_argument("the image must be the bytes of a picture");
      data.push_back(static_cast<char>(byte.get<int>()));
    }
    return data;
  }
  throw std::invalid_argument("the image must be the bytes of a picture");
}

void write_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  GError* close_error = nullptr;
  // A loader must be closed before its last reference goes, even after a failed write, so close
  // comes first in the condition and is not short-circuited. After a failed write, error is
  // already set and GLib forbids overwriting it, so a second error goes to close_error. After a
  // good write, a truncated picture may be found out only here, and its reason lands in error.
  decoded = gdk_pixbuf_loader_close(loader, decoded ? &error : &close_error) && decoded;
  if (close_error) g_error_free(close_error);
  // The picture belongs to the loader, so it is handed to the clipboard before the unref;
  // afterwards the pointer is merely tested for null.
  GdkPixbuf* picture = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture) gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
  g_object_unref(loader);
  if (picture) return;
  std::string reason = error ? error->message : "no picture in the data";
  if (error) g_error_free(error);
  throw std::invalid_argument("the image cannot be decoded: " + reason);
}

unsigned flags_arg(const Json& args) {
  const auto& flags = required_arg(args, "flags");
  if (!flags.is_number_unsigned() && !flags.is_number_integer())
    throw std::invalid_argument("argument flags must be an integer");
  // Bits outside ALL are dropped, and -1 converts to all ones, so it selects ALL.
  return flags.get<unsigned>() & window_state_flags::ALL;
}

}  // namespace

// The decision rests on the parsed scheme in lower case, so "HTTPS:" is treated like "https:". Web
// links need a host; mailto and tel have no authority, so a non-empty path is asked for and a bare
// "mailto:" is refused. Other schemes, such as file, are refused, as is text that does not parse.
bool may_open(std::string_view link) {
  auto parsed = boost::urls::parse_absolute_uri(link);
  if (!parsed) return false;
  const std::string scheme = util::ascii_lower(parsed->scheme());
  if (scheme == "http" || scheme == "https") return parsed->has_authority() && !parsed->host().empty();
  if (scheme == "mailto" || scheme == "tel") return !parsed->path().empty();
  return false;
}

void register_desktop(PluginRegistry& registry) {
  registry.add_sync("plugin:autostart|is_enabled",
                    [](PluginCall& call) { return Json(autostart::is_enabled(autostart_entry(call.app))); });
  registry.add_sync("plugin:autostart|enable", [](PluginCall& call) {
    autostart::enable(autostart_entry(call.app), call.app.context().config.product_name, running_executable());
    return Json(nullptr);
  });
  registry.add_sync("plugin:autostart|disable", [](PluginCall& call) {
    autostart::disable(autostart_entry(call.app));
    return Json(nullptr);
  });

  registry.add_sync("plugin:clipboard-manager|write_image", [](PluginCall& call) {
    write_image(picture_bytes(required_arg(call.args, "image")));
    return Json(nullptr);
  });

  registry.add_sync("plugin:shell|open", [](PluginCall& call) {
    const auto link = string_arg(call.args, "path");
    // Must stay ahead of the spawn: the text comes from the page, and xdg-open would launch a
    // handler for other schemes too.
    if (!may_open(link))
      throw std::invalid_argument("only http, https, mailto and tel links may be opened: " + link);
    util::process::spawn_and_forget(util::process::Options{.argv = {"xdg-open", link},
                                                          .stdout_mode = util::process::Output::Discard,
                                                          .stderr_mode = util::process::Output::Discard});
    return Json(nullptr);
  });

  registry.add_sync("plugin:window-state|filename", [](PluginCall&) { return Json(std::string(WINDOW_STATE_FILENAME)); });
  registry.add_sync("plugin:window-state|restore_state", [](PluginCall& call) {
    const auto label = string_arg(call.args, "label");
    auto window = call.app.find_window(label);
    if (!window) throw std::invalid_argument("window not found: " + label);
    // A window with nothing saved is left as it is and the call still answers null; flags are not
    // read in that case.
    if (auto saved = call.app.window_states().saved(label)) window->restore(*saved, flags_arg(call.args));
    return Json(nullptr);
  });
  registry.add_sync("plugin:window-state|save_window_state", [](PluginCall& call) {
    // A false return becomes a rejection, so the page learns that the state was not written.
    if (!call.app.save_window_state(flags_arg(call.args)))
      throw std::runtime_error("cannot write " + call.app.window_states().file().string());
    return Json(nullptr);
  });
}

}  // namespace quillmarsh::shell::plugins
