/*
 * Checks the tray's menu, picture and clicks against a fake shell, and the programs it starts
 * against stub scripts. create_tray hands the shell a description whose callbacks the tests call
 * themselves, as the desktop would. The stubs write down their arguments in a file, which is then
 * compared with the expected command line. Work passed to the runtime ends later, so those tests
 * poll or wait for it before they compare.
 */
#include "app/runtime.h"
#include "app/shutdown.h"
#include "app/tray.h"

#include "app/state.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

using namespace quillmarsh;

namespace {

// A program named `name` in a fresh PATH directory that appends its arguments
// to `record` and then runs `then`.
void install_stub(const std::filesystem::path& bin, const std::string& name, const std::filesystem::path& record,
                  const std::string& then = "exit 0") {
  std::filesystem::create_directories(bin);
  // echo joins the arguments with spaces and ends the line, which is why the expected records end
  // in a newline. Appending would keep an earlier call's line, so the tests remove the record
  // between calls.
  test::write_file(bin / name, "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n" + then + "\n");
  ::chmod((bin / name).c_str(), 0755);
}

TEST(Tray, MenuTooltipAndPicture) {
  test::FakeShell shell;
  lib::AsyncRuntime runtime(1);
  lib::create_tray(shell, 8790, runtime.executor());
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Hollowmere");
  ASSERT_EQ(tray->menu.size(), 4u);
  EXPECT_EQ(tray->menu[0].id, "open");
  EXPECT_EQ(tray->menu[0].label, "Open Hollowmere");
  EXPECT_EQ(tray->menu[1].id, "browser");
  EXPECT_EQ(tray->menu[1].label, "Open in Browser");
  EXPECT_TRUE(tray->menu[2].id.empty());  // separator
  EXPECT_EQ(tray->menu[3].id, "quit");
  EXPECT_EQ(tray->menu[3].label, "Quit");

  // A PNG whose header says 32 x 32, 8-bit RGBA.
  const auto& png = tray->png;
  // The 8-byte signature and the whole 25-byte IHDR chunk make 33 bytes, and a real picture has
  // more after them. This check also keeps the indexes below in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // Width fills bytes 16 to 19 and height 20 to 23, highest byte first, so the value 32 sits in
  // the last byte of each.
  EXPECT_EQ(png[19], 32);  // width, big-endian
  EXPECT_EQ(png[23], 32);  // height
  EXPECT_EQ(png[24], 8);   // bit depth
  EXPECT_EQ(png[25], 6);   // RGBA
}

TEST(Tray, ShowingTheMainWindowRestoresIt) {
  EXPECT_EQ(lib::RESTORE_SCRIPT.size(), 192u);
  test::FakeWindow window("main");
  lib::show_main_window(window);
  // The window is made one pixel wider and then set back, 1280 to 1281 to 1280, before the page
  // gets its script. Focus comes last.
  EXPECT_EQ(window.operations(),
            (std::vector<std::string>{"show", "unminimize", "size 1281x800", "size 1280x800", "eval", "focus"}));
  EXPECT_EQ(window.scripts(), std::vector<std::string>{std::string(lib::RESTORE_SCRIPT)});

  test::FakeWindow unsized("main");
  // Without a known size there is nothing to go back to, so the two size steps are left out and
  // the rest keeps its order.
  unsized.set_inner_size(std::nullopt);
  lib::show_main_window(unsized);
  EXPECT_EQ(unsized.operations(), (std::vector<std::string>{"show", "unminimize", "eval", "focus"}));
}

TEST(Tray, MenuItemsAndIconClicks) {
  test::FakeShell shell;
  auto main = shell.add_window("main");
  lib::AsyncRuntime runtime(2);
  lib::create_tray(shell, 9000, runtime.executor());
  // A copy of the tray's description, whose callbacks can be called directly.
  auto tray = *shell.tray();

  tray.on_menu("open");
  EXPECT_EQ(main->operations().front(), "show");

  // The number of operations that one "open" causes, used as the measure for the clicks below.
  const auto before = main->operations().size();
  tray.on_menu("unknown");
  tray.on_icon({shell::TrayIconEvent::Kind::Click, shell::TrayIconEvent::Button::Right, shell::TrayIconEvent::ButtonState::Up});
  tray.on_icon({shell::TrayIconEvent::Kind::Click, shell::TrayIconEvent::Button::Left, shell::TrayIconEvent::ButtonState::Down});
  tray.on_icon({shell::TrayIconEvent::Kind::DoubleClick, shell::TrayIconEvent::Button::Left, shell::TrayIconEvent::ButtonState::Up});
  tray.on_icon({shell::TrayIconEvent::Kind::Enter, shell::TrayIconEvent::Button::Left, shell::TrayIconEvent::ButtonState::Up});
  EXPECT_EQ(main->operations().size(), before);
  tray.on_icon({shell::TrayIconEvent::Kind::Click, shell::TrayIconEvent::Button::Left, shell::TrayIconEvent::ButtonState::Up});
  // Only the release of the left button in a single click opens the window, and it must do exactly
  // what "open" did, hence twice the count. The other four events and the unknown id added
  // nothing.
  EXPECT_EQ(main->operations().size(), before * 2);

  EXPECT_TRUE(shell.exit_codes().empty());
  auto quit = std::make_shared<lib::QuitFlag>();
  // The flag is managed only now, after the check that nothing above asked to exit; choosing
  // "quit" must set it.
  shell.state().manage(quit);
  tray.on_menu("quit");
  ASSERT_TRUE(shell.wait_for_exits(1));
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(quit->quitting.load());
}

TEST(Tray, BrowserItemOpensTheServersAddress) {
  test::TempDir dir;
  const auto record = dir / "xdg-open.txt";
  install_stub(dir / "bin", "xdg-open", record);
  // PATH holds only the stub's folder, so a real xdg-open on the machine is not started.
  test::ScopedEnv path("PATH", (dir / "bin").string());
  test::FakeShell shell;
  lib::AsyncRuntime runtime(1);

  lib::handle_tray_menu_event(shell, 9000, "browser", runtime.executor());
  // The shell creates the record before echo writes to it, so the wait asks for a file that exists
  // and is not empty.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record) && !test::read_file(record).empty(); }));
  EXPECT_EQ(test::read_file(record), "http://127.0.0.1:9000\n");

  // The server's port now, should a restart have moved it.
  test::TempDir data;
  auto state = app::AppState::create(data.path(), 9100, 1);
  // With a state managed, its port 9100 wins over the 9000 still passed in; before, the passed
  // port was all there was.
  shell.state().manage(state);
  // Without this the wait below would be satisfied by the first call's record.
  std::filesystem::remove(record);
  lib::handle_tray_menu_event(shell, 9000, "browser", runtime.executor());
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record) && !test::read_file(record).empty(); }));
  EXPECT_EQ(test::read_file(record), "http://127.0.0.1:9100\n");

  // Without xdg-open nothing happens.
  test::ScopedEnv empty_path("PATH", (dir / "nothing").string());
  lib::handle_tray_menu_event(shell, 9000, "browser", runtime.executor());
}

TEST(Tray, StatusNotifierRequestIsBoundedAndNamesKded) {
  test::TempDir dir;
  const auto record = dir / "dbus-send.txt";
  install_stub(dir / "bin", "dbus-send", record);
  test::ScopedEnv path("PATH", (dir / "bin").string());
  lib::load_status_notifier_watcher();
  // Read without polling: the function returns only after dbus-send has run.
  EXPECT_EQ(test::read_file(record),
            "--session --dest=org.kde.kded6 --type=method_call --print-reply /kded org.kde.kded6.loadModule "
            "string:statusnotifierwatcher\n");

  // A session bus that never answers does not hold start-up for long.
  std::filesystem::remove(record);
  install_stub(dir / "bin", "dbus-send", record, "exec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  lib::load_status_notifier_watcher();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  test::ScopedEnv empty_path("PATH", (dir / "nothing").string());
  lib::load_status_notifier_watcher();  // no dbus-send at all: quietly nothing
}

}  // namespace
