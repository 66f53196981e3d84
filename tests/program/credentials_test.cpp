// The paired servers' credentials through the real program's page bridge:
// kept in the desktop's keyring across a restart, and in no file in clear.
#include "program/page_control.h"
#include "program/program_run.h"
#include "support/secret_service.h"

#include <gtest/gtest.h>

#include <random>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// The keyring keeps its files in the program's own home (HOME and XDG_DATA_HOME of its starts).
KeyringHome keyring_home(const ProgramHome& home) {
  return {home.root() / "home", home.root() / "share", home.root() / "runtime", home.root() / "config"};
}

// One start of the program on `bus`, with the page under the test's control: the page's bridge
// answer to `command`.
Json run_once(ProgramHome& home, const SessionBus& bus, const std::string& command, const Json& args) {
  home.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  auto answer = page.invoke(command, args, 60s);
  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  return answer;
}

}  // namespace

TEST(ProgramCredentials, TheKeyringKeepsThemAcrossARestartAndNoFileHoldsTheToken) {
  ProgramHome home;
  TempDir buses;
  std::random_device random;
  const std::string token = "paired-token-" + std::to_string(random()) + std::to_string(random());
  const Json credentials = {{"srv1", {{"token", token}}}};

  {
    SessionBus bus(buses / "first");
    Keyring keyring(bus, keyring_home(home));
    ASSERT_TRUE(keyring.ready());
    EXPECT_EQ(run_once(home, bus, "store_paired_server_credentials", {{"credentials", credentials}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    auto lookup = keyring.secret_tool({"lookup", "service", "com.quillmarsh.app", "account", "paired-server-credentials"});
    EXPECT_EQ(lookup.out, credentials.dump()) << lookup.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / ".credentials" / "paired-server-credentials.json"));

  {
    // A new session: another bus, the same keyring files.
    SessionBus bus(buses / "second");
    Keyring keyring(bus, keyring_home(home));
    ASSERT_TRUE(keyring.ready());
    EXPECT_EQ(run_once(home, bus, "load_paired_server_credentials", Json::object()),
              (Json{{"ok", true}, {"value", credentials}}));
  }
  EXPECT_EQ(files_holding(home.root(), token), std::vector<std::string>{});

  // A session without a keyring: the page hears why.
  SessionBus bus(buses / "third");
  const auto answer = run_once(home, bus, "load_paired_server_credentials", Json::object());
  EXPECT_EQ(answer.value("ok", true), false);
  EXPECT_TRUE(answer.value("error", "").starts_with("OS credential store is unavailable: ")) << answer.dump();
}
