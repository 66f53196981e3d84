/*
 * Calls plugin command handlers directly, without a window or a running main loop. The fixture
 * builds an application, finds the handler by its command name and passes it a responder that
 * records the answer; value and error then pick out one side of the result. GoogleTest builds the
 * fixture anew for each test, so tests share no application. The check of links that may be opened
 * needs no fixture.
 */
#include "shell/plugin_registry.h"

#include "shell/application.h"
#include "shell/plugins/desktop.h"
#include "shell/page_fixture.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>

using namespace quillmarsh;
using shell::Json;

namespace {

// Records the answer as an object with one key, value or error; a later answer replaces an earlier
// one, and without an answer it stays null.
class Capture final : public shell::Responder {
 public:
  void resolve(Json value) override { answer = Json{{"value", std::move(value)}}; }
  void reject(std::string message) override { answer = Json{{"error", std::move(message)}}; }
  Json answer;
};

// A shell that is built but never run: enough for the commands that need no window.
class PluginCommands : public ::testing::Test {
 protected:
  // The context holds a pointer to the page table, so the table must outlive the application.
  PluginCommands()
      : app_(shell::StartupContextPtr(new shell::StartupContext{config::shell_config(), &test::test_page().table(),
                                                                 config::default_window_icon()}),
             shell::Hooks{}) {}

  Json call(const std::string& command, Json args = Json::object()) {
    const auto* handler = app_.plugins().find(command);
    if (!handler) return Json{{"error", "no handler"}};
    auto capture = std::make_shared<Capture>();
    shell::PluginCall plugin_call{app_, nullptr, command, std::move(args), capture};
    try {
      (*handler)(plugin_call);
    } catch (const std::exception& error) {
      // A handler can fail by throwing as well as by calling reject; both end under the same key,
      // so the tests need not know which way it took.
      return Json{{"error", error.what()}};
    }
    // Read as soon as the handler returns, so a command that answers later would show null here.
    return capture->answer;
  }
  Json value(const std::string& command, Json args = Json::object()) { return call(command, std::move(args))["value"]; }
  // Gives an empty text when the handler resolved, so a result other than "" means the command
  // failed.
  std::string error(const std::string& command, Json args = Json::object()) {
    return call(command, std::move(args)).value("error", "");
  }

  shell::Application app_;
};

}  // namespace

TEST_F(PluginCommands, OnlyImageMenuAndTrayCommandsAreLeftUnsupported) {
  std::set<std::string> unsupported;
  for (const auto& command : config::main_capability().commands)
    if (!app_.plugins().find(command)) unsupported.insert(command);
  // The exact count notices a handler that is added or lost, while the prefixes below limit which
  // families may lack one.
  EXPECT_EQ(unsupported.size(), 38u);
  for (const auto& command : unsupported)
    EXPECT_TRUE(command.starts_with("plugin:image|") || command.starts_with("plugin:menu|") ||
                command.starts_with("plugin:tray|"))
        << command;
}

TEST_F(PluginCommands, AppAnswersTheConfiguredIdentity) {
  EXPECT_EQ(value("plugin:app|version"), "2.1.0");
  EXPECT_EQ(value("plugin:app|name"), "Hollowmere");
  EXPECT_EQ(value("plugin:app|identifier"), "com.quillmarsh.app");
  EXPECT_EQ(value("plugin:app|bundle_type"), nullptr);
  // Only the major version is fixed, since the rest depends on the installed GTK.
  EXPECT_TRUE(value("plugin:app|shell_version").get<std::string>().starts_with("GTK 3."));
  EXPECT_EQ(value("plugin:window-state|filename"), ".window-state.json");
}

