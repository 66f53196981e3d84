/*
 * Pins what the shell configuration functions return: the product identity, the one main window,
 * the content security policy, the plugin commands granted to the main window and the built-in
 * icon. Every test calls the functions itself and compares the results with literals, so a
 * deliberate change to the configuration has to be repeated here. The tests share no state and may
 * run in any order. The version parser is checked from both sides, with strings it accepts and
 * with malformed ones that must throw.
 */
#include "config/shell_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace quillmarsh;

TEST(ShellConfig, IdentityWindowAndPackage) {
  const auto config = config::shell_config();
  EXPECT_EQ(config.product_name, "Hollowmere");
  EXPECT_EQ(config.version, "2.1.0");
  EXPECT_EQ(config.identifier, "com.quillmarsh.app");
  EXPECT_EQ(config.package.name, "Hollowmere");
  // The parentheses around the braced value are needed: the preprocessor does not treat braces as
  // grouping, so without them EXPECT_EQ would be handed four arguments instead of two.
  EXPECT_EQ(config.package.version, (config::SemanticVersion{2, 1, 0}));
  EXPECT_EQ(config.package.description, "Local image, video, and music library");
  EXPECT_EQ(config.package.package_name, "quillmarsh");
  EXPECT_EQ(config.dev_url, "http://localhost:5210");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));

  // A fatal check, because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Hollowmere");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.create && main.center && main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent && main.shadow && main.drag_drop_enabled && main.visible && main.focus);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.always_on_top || main.skip_taskbar || main.incognito);
}

TEST(ShellConfig, ContentSecurityPolicyHasTenDirectivesInOrder) {
  // The adjacent literals join into one string, so the order of the directives and the single
  // space after each semicolon are part of the comparison.
  EXPECT_EQ(config::content_security_policy(),
            "default-src 'self'; frame-src 'self' http: https:; "
            "img-src 'self' asset: http://asset.localhost data: blob: http: https:; "
            "media-src 'self' asset: http://asset.localhost blob: http: https:; "
            "connect-src 'self' http: https: ws: wss:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(config::shell_config().content_security_policy, config::content_security_policy());
}

TEST(ShellConfig, CapabilityAllowsExactly112PluginCommands) {
  const auto capability = config::main_capability();
  EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability.local_only);
  EXPECT_EQ(capability.http_scope.allow, (std::vector<std::string>{"http://*:*", "https://*:*"}));
  EXPECT_TRUE(capability.http_scope.deny.empty());

  ASSERT_EQ(capability.commands.size(), 112u);
  std::set<std::string> unique(capability.commands.begin(), capability.commands.end());
  // The set drops duplicates, so an equal count of 112 proves that no command is listed twice.
  EXPECT_EQ(unique.size(), 112u);
  std::map<std::string, int> per_plugin;
  for (const auto& command : capability.commands) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    // The prefix "plugin:" is 7 characters long. In "plugin:window|close" the bar is at index 13,
    // so 13 - 7 = 6 characters are taken and the key is "window".
    per_plugin[command.substr(7, command.find('|') - 7)]++;
  }
  // The counts add up to 112, so moving a command from one plugin to another fails here even
  // though the total stays the same. The map compares in key order, whatever the order of this
  // list.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},     {"autostart", 3}, {"clipboard-manager", 1},
                                                    {"dialog", 5},  {"event", 4},     {"http", 5},
                                                    {"image", 5},   {"menu", 22},     {"path", 8},
                                                    {"resources", 1}, {"shell", 1},   {"tray", 11},
                                                    {"webview", 4}, {"window-state", 3}, {"window", 32}}));
  for (const char* allowed : {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|start_dragging",
                              "plugin:window|start_resize_dragging", "plugin:window|close", "plugin:dialog|open",
                              "plugin:clipboard-manager|write_image", "plugin:http|fetch"})
    EXPECT_TRUE(unique.contains(allowed)) << allowed;
  // Names are matched whole: maximize and unmaximize are granted above, yet toggle_maximize must
  // stay out.
  for (const char* refused : {"plugin:window|set_size", "plugin:window|toggle_maximize", "plugin:window|set_title",
                              "plugin:window|set_fullscreen", "plugin:window|set_decorations",
                              "plugin:window|set_position", "plugin:clipboard-manager|read_text", "plugin:log|log"})
    EXPECT_FALSE(unique.contains(refused)) << refused;
}

TEST(ShellConfig, VersionsParseStrictly) {
  EXPECT_EQ(config::parse_semantic_version("2.1.0"), (config::SemanticVersion{2, 1, 0}));
  EXPECT_EQ(config::parse_semantic_version("10.20.30"), (config::SemanticVersion{10, 20, 30}));
  // Besides a wrong number of parts, the parser has to refuse leading zeros, empty parts, signs,
  // suffixes and surrounding blanks.
  for (const char* bad : {"", "2", "2.1", "2.1.0.0", "2.1.x", "02.1.0", "2..0", "-1.0.0", "2.1.0-beta", " 2.1.0"})
    EXPECT_THROW(config::parse_semantic_version(bad), std::invalid_argument) << bad;
}

TEST(ShellConfig, IconsAreMadeAtBuildTime) {
  const auto icon = config::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096. The check is fatal because the buffer is indexed
  // below.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The picture is a rounded square: transparent corners, an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  // The alpha byte of row 16, column 16: pixel 528, so byte 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

  const auto png = config::icon_png_32();
  // The three-iterator std::equal below reads eight bytes from png without looking at its end, so
  // the length has to be settled first.
  ASSERT_GT(png.size(), 8u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
}
