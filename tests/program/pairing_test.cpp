// Two desktops pair by key exchange in their real windows on one display: A shows its pairing code in Settings ›
// Servers, B's user pastes it in Settings › Mobile and authorizes it with a writing account, and A finishes by
// itself: it lists B under Servers and shows B's library through the program's relay. Pairing again with the
// same keys renews A's one device entry on B.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/secret_service.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const char* const PICTURES[] = {"paired-red.png", "paired-blue.png"};
const std::string DESKTOP_NAME = "Study desktop";
const std::string WRITER = "pairing-writer";
const std::string WRITER_PASSWORD = "Pairing-Writer-2026";

// The screen with the window `shown` in front and the window `hidden` minimized, under test-output/pairing/.
void screenshot_of(const std::string& shown, const std::string& hidden, const std::string& name) {
  command_output({"xdotool", "windowminimize", "--sync", hidden}, 30s);
  // Activating a window brings it back from the task bar too.
  command_output({"xdotool", "windowactivate", "--sync", shown}, 30s);
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return;
  // What the page holds is drawn a little later: taken once two grabs 300 ms apart agree (within 10 s).
  std::string previous;
  GdkPixbuf* picture = nullptr;
  eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        if (picture) g_object_unref(picture);
        GdkWindow* root = gdk_get_default_root_window();
        picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        if (!picture) return false;
        std::string now(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(picture)), gdk_pixbuf_get_byte_length(picture));
        const bool same = now == previous;
        previous = std::move(now);
        return same;
      },
      10s);
  if (!picture) return;
  const auto dir = test_output_dir() / "pairing";
  std::filesystem::create_directories(dir);
  gdk_pixbuf_save(picture, (dir / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

// One desktop: its own home, session bus and keyring, and its window with the page under the test's control.
class Desktop {
  // Declared first, so that they outlast the program.
  ProgramHome home_;
  TempDir buses_;
  SessionBus bus_;
  Keyring keyring_;

 public:
  explicit Desktop(const std::string& label)
      : bus_(buses_ / label), keyring_(bus_, KeyringHome::below(home_.root() / "keyring")) {
    EXPECT_TRUE(keyring_.ready());
    home_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    home_.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
    program = std::make_unique<ProgramRun>(home_);
    page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
    // The program's own window, the one visible window of its process.
    const auto found = command_output(
        {"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(program->pid())}, 60s);
    window = found.substr(0, found.find('\n'));
  }
  ~Desktop() {
    if (program->running()) {
      page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
      EXPECT_EQ(program->wait_exit(), 0) << program->output();
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::string base() { return "http://127.0.0.1:" + std::to_string(program->port()); }

  bool click(const std::string& selector, std::chrono::milliseconds limit = 60s) {
    const bool clicked = eventually(
        [&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; }, limit);
    EXPECT_TRUE(clicked) << "nothing to click at " << selector;
    return clicked;
  }
  bool fill(const std::string& selector, const std::string& value) {
    const bool filled = eventually(
        [&] {
          return page.run({{"kind", "fill"}, {"selector", selector}, {"value", value}}).value("value", Json()) == true;
        },
        30s);
    EXPECT_TRUE(filled) << "no field at " << selector;
    return filled;
  }
  // Waits until the first element at `selector` shows `text`.
  bool shows(const std::string& selector, const Json& text, std::chrono::milliseconds limit = 60s) {
    Json seen;
    const bool shown = eventually([&] { return (seen = page.text(selector)) == text; }, limit);
    EXPECT_TRUE(shown) << selector << " shows " << seen.dump() << ", not " << text.dump() << "\n" << program->output();
    return shown;
  }
  Json attribute(const std::string& selector, const std::string& name) {
    return page.run({{"kind", "attribute"}, {"selector", selector}, {"name", name}}).value("value", Json());
  }
  void open_settings(const std::string& section) {
    click("a[href=\"/settings\"]");
    click("a[href=\"/settings/" + section + "\"]");
  }

  PageControl page;
  std::unique_ptr<ProgramRun> program;
  // Its X window id.
  std::string window;
};

std::string tile(const char* name) {
  return std::string("[data-testid=\"gallery-tile\"][data-filename=\"") + name + "\"]";
}
const std::string SAVED_ENTRY = "[data-testid=\"server-entry\"]:not([data-server-id=\"\"])";

// One pairing: A (on Settings › Servers) shows its code, B (on Settings › Mobile) checks and authorizes it, A
// finishes by itself. Answers the code A showed, or null (with the failures) when a step did not come.
Json pair(Desktop& a, Desktop& b, bool screenshots) {
  a.fill("[data-testid=\"pair-name\"]", "  " + DESKTOP_NAME + " ");
  a.click("[data-testid=\"pair-start\"]");
  Json code;
  if (!eventually([&] { return (code = a.attribute("[data-testid=\"pair-code\"]", "data-code")).is_string(); }, 60s)) {
    ADD_FAILURE() << "no code: " << a.page.text("[data-testid=\"pair-error\"]").dump() << "\n" << a.program->output();
    return nullptr;
  }
  auto payload = Json::parse(code.get<std::string>(), nullptr, false);
  if (!payload.is_object() || !payload["publicKeyFingerprint"].is_string()) {
    ADD_FAILURE() << "not a pairing code: " << code.dump();
    return nullptr;
  }
  EXPECT_EQ(payload.value("type", ""), "quillmarsh-desktop-pairing");
  EXPECT_EQ(payload.value("displayName", ""), DESKTOP_NAME);
  const std::string key = payload.value("publicKeyFingerprint", "").substr(0, 8);
  a.shows("[data-testid=\"pair-key\"]", "Key " + key);
  if (screenshots) screenshot_of(a.window, b.window, "desktop-code.png");

  b.fill("[data-testid=\"authorize-code\"]", code.get<std::string>());
  b.click("[data-testid=\"authorize-check\"]");
  if (!b.shows("[data-testid=\"authorize-desktop-label\"]", DESKTOP_NAME + ", key " + key)) {
    ADD_FAILURE() << "not checked: " << b.page.text("[data-testid=\"authorize-error\"]").dump();
    return nullptr;
  }
  // Typing into the fields also scrolls the panel into view below the phone's code.
  b.fill("[data-testid=\"authorize-username\"]", WRITER);
  b.fill("[data-testid=\"authorize-password\"]", WRITER_PASSWORD);
  if (screenshots) screenshot_of(b.window, a.window, "authorize-desktop-checked.png");
  b.click("[data-testid=\"authorize-send\"]");
  if (!b.shows("[data-testid=\"authorize-result\"]",
               "Sent to " + DESKTOP_NAME + ". It finishes pairing by itself within 2 minutes.")) {
    ADD_FAILURE() << "not sent: " << b.page.text("[data-testid=\"authorize-error\"]").dump();
    return nullptr;
  }
  if (screenshots) screenshot_of(b.window, a.window, "authorize-desktop-sent.png");

  // A finishes by itself, naming B by the name B's server gives its library.
  if (!a.shows("[data-testid=\"pair-done\"]", "Paired with Local Library. It is listed under Servers.", 120s)) {
    ADD_FAILURE() << "not paired: " << a.page.text("[data-testid=\"pair-error\"]").dump();
    return nullptr;
  }
  return payload;
}

}  // namespace

TEST(WindowPairing, ADesktopShowsItsCodeAnotherAuthorizesItAndTheFirstFinishesAndReachesItsLibrary) {
  // B: the library the other desktop is to reach, two pictures in it, and a writing account.
  Desktop b("b");
  ProgramApi b_api(b.program->port());
  TempDir pictures;
  write_picture(pictures / PICTURES[0], 64, 48, {220, 30, 30}, ".png");
  write_picture(pictures / PICTURES[1], 48, 64, {30, 60, 220}, ".png");
  const auto added = b_api.call("POST", "/api/directories", {{"path", pictures.path().string()}});
  ASSERT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added.dump();
  const auto account = b_api.call("POST", "/api/users", {{"username", WRITER}, {"password", WRITER_PASSWORD}, {"can_write", true}});
  ASSERT_TRUE(account.is_object() && !account.contains("detail")) << account.dump();

  Desktop a("a");
  a.open_settings("servers");
  b.open_settings("mobile");
  const auto payload = pair(a, b, true);
  ASSERT_TRUE(payload.is_object());
  a.shows(SAVED_ENTRY + " [data-testid=\"server-name\"]", "Local Library");
  screenshot_of(a.window, b.window, "desktop-paired.png");

  // B knows A as a paired device with A's key.
  const auto devices = b_api.call("GET", "/api/device-pairing/devices");
  ASSERT_TRUE(devices.contains("devices")) << devices.dump();
  ASSERT_EQ(devices["devices"].size(), 1u) << devices.dump();
  EXPECT_EQ(devices["devices"][0].value("displayName", ""), DESKTOP_NAME);
  EXPECT_EQ(devices["devices"][0].value("publicKeyFingerprint", ""), payload.value("publicKeyFingerprint", ""));
  EXPECT_TRUE(devices["devices"][0]["revokedAt"].is_null());

  // Pairing again with the same keys renews A's one device entry on B under a new id.
  const auto first_id = devices["devices"][0].value("deviceId", "");
  a.click("[data-testid=\"pair-again\"]");
  b.click("[data-testid=\"authorize-again\"]");
  const auto again = pair(a, b, false);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.value("publicKeyFingerprint", ""), payload.value("publicKeyFingerprint", ""));
  EXPECT_NE(again.value("sessionId", ""), payload.value("sessionId", ""));
  const auto renewed = b_api.call("GET", "/api/device-pairing/devices");
  ASSERT_EQ(renewed.value("devices", Json::array()).size(), 1u) << renewed.dump();
  EXPECT_NE(renewed["devices"][0].value("deviceId", ""), first_id);
  a.shows(SAVED_ENTRY + " [data-testid=\"server-name\"]", "Local Library");

  // A reaches B's library through the relay, with the device credential it keeps.
  a.click(SAVED_ENTRY + " [data-testid=\"server-connect\"]");
  ASSERT_TRUE(a.shows(SAVED_ENTRY + " [data-testid=\"server-connected\"]", "Connected"))
      << a.page.text("[data-testid=\"server-test-result\"]").dump();
  a.shows("[data-testid=\"title-bar-server\"]", "Local Library");
  a.click("a[href=\"/\"]");
  for (const char* picture : PICTURES)
    EXPECT_TRUE(eventually([&] { return a.page.text(tile(picture)).is_string(); }, 120s))
        << "no tile for " << picture << "\n" << a.program->output();
  screenshot_of(a.window, b.window, "desktop-shows-library.png");
}
