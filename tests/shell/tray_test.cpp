// The tray over the real indicator library, with a stand-in for the desktop's
// status-notifier watcher on the test's session bus; the menu is driven
// through the dbusmenu interface the indicator exports, as a desktop would.
#include "config/shell_config.h"
#include "harness.h"
#include "shell/gtk_shell.h"
#include "shell/status_notifier.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

TEST(Tray, TheMenuIsExportedAndItsItemsReachTheProgramOnTheMainThread) {
  StubWatcher watcher;
  Reports reports;
  std::thread driver;
  std::thread::id main_thread;
  std::filesystem::path icon_dir = std::filesystem::path(g_get_user_runtime_dir()) / "com.quillmarsh.app";

  shell::Hooks hooks;
  hooks.setup = [&](shell::Shell& shell) {
    main_thread = std::this_thread::get_id();
    shell::TrayIcon broken;
    broken.png = {1, 2, 3};
    EXPECT_THROW(shell.create_tray(broken), std::runtime_error);

    shell::TrayIcon icon;
    auto png = config::icon_png_32();
    icon.png.assign(png.begin(), png.end());
    icon.tooltip = "Hollowmere";
    icon.menu = {{"open", "Open Hollowmere"}, {"browser", "Open in Browser"}, {"", ""}, {"quit", "Quit"}};
    icon.on_menu = [&, &shell = shell](const std::string& id) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      reports.put("chosen", id);
      if (id == "quit") shell.exit(0);
    };
    shell.create_tray(std::move(icon));

    driver = std::thread([&, &shell = shell] {
      // A failure below must not leave the shell's main loop waiting for a
      // Quit that never comes.
      bool quit_clicked = false;
      struct EndTheShellUnlessQuit {
        shell::Shell& shell;
        const bool& quit_clicked;
        ~EndTheShellUnlessQuit() {
          if (!quit_clicked) shell.exit(1);
        }
      } guard{shell, quit_clicked};
      const auto item = watcher.wait_item();
      ASSERT_FALSE(item.bus_name.empty());
      // A loaded machine can fail a connection's authentication once; the
      // reason is shown when every try fails.
      GDBusConnection* bus = nullptr;
      GError* error = nullptr;
      for (int attempt = 0; attempt < 5 && !bus; ++attempt) {
        g_clear_error(&error);
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      }
      ASSERT_NE(bus, nullptr) << "no session bus: " << (error ? error->message : "no reason given");
      g_clear_error(&error);
      const auto menu = menu_path(bus, item);
      ASSERT_FALSE(menu.empty());
      const auto entries = wait_menu_entries(bus, item, menu, 4);
      ASSERT_EQ(entries.size(), 4u);
      EXPECT_EQ(entries[0].label, "Open Hollowmere");
      EXPECT_EQ(entries[1].label, "Open in Browser");
      EXPECT_EQ(entries[2].type, "separator");
      EXPECT_EQ(entries[3].label, "Quit");

      for (const auto& entry : {entries[1], entries[3]}) click(bus, item, menu, entry);
      quit_clicked = true;
      g_object_unref(bus);
    });
  };

  const int code = shell::run_gtk_shell(test_context(test_page(), false), std::move(hooks));
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  const auto chosen = reports.all("chosen");
  EXPECT_EQ(chosen, (std::vector<Json>{"browser", "quit"}));
  // The icon's private file goes with the tray.
  std::size_t left = 0;
  if (std::filesystem::exists(icon_dir))
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(icon_dir)) ++left;
  EXPECT_EQ(left, 0u);
}