TEST_F(PluginCommands, PathHelpers) {
  EXPECT_EQ(value("plugin:path|basename", {{"path", "/a/b/c.txt"}}), "c.txt");
  EXPECT_EQ(value("plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}), "c");
  EXPECT_EQ(value("plugin:path|basename", {{"path", "/a/b/"}}), "b");
  EXPECT_EQ(value("plugin:path|dirname", {{"path", "/a/b/c.txt"}}), "/a/b");
  // The root has no parent, which is an error and not an empty text.
  EXPECT_NE(error("plugin:path|dirname", {{"path", "/"}}), "");
  // Only the part after the last dot counts, so tar is not included.
  EXPECT_EQ(value("plugin:path|extname", {{"path", "/a/b.tar.gz"}}), "gz");
  EXPECT_NE(error("plugin:path|extname", {{"path", "/a/b"}}), "");
  EXPECT_EQ(value("plugin:path|is_absolute", {{"path", "/a"}}), true);
  EXPECT_EQ(value("plugin:path|is_absolute", {{"path", "a"}}), false);
  // The parts give /a/b/../c/d, and the .. then removes b.
  EXPECT_EQ(value("plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}), "/a/c/d");
  EXPECT_EQ(value("plugin:path|normalize", {{"path", "/a/./b//c/"}}), "/a/b/c");
  // Relative parts are resolved against the working directory, so the expected path is built from
  // it too.
  EXPECT_EQ(value("plugin:path|resolve", {{"paths", {"x", "y"}}}), (std::filesystem::current_path() / "x/y").string());
  // Directories are chosen by number: 14 leads to the app's folder in the user data directory, 17
  // to logs inside it, and 99 is unknown and named in the error.
  EXPECT_EQ(value("plugin:path|resolve_directory", {{"directory", 14}, {"path", "db"}}),
            (std::filesystem::path(g_get_user_data_dir()) / "com.quillmarsh.app" / "db").string());
  EXPECT_EQ(value("plugin:path|resolve_directory", {{"directory", 17}}),
            (std::filesystem::path(g_get_user_data_dir()) / "com.quillmarsh.app" / "logs").string());
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", 99}}), "unknown directory: 99");
  EXPECT_EQ(error("plugin:path|join", {{"paths", "nope"}}), "argument paths must be an array of texts");
  EXPECT_EQ(error("plugin:path|basename"), "missing argument path");
}

TEST_F(PluginCommands, EventsAndFetchRequests) {
  const auto first = value("plugin:event|listen", {{"event", "x"}});
  // Both listeners use the same event name, yet the second gets a higher id, which lets unlisten
  // name just one of them.
  EXPECT_GT(value("plugin:event|listen", {{"event", "x"}}), first);
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "x"}, {"eventId", first}}), nullptr);
  EXPECT_EQ(value("plugin:event|emit", {{"event", "x"}, {"payload", 1}}), nullptr);
  EXPECT_NE(error("plugin:event|emit_to", {{"event", "x"}, {"target", 3}}), "");

  EXPECT_EQ(error("plugin:http|fetch", {{"clientConfig", {{"url", "ftp://h/x"}}}}),
            "url not allowed on the configured scope: ftp://h/x");
  EXPECT_EQ(error("plugin:http|fetch", {{"clientConfig", {{"url", "http://h/x"}, {"method", "GE T"}}}}),
            "not an HTTP method: GE T");
  // The line break in the value would start a second header, so the pair is refused. Json::array
  // is needed because a plain brace list holding one pair of texts becomes an object, as in the
  // next case.
  EXPECT_EQ(error("plugin:http|fetch",
                  {{"clientConfig", {{"url", "http://h/x"}, {"headers", Json::array({{"X-A", "1\r\nX-B: 2"}})}}}}),
            "not a valid header: X-A");
  EXPECT_EQ(error("plugin:http|fetch", {{"clientConfig", {{"url", "http://h/x"}, {"headers", {{"X-A", "1"}}}}}}),
            "headers must be [name, value] pairs of texts");
  // A valid request yields a rid, the handle for the later steps. Reading a body before fetch_send
  // is an error, and once the rid is closed it can no longer be sent.
  const auto made = value("plugin:http|fetch", {{"clientConfig", {{"url", "https://h:1/x"}, {"data", "aGk="}}}});
  ASSERT_TRUE(made.contains("rid"));
  EXPECT_NE(error("plugin:http|fetch_read_body", {{"rid", made["rid"]}}), "");
  EXPECT_EQ(value("plugin:resources|close", {{"rid", made["rid"]}}), nullptr);
  EXPECT_NE(error("plugin:http|fetch_send", {{"rid", made["rid"]}}), "");
}

TEST(ShellOpen, OnlyWebMailAndPhoneLinks) {
  for (const char* link : {"https://example.com/x", "http://127.0.0.1:8790", "mailto:a@b.c", "tel:+123", "HTTPS://x.y"})
    EXPECT_TRUE(shell::plugins::may_open(link)) << link;
  // Besides foreign schemes this covers near misses: http with a single slash has no host, and
  // mailto: has no address.
  for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/y", "http:/nohost", "/usr/bin/xterm",
                           "mailto:", "smb://host/share", ""})
    EXPECT_FALSE(shell::plugins::may_open(link)) << link;
}
