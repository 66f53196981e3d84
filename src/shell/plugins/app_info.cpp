/*
 * Answers the page's questions about the application, does path arithmetic for it and passes its
 * events on to windows. Every command here is registered as synchronous, so a handler either
 * returns its JSON value or throws to reject the call. Path results mostly go through one
 * normalising helper, which gives the same spelling whether or not the input ended in a separator.
 * Path work is lexical: symbolic links in the arguments are not resolved.
 */
#include "shell/plugins/app_info.h"

#include "shell/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdexcept>

namespace quillmarsh::shell::plugins {

namespace {

namespace fs = std::filesystem;

fs::path path_arg(const Json& args, const char* name) { return fs::path(string_arg(args, name)); }

std::vector<fs::path> paths_arg(const Json& args) {
  const auto& paths = required_arg(args, "paths");
  if (!paths.is_array()) throw std::invalid_argument("argument paths must be an array of texts");
  std::vector<fs::path> result;
  for (const auto& path : paths) {
    // One element that is not a text rejects the whole call; nothing is skipped, since a dropped
    // part would silently change the joined path.
    if (!path.is_string()) throw std::invalid_argument("argument paths must be an array of texts");
    result.emplace_back(path.get<std::string>());
  }
  return result;
}

std::optional<fs::path> special(GUserDirectory directory) {
  // GLib returns null when the user has no such directory configured, and it owns the string, so
  // it is copied and not freed.
  const char* path = g_get_user_special_dir(directory);
  return path ? std::optional<fs::path>(path) : std::nullopt;
}

// A normalised path without the trailing separator lexical normalisation
// leaves on "a/b/".
std::string normal_text(const fs::path& path) {
  auto text = path.lexically_normal().string();
  // The size test keeps the root "/" whole, while "a/b/" becomes "a/b".
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  // An empty path normalises to an empty text, which is answered as "." for the current directory.
  return text.empty() ? "." : text;
}

}  // namespace

// Nullopt stands both for a number outside the table and for a directory that cannot be
// determined, such as an unset music folder. Nothing is created on disk, so the path returned need
// not exist.
std::optional<fs::path> base_directory(int directory, const std::string& identifier) {
  const fs::path home = g_get_home_dir();
  switch (directory) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return fs::path(g_get_user_cache_dir());
    case 3: return fs::path(g_get_user_config_dir());
    // Data and local data share one directory on this platform, as do their per-application forms
    // 14 and 15.
    case 4:
    case 5: return fs::path(g_get_user_data_dir());
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 11: {
      std::error_code error;
      // The link names the running binary, whose directory serves as the resource directory. The
      // error_code overload turns a failed read into nullopt instead of an exception.
      auto executable = fs::read_symlink("/proc/self/exe", error);
      return error ? std::nullopt : std::optional<fs::path>(executable.parent_path());
    }
    case 12: return fs::path(g_get_tmp_dir());
    case 13: return fs::path(g_get_user_config_dir()) / identifier;
    case 14:
    case 15: return fs::path(g_get_user_data_dir()) / identifier;
    case 16: return fs::path(g_get_user_cache_dir()) / identifier;
    case 17: return fs::path(g_get_user_data_dir()) / identifier / "logs";
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return home / ".local" / "bin";
    case 20: return fs::path(g_get_user_data_dir()) / "fonts";
    case 21: return home;
    case 22: return fs::path(g_get_user_runtime_dir());
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
  }
}

