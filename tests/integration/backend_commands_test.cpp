// The page's backend commands against the real listener: status and health,
// restarts that really re-bind, and opening folders.
#include "app/runtime.h"
#include "commands/backend.h"
#include "commands/dispatcher.h"
#include "server/server.h"
#include "app/router_table.h"

#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillmarsh;
namespace asio = boost::asio;

namespace {

// A refused connection arrives as an exception and counts as no answer, so this can also be used
// on ports that should be closed.
bool answers(std::uint16_t port) {
  try {
    return test::http_request(port, "GET", "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

struct BackendCommands : ::testing::Test {
  // Port 0 lets the system choose; the tests read the chosen port from state->port afterwards. The
  // call returns only when the listener's start has finished, and get() would rethrow an exception
  // from it.
  void start(std::uint16_t port) {
    state = app::AppState::create(data.path(), port, 2);
    listener = app::make_listener(runtime.executor(), state, std::nullopt);
    shell.state().manage(state);
    shell.state().manage(listener);
    asio::co_spawn(runtime.executor(), listener->start(), asio::use_future).get();
  }
  // Runs the command through the real dispatcher on the runtime's threads and waits for the reply.
  // The caller then reads either value() or error().
  std::shared_ptr<test::RecordingResponder> call(const std::string& command,
                                                 nlohmann::json args = nlohmann::json::object()) {
    auto responder = shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
    EXPECT_TRUE(responder->wait()) << command;
    return responder;
  }
  // Replaces the whole file, so a key left out here is gone even if an earlier call wrote it.
  void write_settings(const std::string& json) { test::write_file(data / "settings.json", json); }

  // Runs before the members are destroyed, so the runtime has been stopped by the time the
  // listener, state and shell go.
  void TearDown() override { runtime.stop(); }

  test::TempDir data;
  // Outlives the shell, whose registry holds the listener's socket.
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<server::HttpListener> listener;
};

TEST_F(BackendCommands, StatusAndHealthOfARunningServer) {
  start(0);
  const auto port = state->port.load();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(call("backend_health_check")->value().get<bool>());
  EXPECT_EQ(call("backend_get_port")->value(), port);
  EXPECT_EQ(call("backend_status")->value(), nlohmann::json({{"running", true},
                                                             {"port", port},
                                                             {"healthy", true},
                                                             {"mode", "embedded"},
                                                             {"data_dir", data.path().string()}}));
  EXPECT_EQ(call("backend_get_local_ip")->value(), "127.0.0.1");
  // The settings change while the server runs and no restart follows, so the next answer still
  // describes the server as it was started: both false.
  write_settings(R"({"network": {"local_network_enabled": true, "public_network_enabled": true}})");
  EXPECT_EQ(call("backend_get_network_settings")->value(),
            nlohmann::json({{"local_network_enabled", false}, {"public_network_enabled", false}}));
  EXPECT_TRUE(call("backend_start")->value().is_null());
  // Stopping is answered like a success but leaves the server up, as the request below shows.
  EXPECT_TRUE(call("backend_stop")->value().is_null());
  EXPECT_TRUE(answers(port));
}

TEST_F(BackendCommands, ABusyPortLeavesTheServerDownAndTheHealthCheckFalse) {
  asio::io_context io;
  // Binds and listens at once on a port the system picks, which keeps that port taken for as long
  // as the object lives.
  asio::ip::tcp::acceptor occupant(io, {asio::ip::address_v4::loopback(), 0});
  start(occupant.local_endpoint().port());
  EXPECT_FALSE(call("backend_health_check")->value().get<bool>());
  // The status says healthy even here; only the health check tells that nothing is listening.
  EXPECT_TRUE(call("backend_status")->value()["healthy"].get<bool>());
  EXPECT_FALSE(listener->endpoint());
}

TEST_F(BackendCommands, RestartBindsThePortTheSettingsNowAskFor) {
  start(0);
  const auto first = state->port.load();
  ASSERT_TRUE(answers(first));

  // Without a port in the settings the same address is bound again.
  EXPECT_TRUE(call("backend_restart")->value().is_null());
  EXPECT_TRUE(answers(first));
  EXPECT_TRUE(state->server_running.load());

  // A restart reads the settings file afresh, so writing the new port there is enough.
  const auto second = test::free_port();
  write_settings(R"({"network": {"local_port": )" + std::to_string(second) + "}}");
  EXPECT_TRUE(call("backend_restart")->value().is_null());
  EXPECT_EQ(state->port.load(), second);
  EXPECT_EQ(call("backend_get_port")->value(), second);
  EXPECT_TRUE(answers(second));
  // The old socket may close a little after the command has answered, hence the waiting.
  ASSERT_TRUE(test::eventually([&] { return !answers(first); }));
  // The new router's loopback Host check names the new port.
  EXPECT_EQ(test::http_request(second, "GET", "/api/library/queue").status, 200);

  // A port that cannot be bound is an error and the server keeps its socket.
  asio::io_context io;
  asio::ip::tcp::acceptor occupant(io, {asio::ip::address_v4::loopback(), 0});
  const auto busy = occupant.local_endpoint().port();
  write_settings(R"({"network": {"local_port": )" + std::to_string(busy) + "}}");
  auto refused = call("backend_restart");
  // Not resolved means the command ended in an error, whose text is checked next. 98 is Linux's
  // number for an address in use.
  ASSERT_FALSE(refused->resolved());
  EXPECT_EQ(refused->error(), "Failed to bind 127.0.0.1:" + std::to_string(busy) +
                                  ": Address already in use (os error 98)");
  // The failed bind changes neither the recorded port nor the socket in use.
  EXPECT_EQ(state->port.load(), second);
  EXPECT_TRUE(answers(second));
  EXPECT_TRUE(call("backend_health_check")->value().get<bool>());

  // Opening the server to the local network keeps its port.
  write_settings(R"({"network": {"local_network_enabled": true, "local_port": )" + std::to_string(second) + "}}");
  EXPECT_TRUE(call("backend_restart")->value().is_null());
  ASSERT_TRUE(listener->endpoint());
  EXPECT_EQ(listener->endpoint()->address().to_string(), "0.0.0.0");
  EXPECT_EQ(listener->endpoint()->port(), second);
  EXPECT_TRUE(answers(second));

  // Ports that are no port fall back to the one the program started with.
  write_settings(R"({"network": {"local_port": 0}})");
  EXPECT_TRUE(call("backend_restart")->value().is_null());
  // The fallback is the port the first start was given by the system, not the 0 that start() was
  // called with.
  EXPECT_EQ(state->port.load(), first);
  EXPECT_TRUE(answers(first));
}

TEST_F(BackendCommands, RestartBringsUpAServerThatCouldNotStart) {
  asio::io_context io;
  // Held by pointer so that the port can be freed in the middle of the test.
  auto occupant = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  const auto port = occupant->local_endpoint().port();
  start(port);
  EXPECT_FALSE(state->server_running.load());
  occupant.reset();
  // There is no settings file, so the restart tries the port of the failed start again, which is
  // free by now.
  EXPECT_TRUE(call("backend_restart")->value().is_null());
  EXPECT_TRUE(call("backend_health_check")->value().get<bool>());
  EXPECT_TRUE(answers(port));
}

TEST_F(BackendCommands, ShowInFolderOpensOnlyARealFolder) {
  test::TempDir bin;
  test::TempDir files;
  // Kept beside the stub, outside the folders being opened.
  const auto record = bin / "opened.txt";
  // Records its arguments and what its input held (the program's own input
  // must not reach it), one line per start.
  test::write_file(bin / "xdg-open", "#!/bin/sh\ninput=$(cat)\nprintf '%s|%s\\n' \"$*\" \"$input\" >> '" +
                                         record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The stub's folder comes first so that it is found before an installed xdg-open. The system
  // folders stay because the script calls cat.
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  // As the parent of "notes.desktop/x.png" this is a file and not a folder; handing it to xdg-open
  // could launch the entry.
  test::write_file(files / "notes.desktop", "[Desktop Entry]\nExec=false\n");
  std::filesystem::create_directories(files / "sub");
  std::filesystem::create_symlink(files / "sub", files / "link");
  // The command passes on the resolved folder, and the temporary folder's own path may contain
  // links, so the expectation is resolved too.
  const auto canonical = std::filesystem::canonical(files.path()).string();

  // Nothing starts for these: the record holding only the lines of the later
  // starts proves it.
  for (const std::string& refused :
       {(files / "notes.desktop" / "x.png").string(), std::string("/"), (files / "missing" / "x.png").string(),
        std::string("-x"), std::string("")}) {
    SCOPED_TRACE(refused);
    // A refused path is answered with null, just like an opened one, so only the record can show
    // the difference.
    EXPECT_TRUE(call("show_in_folder", {{"path", refused}})->value().is_null());
  }
  // pic.png does not exist; only its folder has to.
  EXPECT_TRUE(call("show_in_folder", {{"path", (files / "pic.png").string()}})->value().is_null());
  // Nothing after the bar means that the stub's input was empty. The file is tested for first
  // because it appears only when the stub runs.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record) && test::read_file(record) == canonical + "|\n"; }))
      << (std::filesystem::exists(record) ? test::read_file(record) : "no start");

  EXPECT_TRUE(call("show_in_folder", {{"path", files.path().string() + "//link/pic.png"}})->value().is_null());
  // The doubled slash and the link are both resolved: "link" is opened as "sub". Exactly two lines
  // also prove that none of the refused paths started anything, not even late.
  const std::string expected = canonical + "|\n" + canonical + "/sub|\n";
  ASSERT_TRUE(test::eventually([&] { return test::read_file(record) == expected; })) << test::read_file(record);

  // With no xdg-open on the PATH the start itself fails, and this failure does reach the caller,
  // unlike a refused path.
  test::ScopedEnv empty("PATH", (bin / "nothing").string());
  EXPECT_EQ(call("show_in_folder", {{"path", (files / "pic.png").string()}})->error(),
            "No such file or directory (os error 2)");
}

TEST(BackendFolder, ParentFromTheTextAlone) {
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  };
  // None of these folders need exist. A trailing slash is ignored, so "/home/u/Pictures/" gives
  // "/home/u", and doubled slashes and "." parts drop out. A bare file name has an empty folder,
  // which is not the same as the root and the empty path, which have none.
  for (const auto& c : std::vector<Case>{{"/home/u/Pictures/a.png", "/home/u/Pictures"},
                                         {"/home/u/Pictures", "/home/u"},
                                         {"/home/u/Pictures/", "/home/u"},
                                         {"/home//u/./a.png", "/home/u"},
                                         {"/a", "/"},
                                         {"/", std::nullopt},
                                         {"", std::nullopt},
                                         {"a.png", ""},
                                         {"dir/a.png", "dir"}}) {
    SCOPED_TRACE(c.path);
    auto folder = commands::folder_of(c.path);
    // Fatal, because the comparison below reads c.folder, which must hold a value whenever folder
    // does.
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

}  // namespace
