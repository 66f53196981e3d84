/*
 * Runs setup_app against a fake shell with real files, a real runtime and a real HTTP listener.
 * The Start fixture points the environment at a temporary directory and a free port, so each test
 * can change a setting, run the setup and then read the shell's registry, the captured log and the
 * window's operations. Some results arrive after setup_app has returned, such as the running
 * server, and are polled for. A start has to be ended through stop_start before its shell goes
 * away; tests that build their own shell and runtime call it themselves.
 */
#include "app/environment.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/shutdown.h"

#include "direct_file/media_file.h"
#include "native_video/state.h"
#include "server/server.h"
#include "app/state.h"
#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

using namespace quillmarsh;
namespace asio = boost::asio;

namespace {

// The shell, runtime and environment of one start, torn down in order: the
// task-queue workers, the runtime's threads, the shell's registry, and last
// the runtime itself.
struct Start : ::testing::Test {
  // The environment has to be complete before setup_app runs, so it is prepared here, while the
  // setup itself is left to each test, which may override single values first.
  void SetUp() override {
    env.set("QUILLMARSH_PORTABLE_DATA", (root / "data").string());
    env.set("QUILLMARSH_PORT", std::to_string(port));
    env.set("QUILLMARSH_TASK_QUEUE_WORKERS", "1");
    env.set("QUILLMARSH_NATIVE_RUNTIME_FORCE_COPY", std::nullopt);
    shell.set_log_dir(root / "logs");
    main = shell.add_window("main");
  }
  void TearDown() override { stop_start(runtime, shell); }

  lib::SetupInput input(std::vector<std::string> arguments = {}) { return input_on(runtime, std::move(arguments)); }

  lib::SetupInput input_on(lib::AsyncRuntime& on, std::vector<std::string> arguments = {}) {
    return {lib::build_svp_host_context(root / "snapshots"), std::move(arguments), on.executor()};
  }

  // Ends a start made on a shell of the test's own: the runtime stops before
  // that shell's registry (listener, state) goes, then the work already on
  // the blocking pool (the task queue's start among it) finishes, and only
  // then can the queue be stopped for certain.
  static void stop_start(lib::AsyncRuntime& on, test::FakeShell& started) {
    on.stop();
    // Empty when the setup failed before registering the state or was not run on this shell; the
    // runtime is stopped by then and there is no pool to wait for.
    auto state = started.state().get<app::AppState>();
    if (!state) return;
    state->blocking_pool->wait();
    // The queue may not have come up at all, so it is stopped only if it is running.
    if (state->tasks->running.load()) services::task_queue::stop_task_queue(*state);
  }

