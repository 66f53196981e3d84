// The window shell's configuration as the build fixes it: the product's
// identity, the one declared window, the content security policy of the
// served page, the asset protocol's secure origin, the main window's
// capability with its resolved table of allowed plugin commands, the package
// information and the icons. Nothing here is read from disk or from the
// environment; every value is a constant of the build. The shell copies what
// it needs into its start-up context (src/shell/startup_context.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::config {

inline constexpr std::string_view IDENTIFIER = "com.quillmarsh.app";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Local image, video, and music library";
inline constexpr std::string_view PACKAGE_AUTHORS = "The Hollowmere developers";
inline constexpr std::string_view PACKAGE_NAME = "quillmarsh";

// The scheme under which the web view reads local files, and the secure
// origin the policy names beside it.
inline constexpr std::string_view ASSET_SCHEME = "asset";
inline constexpr std::string_view ASSET_SECURE_ORIGIN = "http://asset.localhost";

// Build settings: where a development build loads the page from, and the
// page build whose files the program embeds (relative to this configuration).
inline constexpr std::string_view DEV_URL = "http://localhost:5210";
inline constexpr std::string_view FRONTEND_DIST = "../frontend/dist";

// Packaging icons, made at build time from icons/icon.svg; the first is the
// source of the default window icon.
inline constexpr std::string_view BUNDLE_ICONS[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  auto operator<=>(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string authors;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded web UI, relative to the app origin
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
};

// Allowed and denied URL patterns of a scoped plugin command. A pattern is
// "<scheme>://<host>:<port>" where "*" stands for any text.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A capability resolved at build time: which windows it applies to, that it
// applies only to pages of the app's own origin, and the plugin commands it
// allows ("plugin:<plugin>|<command>").
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;  // label patterns ("*" stands for any text)
  bool local_only = true;
  std::vector<std::string> commands;
  UrlScope http_scope;  // the scope of every "plugin:http|..." command
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string asset_scheme;
  std::string asset_secure_origin;
  Capability capability;
  PackageInfo package;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

// The ten directives, in order, joined by "; ".
std::string content_security_policy();

// The one capability of the program: the window "main", local pages only,
// exactly 112 plugin commands, HTTP scope "http://*:*" and "https://*:*".
Capability main_capability();

// "<major>.<minor>.<patch>", decimal without leading zeros; throws
// std::invalid_argument on anything else.
SemanticVersion parse_semantic_version(std::string_view text);

// Every constant above assembled, the version parsed into the package
// information and the development address checked as a URL. Throws
// std::invalid_argument when either does not parse (a broken build).
ShellConfig shell_config();

// A 32 x 32 picture, four bytes per pixel in row order (red, green, blue,
// alpha; not premultiplied).
struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The default window icon: "icons/32x32.png" decoded at build time.
RgbaIcon default_window_icon();

// The bytes of "icons/32x32.png" (the tray's picture too).
std::span<const std::uint8_t> icon_png_32();

}  // namespace quillmarsh::config