void register_app_info(PluginRegistry& registry) {
  registry.add_sync("plugin:app|version", [](PluginCall& call) { return Json(call.app.context().config.version); });
  registry.add_sync("plugin:app|name", [](PluginCall& call) { return Json(call.app.context().config.product_name); });
  registry.add_sync("plugin:app|identifier", [](PluginCall& call) { return Json(call.app.context().config.identifier); });
  registry.add_sync("plugin:app|bundle_type", [](PluginCall&) { return Json(nullptr); });
  registry.add_sync("plugin:app|shell_version", [](PluginCall&) {
    // These functions report the libraries loaded at run time, which may be newer than the headers
    // the program was built with.
    return Json("GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
                std::to_string(gtk_get_micro_version()) + ", WebKitGTK " + std::to_string(webkit_get_major_version()) +
                "." + std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
  });
  registry.add_sync("plugin:app|register_listener", [](PluginCall&) { return Json(nullptr); });
  registry.add_sync("plugin:app|remove_listener", [](PluginCall&) { return Json(nullptr); });

  registry.add_sync("plugin:path|basename", [](PluginCall& call) {
    auto name = path_arg(call.args, "path").lexically_normal().filename().string();
    // A trailing separator leaves filename() empty: "a/b/" yields "" above, then normal_text
    // strips it to "a/b" and the name is "b". For "/" the name stays empty.
    if (name.empty()) name = fs::path(normal_text(path_arg(call.args, "path"))).filename().string();
    if (auto ext = call.args.find("ext"); ext != call.args.end() && ext->is_string()) {
      const auto suffix = ext->get<std::string>();
      // The suffix is compared as it stands, dot included: "b.txt" with ".txt" gives "b", with
      // "txt" it gives "b.". A name equal to the suffix is kept, so the result is not cut to
      // nothing.
      if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
        name.resize(name.size() - suffix.size());
    }
    return Json(name);
  });
  registry.add_sync("plugin:path|dirname", [](PluginCall& call) {
    const fs::path path(normal_text(path_arg(call.args, "path")));
    // The root needs its own test because its parent_path() is the root itself. "/a/b/" answers
    // "/a" and "/a" answers "/", while a bare "a" has no parent and is rejected.
    if (!path.has_parent_path() || path == path.root_path())
      throw std::invalid_argument("the path has no parent: " + path.string());
    return Json(path.parent_path().string());
  });
  registry.add_sync("plugin:path|extname", [](PluginCall& call) {
    const fs::path path(normal_text(path_arg(call.args, "path")));
    auto extension = path.extension().string();
    // extension() includes the dot, so a size under 2 means none at all or a lone dot as in "a.".
    // "x.tar.gz" answers "gz"; ".profile" counts as having no extension.
    if (extension.size() < 2) throw std::invalid_argument("the path has no extension: " + path.string());
    return Json(extension.substr(1));
  });
  registry.add_sync("plugin:path|is_absolute",
                    [](PluginCall& call) { return Json(path_arg(call.args, "path").is_absolute()); });
  registry.add_sync("plugin:path|join", [](PluginCall& call) {
    fs::path joined;
    // Appending an absolute part discards what came before: "a" then "/b" gives "/b". "a", "b",
    // "../c" ends as "a/c", and an empty list as ".".
    for (const auto& part : paths_arg(call.args)) joined /= part;
    return Json(normal_text(joined));
  });
  registry.add_sync("plugin:path|normalize",
                    [](PluginCall& call) { return Json(normal_text(path_arg(call.args, "path"))); });
  registry.add_sync("plugin:path|resolve", [](PluginCall& call) {
    // Starting from the working directory makes the result absolute even when all parts are
    // relative; an absolute part replaces that start.
    fs::path resolved = fs::current_path();
    for (const auto& part : paths_arg(call.args)) resolved /= part;
    return Json(normal_text(resolved));
  });
  registry.add_sync("plugin:path|resolve_directory", [](PluginCall& call) {
    const auto& directory = required_arg(call.args, "directory");
    if (!directory.is_number_integer()) throw std::invalid_argument("argument directory must be an integer");
    auto base = base_directory(directory.get<int>(), call.app.context().config.identifier);
    if (!base) throw std::invalid_argument("unknown directory: " + directory.dump());
    // A path that is absent, empty or not a text is ignored and the base alone is answered.
    if (auto path = call.args.find("path"); path != call.args.end() && path->is_string() && !path->get<std::string>().empty())
      *base /= path->get<std::string>();
    return Json(normal_text(*base));
  });

  registry.add_sync("plugin:event|emit", [](PluginCall& call) {
    // A missing payload is sent as null, whereas a missing event name throws before anything is
    // emitted.
    call.app.emit(string_arg(call.args, "event"), call.args.value("payload", Json()));
    return Json(nullptr);
  });
  registry.add_sync("plugin:event|emit_to", [](PluginCall& call) {
    const auto& target = required_arg(call.args, "target");
    std::string label;
    if (target.is_string()) label = target.get<std::string>();
    else if (target.is_object()) label = string_arg(target, "label");
    else throw std::invalid_argument("argument target must be a label or {label}");
    call.app.emit_to(label, string_arg(call.args, "event"), call.args.value("payload", Json()));
    return Json(nullptr);
  });
  registry.add_sync("plugin:event|listen", [](PluginCall& call) {
    // Called for its check alone: a missing or non-text event rejects the call before an id is
    // drawn.
    string_arg(call.args, "event");
    return Json(call.app.next_listener_id());
  });
  registry.add_sync("plugin:event|unlisten", [](PluginCall&) { return Json(nullptr); });
}

}  // namespace quillmarsh::shell::plugins
