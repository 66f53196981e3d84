// Settings that only the desktop window offers, driven through the real
// program's page as the user drives them.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const std::string kSwitch = "[data-testid=\"start-on-login\"]";

// The desktop entries in the autostart folder of the program's home.
std::vector<std::filesystem::path> autostart_entries(const ProgramHome& home) {
  std::vector<std::filesystem::path> entries;
  // With the error code passed in, a missing autostart folder gives an empty range instead of
  // throwing, so a home that has no such folder yet counts as having no entries.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(home.root() / "config" / "autostart", error))
    if (entry.path().extension() == ".desktop") entries.push_back(entry.path());
  return entries;
}

}  // namespace

TEST(WindowSettings, StartOnSystemLoginWritesTheAutostartEntryAndTakesItAway) {
  ProgramHome home;
  PageControl page;
  // The script path has to be set on the home before the program is started from it.
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);

  // Settings > General, through the navigation.
  for (const char* link : {"a[href=\"/settings\"]", "a[href=\"/settings/general\"]"})
    ASSERT_TRUE(eventually([&] { return page.run({{"kind", "click"}, {"selector", link}}).value("value", Json()) == true; },
                           60s))
        << "no link " << link;

  // The switch shows the entry's state once the window has answered.
  const auto state = [&] { return page.run({{"kind", "control"}, {"selector", kSwitch}}).value("value", Json()); };
  // Compares the whole answer, so a switch that has the right position but is still disabled does
  // not count, nor does a null answer while the control is absent.
  const auto settled = [&](bool checked) {
    return eventually([&] { return state() == Json{{"checked", checked}, {"disabled", false}}; }, 60s);
  };
  ASSERT_TRUE(settled(false)) << state().dump();
  EXPECT_TRUE(autostart_entries(home).empty());

  // Sent once and not retried, because a second click would turn the switch back; the wait that
  // follows shows whether it took effect.
  page.run({{"kind", "click"}, {"selector", kSwitch}});
  ASSERT_TRUE(settled(true)) << state().dump();
  const auto entries = autostart_entries(home);
  ASSERT_EQ(entries.size(), 1u);
  const auto text = read_file(entries.front());
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec="), std::string::npos) << text;
  // Only the file name of the program is looked for, so the test does not depend on how the entry
  // writes the path.
  EXPECT_NE(text.find(program_binary().filename().string()), std::string::npos) << text;

  page.run({{"kind", "click"}, {"selector", kSwitch}});
  ASSERT_TRUE(settled(false)) << state().dump();
  // Switching off has to remove the file itself: an entry left in place but marked as disabled
  // would still be listed here.
  EXPECT_TRUE(autostart_entries(home).empty());

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