  // Turns a failed setup into its message for comparison. A setup that unexpectedly succeeds gives
  // "no error", which then shows up in the failed expectation.
  std::string setup_error(lib::SetupInput setup_input) {
    try {
      lib::setup_app(shell, std::move(setup_input));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Members are destroyed in reverse order, so the directory goes last, after the shell, the
  // runtime and the restored environment.
  test::TempDir root;
  test::ScopedEnv env;
  std::uint16_t port = test::free_port();
  // Outlives the shell, whose registry holds the listener's socket.
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
  std::shared_ptr<test::FakeWindow> main;
};

TEST_F(Start, RegistersTheProgramsStateServesHttpAndMakesTheTray) {
  test::LogCapture log;
  auto setup = input();
  // Copied out before the input is moved into setup_app, to compare it later with what the
  // registry holds.
  const auto snapshots = setup.svp_host.snapshots;
  lib::setup_app(shell, std::move(setup));

  auto& registry = shell.state();
  auto state = registry.get<app::AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir(), root / "data");
  // The trusted graph the sessions route reads is the one the bridge publishes into.
  EXPECT_EQ(state->svp_graph, snapshots->published);
  EXPECT_EQ(state->asset_scope.get(), shell.asset_scope());
  ASSERT_TRUE(registry.get<svp_manager_bridge::SvpHostContext>());
  EXPECT_EQ(registry.get<svp_manager_bridge::SvpHostContext>()->snapshots, snapshots);
  auto startup_media = registry.get<direct_file::StartupMediaState>();
  ASSERT_TRUE(startup_media);
  EXPECT_FALSE(startup_media->take());
  auto native = registry.get<native_video::NativeVideoState>();
  ASSERT_TRUE(native);
  EXPECT_FALSE(native->force_copy);
  EXPECT_FALSE(native->diagnostics);
  ASSERT_TRUE(registry.get<server::HttpListener>());
  ASSERT_TRUE(registry.get<lib::QuitFlag>());
  EXPECT_FALSE(registry.get<lib::QuitFlag>()->quitting.load());

  // The listener comes up on the runtime's threads after setup_app has returned, so the flag is
  // polled; the health request below depends on it.
  ASSERT_TRUE(test::eventually([&] { return state->server_running.load(); }));
  EXPECT_EQ(state->port.load(), port);
  EXPECT_EQ(test::http_request(port, "GET", "/health").status, 200);

  // The whole list is compared, so this also proves that the setup does not show or focus the
  // window.
  EXPECT_EQ(main->operations(), std::vector<std::string>{"hardware_acceleration_on_demand"});
  ASSERT_TRUE(shell.tray());
  EXPECT_EQ(shell.tray()->menu.size(), 4u);

  std::vector<std::string> order;
  // Filtering happens in two steps, by target and then by expected text. Other messages may lie in
  // between, but the four expected ones must appear once each and in this order; a repeated one
  // would make the list longer and fail.
  for (const auto& line : log.lines())
    if (line.target == "quillmarsh_lib") order.push_back(line.message);
  const std::vector<std::string> expected{"[Startup] Data dir: " + (root / "data").string(),
                                          "[Startup] Frontend dir: None",
                                          "[WebView] Hardware acceleration policy set to OnDemand",
                                          "Hollowmere started (embedded HTTP backend)"};
  std::vector<std::string> seen;
  for (const auto& message : order)
    if (std::find(expected.begin(), expected.end(), message) != expected.end()) seen.push_back(message);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(std::filesystem::exists(root / "logs" / "quillmarsh.log"));
  EXPECT_TRUE(std::filesystem::exists(root / "data" / "library.db"));
}

TEST_F(Start, TheFirstMediaArgumentIsCapturedWithItsFlags) {
  // The upper-case extension checks that media files are recognised whatever the case of their
  // ending.
  test::make_test_video(root / "a.MKV");
  test::LogCapture log;
  // These arguments carry no program name in front, unlike those of a second start. The flags
  // count on either side of the path.
  lib::setup_app(shell, input({"--mute", (root / "a.MKV").string(), "--svp"}));
  auto slot = shell.state().get<direct_file::StartupMediaState>();
  ASSERT_TRUE(slot);
  // Checked off the calling thread; taking it waits for the check.
  auto file = slot->take();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "a.MKV");
  EXPECT_TRUE(file->svp);
  EXPECT_TRUE(file->muted);
  // The captured record has a negative id and no token yet, though its video width has already
  // been read.
  EXPECT_LT(file->id, 0);
  EXPECT_EQ(file->video_width, 64u);
  EXPECT_TRUE(file->direct_file_token.empty());
  // Taking the file empties the slot, so it is handed out once.
  EXPECT_FALSE(slot->take());
  EXPECT_TRUE(log.contains("[DirectFile] captured startup video a.MKV"));
}

TEST_F(Start, ANonMediaFirstArgumentCapturesNothing) {
  test::write_file(root / "notes.txt", "x");
  test::make_test_video(root / "b.mp4");
  test::LogCapture log;
  // The valid video in second place is not used as a fallback: the first file argument alone
  // decides.
  lib::setup_app(shell, input({(root / "notes.txt").string(), (root / "b.mp4").string()}));
  EXPECT_FALSE(shell.state().get<direct_file::StartupMediaState>()->take());
  EXPECT_FALSE(log.contains("[DirectFile]"));
}

TEST_F(Start, NativeVideoSwitchesComeFromSettingsAndTheEnvironment) {
  struct Case {
    std::string settings;
    std::optional<std::string> force_env;
    bool force_copy;
    bool diagnostics;
  };
  // The variable turns copying on by being present, whatever its value: "0" wins over a false
  // setting, and so does an empty string. In the settings only a real boolean counts, so the
  // string "true" stays off, and a null section is accepted as having no switches.
  const std::vector<Case> cases{
      {R"({"video_playback": {"native_video_force_copy": true, "native_video_diagnostics": true}})", std::nullopt,
       true, true},
      {R"({"video_playback": {"native_video_force_copy": "true"}})", std::nullopt, false, false},
      {R"({"video_playback": {"native_video_force_copy": false}})", "0", true, false},
      {R"({"video_playback": null})", "", true, false},
  };
  // Each case binds a server of its own, on a port the kernel chooses.
  env.set("QUILLMARSH_TEST_ANY_PORT", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    test::TempDir data;
    test::write_file(data / "settings.json", c.settings);
    env.set("QUILLMARSH_PORTABLE_DATA", data.path().string());
    // An empty optional unsets the variable, so no case inherits the value of the one before.
    env.set("QUILLMARSH_NATIVE_RUNTIME_FORCE_COPY", c.force_env);
    // Each case owns its runtime, declared first so it outlives the shell.
    lib::AsyncRuntime case_runtime{2};
    test::FakeShell one;
    one.set_log_dir(root / "logs");
    one.add_window("main");
    lib::setup_app(one, input_on(case_runtime));
    auto native = one.state().get<native_video::NativeVideoState>();
    EXPECT_EQ(native->force_copy, c.force_copy);
    EXPECT_EQ(native->diagnostics, c.diagnostics);
    // Has to run inside the loop, while this case's shell and runtime still exist; the next case
    // starts from nothing.
    stop_start(case_runtime, one);
  }
}

TEST_F(Start, NativeVideoCapabilitiesAreFixedUnlessTheTestRendererSwitchIsOn) {
  struct Case {
    std::optional<std::string> value;
    bool available;
    bool safe_mode;
  };
  // Only "1" turns this switch on; "0" and an empty value count as off, unlike the force-copy
  // variable, where being set is enough. The two results move in opposite directions: renderer
  // available means safe mode off.
  const std::vector<Case> cases{{std::nullopt, false, true}, {"0", false, true}, {"", false, true}, {"1", true, false}};
  const std::string warning =
      "[NativeVideo] QUILLMARSH_TEST_NATIVE_RENDERER is set: the native renderer is reported available and safe "
      "mode off";
  env.set("QUILLMARSH_TEST_ANY_PORT", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::LogCapture log;
    test::TempDir data;
    env.set("QUILLMARSH_PORTABLE_DATA", data.path().string());
    env.set("QUILLMARSH_TEST_NATIVE_RENDERER", c.value);
    lib::AsyncRuntime case_runtime{2};
    test::FakeShell one;
    one.set_log_dir(root / "logs");
    one.add_window("main");
    lib::setup_app(one, input_on(case_runtime));
    auto native = one.state().get<native_video::NativeVideoState>();
    ASSERT_TRUE(native);
    // The remaining fields are the same in all cases: the switch changes neither the player mode
    // nor the generation, which is 0 before any media is opened.
    const auto record = native_video::commands::capabilities(*native);
    EXPECT_TRUE(record.desktop_shell);
    EXPECT_EQ(record.native_renderer_available, c.available);
    EXPECT_EQ(record.safe_mode, c.safe_mode);
    EXPECT_EQ(record.desktop_player_mode, native_video::commands::DesktopPlayerMode::React);
    EXPECT_EQ(native_video::commands::current_generation(*native), 0u);
    const auto warnings = log.matching(warning);
    // The full text is matched, so a start with the switch on must warn exactly once and the
    // others not at all.
    EXPECT_EQ(warnings.size(), c.available ? 1u : 0u);
    for (const auto& line : warnings) EXPECT_EQ(line.level, spdlog::level::warn);
    stop_start(case_runtime, one);
  }
}

TEST_F(Start, ABusyPortStillOpensTheWindowWithTheServerDown) {
  asio::io_context io;
  // Taken before the program looks: the port the kernel gave the occupant.
  asio::ip::tcp::acceptor occupant(io, {asio::ip::address_v4::loopback(), 0});
  // Replaces the free port chosen by the fixture. The acceptor holds the port until the test ends,
  // so the server cannot bind it.
  env.set("QUILLMARSH_PORT", std::to_string(occupant.local_endpoint().port()));
  test::LogCapture log;
  lib::setup_app(shell, input());
  // The bind failure does not come out of setup_app as an exception; it is only logged, possibly
  // after the call has returned, hence the polling.
  ASSERT_TRUE(test::eventually([&] { return log.contains("[Server] HTTP server failed"); }));
  EXPECT_FALSE(shell.state().get<app::AppState>()->server_running.load());
  EXPECT_TRUE(shell.tray());
  EXPECT_TRUE(log.contains("Hollowmere started (embedded HTTP backend)"));
}

TEST_F(Start, FailuresThatStopTheStart) {
  test::write_file(root / "file", "x");
  // The data directory would lie below a regular file, so creating it must fail.
  env.set("QUILLMARSH_PORTABLE_DATA", (root / "file" / "data").string());
  // A match at position 0 makes this a prefix check; the rest of the message is left open.
  EXPECT_EQ(setup_error(input()).rfind("Cannot create application storage: ", 0), 0u);
  EXPECT_FALSE(shell.state().get<app::AppState>());

  std::filesystem::create_directories(root / "bad");
  // Valid JSON, but an array: parsing succeeds and the check for an object is what fails.
  test::write_file(root / "bad" / "settings.json", "[]");
  env.set("QUILLMARSH_PORTABLE_DATA", (root / "bad").string());
  EXPECT_EQ(setup_error(input()), "Failed to initialize app state: settings.json is not a JSON object");
  // Neither failure leaves a state behind, which lets both run on the same shell.
  EXPECT_FALSE(shell.state().get<app::AppState>());

  // This shell gets no window, so the setup throws even though the data directory is usable.
  // Runtime before shell, as in the fixture, so that the runtime is destroyed last.
  lib::AsyncRuntime windowless_runtime{2};
  test::FakeShell windowless;
  windowless.set_log_dir(root / "logs");
  env.set("QUILLMARSH_PORTABLE_DATA", (root / "data").string());
  EXPECT_THROW(lib::setup_app(windowless, input_on(windowless_runtime)), std::logic_error);
  // Works whether or not the state was already registered when the setup threw.
  stop_start(windowless_runtime, windowless);
}

TEST(StartupLogText, FrontendDirectoryIsWrittenLikeADebugValue) {
  EXPECT_EQ(lib::describe_optional_path(std::nullopt), "None");
  EXPECT_EQ(lib::describe_optional_path(std::filesystem::path("/opt/app/frontend/dist")),
            "Some(\"/opt/app/frontend/dist\")");
  // Quotes and the backslash each gain a backslash, and the line break becomes the two characters
  // \n, so the path stays on one log line.
  EXPECT_EQ(lib::describe_optional_path(std::filesystem::path("/a \"b\"\\c\n")), "Some(\"/a \\\"b\\\"\\\\c\\n\")");
}

}  // namespace
