/*
 * Builds the window shell's start-up configuration in memory from constants. shell_config() is
 * where the rest comes together: it takes the one window, the policy string, the capability and
 * the parsed version, then checks the development address. The capability is flattened from a
 * table of command names per plugin, so granting or withdrawing a command means editing that
 * table. The window's label and the capability's window list both say "main" and must stay equal
 * for the grants to reach the window. The functions share no mutable state, and each call builds
 * fresh values.
 */
#include "config/shell_config.h"

#include "config/shell_origins.h"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <stdexcept>

namespace quillmarsh::config {

namespace {

// One row of the table. Both members are views of constants with static storage, so a row owns
// nothing and stays valid for the whole run.
struct PluginCommands {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// The resolved default sets of the core groups and the registered plugins,
// plus the window operations the page's own title bar needs (move, resize by
// an edge, minimize, maximize, unmaximize, close). Setting the size, position,
// title or decorations, going full screen and the plain maximize toggle are
// deliberately absent.
constexpr std::string_view APP[] = {"bundle_type",     "identifier",    "name",   "register_listener",
                                    "remove_listener", "shell_version", "version"};
constexpr std::string_view AUTOSTART[] = {"disable", "enable", "is_enabled"};
constexpr std::string_view CLIPBOARD[] = {"write_image"};
constexpr std::string_view DIALOG[] = {"ask", "confirm", "message", "open", "save"};
constexpr std::string_view EVENT[] = {"emit", "emit_to", "listen", "unlisten"};
// Being listed here is only half of the permission: these commands are also bound by the URL
// patterns that main_capability() puts into http_scope.
constexpr std::string_view HTTP[] = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"};
constexpr std::string_view IMAGE[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view MENU[] = {"append",
                                     "create_default",
                                     "get",
                                     "insert",
                                     "is_checked",
                                     "is_enabled",
                                     "items",
                                     "new",
                                     "popup",
                                     "prepend",
                                     "remove",
                                     "remove_at",
                                     "set_accelerator",
                                     "set_as_app_menu",
                                     "set_as_help_menu_for_nsapp",
                                     "set_as_window_menu",
                                     "set_as_windows_menu_for_nsapp",
                                     "set_checked",
                                     "set_enabled",
                                     "set_icon",
                                     "set_text",
                                     "text"};
constexpr std::string_view PATH[] = {"basename", "dirname",   "extname", "is_absolute",
                                     "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view RESOURCES[] = {"close"};
constexpr std::string_view SHELL[] = {"open"};
constexpr std::string_view TRAY[] = {"get_by_id",
                                     "new",
                                     "remove_by_id",
                                     "set_icon",
                                     "set_icon_as_template",
                                     "set_menu",
                                     "set_show_menu_on_left_click",
                                     "set_temp_dir_path",
                                     "set_title",
                                     "set_tooltip",
                                     "set_visible"};
constexpr std::string_view WEBVIEW[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                        "webview_size"};
constexpr std::string_view WINDOW_STATE[] = {"filename", "restore_state", "save_window_state"};
constexpr std::string_view WINDOW[] = {"available_monitors",
                                       "close",
                                       "current_monitor",
                                       "cursor_position",
                                       "get_all_windows",
                                       "inner_position",
                                       "inner_size",
                                       "internal_toggle_maximize",
                                       "is_always_on_top",
                                       "is_closable",
                                       "is_decorated",
                                       "is_enabled",
                                       "is_focused",
                                       "is_fullscreen",
                                       "is_maximizable",
                                       "is_maximized",
                                       "is_minimizable",
                                       "is_minimized",
                                       "is_resizable",
                                       "is_visible",
                                       "maximize",
                                       "minimize",
                                       "monitor_from_point",
                                       "outer_position",
                                       "outer_size",
                                       "primary_monitor",
                                       "scale_factor",
                                       "start_dragging",
                                       "start_resize_dragging",
                                       "theme",
                                       "title",
                                       "unmaximize"};

// The size must follow the rows: a sixteenth row does not compile until the number is raised,
// while a number set too high leaves empty rows that add no commands. The lists hold 112 commands
// together, the total the header states, so adding or removing one makes that figure stale.
constexpr std::array<PluginCommands, 15> ALLOWED = {{
    {"app", APP},
    {"autostart", AUTOSTART},
    {"clipboard-manager", CLIPBOARD},
    {"dialog", DIALOG},
    {"event", EVENT},
    {"http", HTTP},
    {"image", IMAGE},
    {"menu", MENU},
    {"path", PATH},
    {"resources", RESOURCES},
    {"shell", SHELL},
    {"tray", TRAY},
    {"webview", WEBVIEW},
    {"window-state", WINDOW_STATE},
    {"window", WINDOW},
}};

// Members not set here keep the defaults of WindowConfig, which make the window resizable,
// closable and visible from the start.
WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(PRODUCT_NAME);
  window.width = 1280;
  window.height = 800;
  window.min_width = 800;
  window.min_height = 600;
  window.center = true;
  // Without the system's frame, the user moves, resizes and closes the window through the page,
  // which is why WINDOW has to keep start_dragging, start_resize_dragging, close and their
  // companions.
  window.decorations = false;
  window.transparent = true;
  window.shadow = true;
  window.drag_drop_enabled = true;
  window.accept_first_mouse = true;
  return window;
}

}  // namespace

// Walks the text once with `at` as the cursor. For "2.1.0" the cursor stands at 0, 2 and 4 when
// the numbers are read and ends at 5, the length of the text.
SemanticVersion parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  unsigned* const parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t at = 0;
  for (std::size_t index = 0; index < 3; ++index) {
    if (index > 0) {
      // The length is tested before the character is read, so a text that ends early, such as
      // "1.2", is refused here when the third number is due.
      if (at >= text.size() || text[at] != '.') throw std::invalid_argument("not a version: " + std::string(text));
      ++at;
    }
    const auto* begin = text.data() + at;
    const auto* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(begin, end, *parts[index]);
    // For an unsigned target from_chars takes neither a sign nor leading spaces, and it reports a
    // number too large for the type as an error. The test for an empty match comes before the look
    // at *begin, which might otherwise read past the end. A lone "0" passes, while "01" is two
    // characters long and is refused.
    if (error != std::errc() || stop == begin || (*begin == '0' && stop - begin > 1))
      throw std::invalid_argument("not a version: " + std::string(text));
    at += static_cast<std::size_t>(stop - begin);
  }
  if (at != text.size()) throw std::invalid_argument("not a version: " + std::string(text));
  return version;
}

std::string content_security_policy() {
  // Shared by images and media so that both allow the same local sources: the page's own origin,
  // the asset scheme and its secure origin.
  const std::string asset_sources = "'self' asset: " + std::string(ASSET_SECURE_ORIGIN);
  // Kinds of content without a directive of their own, such as fonts, fall back to default-src.
  // base-uri and frame-ancestors have no such fallback and would be unrestricted if they were
  // dropped. Inline code is allowed for styles only, so an inline script in the page does not run.
  const std::array<std::string, 10> directives = {
      "default-src 'self'",
      "frame-src 'self' http: https:",
      "img-src " + asset_sources + " data: blob: http: https:",
      "media-src " + asset_sources + " blob: http: https:",
      "connect-src 'self' http: https: ws: wss:",
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self'",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  };
  std::string policy;
  for (const auto& directive : directives) {
    // The separator goes before every directive but the first, so the policy neither starts nor
    // ends with one.
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

// Flattens the table in its own order, from "plugin:app|bundle_type" to
// "plugin:window|unmaximize". A name such as "is_enabled" occurs under several plugins, and the
// prefix keeps those grants apart.
Capability main_capability() {
  Capability capability;
  capability.identifier = "main-capability";
  capability.description = "What the page in the main window may ask of the shell";
  capability.windows = {"main"};
  capability.local_only = true;
  for (const auto& [plugin, commands] : ALLOWED)
    for (auto command : commands)
      capability.commands.push_back("plugin:" + std::string(plugin) + "|" + std::string(command));
  // Any host and port over http and https; the deny list stays empty.
  capability.http_scope.allow = {"http://*:*", "https://*:*"};
  return capability;
}

// The version is stored twice, as text and as parsed numbers, both from PRODUCT_VERSION, so they
// cannot disagree.
ShellConfig shell_config() {
  ShellConfig config;
  config.product_name = std::string(PRODUCT_NAME);
  config.version = std::string(PRODUCT_VERSION);
  config.identifier = std::string(IDENTIFIER);
  config.windows = {main_window()};
  config.content_security_policy = content_security_policy();
  config.asset_scheme = std::string(ASSET_SCHEME);
  config.asset_secure_origin = std::string(ASSET_SECURE_ORIGIN);
  config.capability = main_capability();
  config.package = PackageInfo{.name = std::string(PRODUCT_NAME),
                               .version = parse_semantic_version(PRODUCT_VERSION),
                               .description = std::string(PACKAGE_DESCRIPTION),
                               .authors = std::string(PACKAGE_AUTHORS),
                               .package_name = std::string(PACKAGE_NAME)};
  // An absolute URI needs a scheme and may not carry a fragment, so a bare "localhost" or an
  // address ending in "#top" would throw below.
  auto dev_url = boost::urls::parse_absolute_uri(DEV_URL);
  if (!dev_url) throw std::invalid_argument("not a URL: " + std::string(DEV_URL));
  config.dev_url = dev_url->buffer();
  config.frontend_dist = std::string(FRONTEND_DIST);
  for (auto icon : BUNDLE_ICONS) config.bundle_icons.emplace_back(icon);
  return config;
}

}  // namespace quillmarsh::config
