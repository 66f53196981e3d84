// The add-on manager with real sidecars: the fixture add-ons of
// tests/support/addon_fixture.h on the catalogue's fixed ports. Every test
// here is in a "SidecarPorts" suite, so CTest runs them one at a time.
#include "addons/manager.h"
#include "addons/sidecar.h"

#include "support/addon_fixture.h"
#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>

namespace quillmarsh::addons::manager {
namespace {

using test::AddonManagerRig;
namespace sidecar = quillmarsh::addons::sidecar;
using Kind = AddonStatus::Kind;
using namespace std::chrono_literals;

// Turns a success into a marker text, so one EXPECT_EQ covers both results and a mismatch prints
// the error that was actually returned.
std::string error_of(const Outcome& outcome) { return outcome.error.value_or("<success>"); }

// Returns the raw text, so the comparisons are exact to the byte: two spaces of indent and no line
// end after the closing brace.
std::string state_file(const AddonManagerRig& rig, const std::string& id) {
  return test::read_file(rig.data_dir() / "addons" / id / "state.json");
}

// The sidecar's own pid, as its health answer gives it.
pid_t sidecar_pid(std::uint16_t port) {
  // `at` throws when the answer has no pid, so the test fails there instead of going on with a
  // made-up pid that would later be passed to `kill`.
  const auto answer = test::http_request(port, "GET", "/health");
  return answer.json().at("pid").get<pid_t>();
}

// Both arguments are captured by value because the returned function runs after this call has
// ended.
std::function<void(const std::filesystem::path&)> fixture(std::string id, nlohmann::json behaviour = nlohmann::json::object()) {
  return [id, behaviour](const std::filesystem::path& data) { test::make_fixture_addon(data, id, behaviour); };
}

auto health_limit(std::chrono::milliseconds limit) {
  return [limit](ManagerOptions& options) { options.health_limit = limit; };
}

// Exact counts matter where `contains` is too weak: a count of 1 also proves that a step was not
// repeated.
std::size_t count_lines(const test::LogCapture& log, const std::string& fragment) { return log.matching(fragment).size(); }

// Follows one sidecar through its whole life: start, secret check, repeated start, stop. The
// fixture is told to spawn a child of its own, so the stop has to end more than the process the
// manager started.
TEST(AddonManagerSidecarPorts, AStartedSidecarRunsWithItsSecretAndAStopEndsItWithItsChild) {
  test::LogCapture log;
  AddonManagerRig rig(fixture("cast", {{"spawn_child", true}}));
  auto& manager = rig.manager();
  const auto dir = rig.data_dir() / "addons" / "cast";

  ASSERT_EQ(error_of(rig.start("cast")), "<success>");
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Running));
  EXPECT_EQ(state_file(rig, "cast"), "{\n  \"enabled\": true\n}");
  EXPECT_TRUE(log.contains("[Addon] Spawning sidecar: " + (dir / "venv" / "bin" / "python").string() +
                           " -m uvicorn app:app --port 18006 (cwd: " + dir.string() + ")"));
  EXPECT_TRUE(log.contains("[AddonManager] Addon 'cast' is running on port 18006"));
  // The sidecar's output is logged by a pump running beside the start, so this line may arrive
  // after the start has returned and has to be waited for. The manager's own lines above are
  // expected at once.
  ASSERT_TRUE(test::eventually([&] { return log.contains("[Addon:cast][stdout] fixture sidecar listening on 127.0.0.1:18006"); }));

  const auto endpoint = running_sidecar_endpoint(manager, "cast");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:18006");
  EXPECT_EQ(running_addon_base_url(manager, "cast"), "http://127.0.0.1:18006");
  // The secret is 64 characters, and `npos` from the next search means that none of them lies
  // outside the lowercase hexadecimal digits.
  ASSERT_EQ(endpoint->token.size(), 64u);
  EXPECT_EQ(endpoint->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the program, with the start's secret, may drive the sidecar.
  EXPECT_EQ(test::http_request(18006, "GET", "/devices").status, 403);
  EXPECT_EQ(test::http_request(18006, "GET", "/devices", {{std::string(SIDECAR_TOKEN_HEADER), endpoint->token}}).status, 200);
  // The secret must not appear in anything logged so far, neither in the spawn line nor in the
  // sidecar's own output.
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(endpoint->token), std::string::npos) << line.message;

  // A second start finds it running and spawns nothing.
  EXPECT_EQ(error_of(rig.start("cast")), "<success>");
  // The count covers both starts, so 1 means that the second added no spawn.
  EXPECT_EQ(count_lines(log, "[Addon] Spawning sidecar:"), 1u);

  // Both pids have to be read while the sidecar still runs: after the stop nobody answers on the
  // port, and the pid is needed to check the log line and the process's end.
  const pid_t sidecar = sidecar_pid(18006);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "child.pid"); }));
  const pid_t child = std::stoi(test::read_file(dir / "child.pid"));
  ASSERT_TRUE(test::process_alive(child));

  ASSERT_EQ(error_of(rig.stop("cast")), "<success>");
  EXPECT_TRUE(log.contains("[AddonManager] Stopping addon 'cast' (PID " + std::to_string(sidecar) + ")"));
  EXPECT_TRUE(log.contains("[AddonManager] Addon 'cast' stopped"));
  // The sidecar itself must be gone when the stop returns, so this is checked without waiting. Its
  // child is not a direct child of this program, and its end is allowed a little time on the next
  // line.
  EXPECT_FALSE(test::process_alive(sidecar));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child); }));
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Installed));
  // A stop the user asks for is remembered as disabled. The stop of all leaves the file as it was,
  // which the resume test below checks.
  EXPECT_EQ(state_file(rig, "cast"), "{\n  \"enabled\": false\n}");
  EXPECT_FALSE(running_sidecar_endpoint(manager, "cast"));
}

// No manager call takes part in this exit: the status has to change because the process died. The
// error must not block the add-on either, as the same manager starts it again at the end.
TEST(AddonManagerSidecarPorts, ASidecarKilledFromOutsideShowsItsExitAndStartsAgain) {
  AddonManagerRig rig(fixture("cast"));
  auto& manager = rig.manager();
  ASSERT_EQ(error_of(rig.start("cast")), "<success>");
  ASSERT_EQ(::kill(sidecar_pid(18006), SIGKILL), 0);
  const auto expected = AddonStatus::error("Addon 'cast' exited (signal: 9 (SIGKILL)). Start the add-on again.");
  // The exit is noticed some time after the signal, so the status is polled until it equals the
  // whole expected error.
  EXPECT_TRUE(test::eventually_is([&] { return manager.status("cast"); }, [&](const AddonStatus& s) { return s == expected; }));
  EXPECT_FALSE(running_sidecar_endpoint(manager, "cast"));
  EXPECT_EQ(error_of(rig.start("cast")), "<success>");
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Running));
}

// Two ways for a start to fail. With status 503 the process lives but is never healthy, so the 2s
// limit runs out. With exit code 3 the process ends by itself, and the error names that exit
// instead of the limit.
TEST(AddonManagerSidecarPorts, ASidecarThatNeverAnswersOrExitsAtOnceIsAnError) {
  struct Case {
    nlohmann::json behaviour;
    std::string message;
  };
  const Case cases[] = {
      {{{"health_status", 503}}, "Addon 'cast' failed to become healthy within 2s"},
      {{{"exit_code", 3}}, "sidecar exited with exit status: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::LogCapture log;
    AddonManagerRig rig(fixture("cast", c.behaviour), health_limit(2s));
    EXPECT_EQ(error_of(rig.start("cast")), c.message);
    EXPECT_EQ(rig.manager().status("cast"), AddonStatus::error(c.message));
    // A failed start must leave no process behind. The next case uses the same add-on and the same
    // port, so a leftover would also disturb it.
    EXPECT_TRUE(test::eventually([&] { return test::processes_working_in(rig.data_dir() / "addons").empty(); }));
    // The add-on is recorded as enabled only by a start that succeeds; otherwise a resume would
    // keep trying one that never ran.
    EXPECT_FALSE(std::filesystem::exists(rig.data_dir() / "addons" / "cast" / "state.json"));
  }
}

TEST(AddonManagerSidecarPorts, ASidecarThatStaysUnwellIsGivenUpAfterThirtySeconds) {
  test::LogCapture log;
  AddonManagerRig rig(fixture("cast", {{"health_status", 503}}),
                      [](ManagerOptions& options) { options.health_limit = std::chrono::seconds(30); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(rig.start("cast")), "Addon 'cast' failed to become healthy within 30s");
  // Only the lower bound is checked, as the upper one would depend on how loaded the machine is.
  // The clock starts before the spawn, so the measured time includes it, and this test takes at
  // least 30 real seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(log.contains("[Addon] Port 18006 did not become healthy within 30s"));
  EXPECT_TRUE(test::eventually([&] { return test::processes_working_in(rig.data_dir() / "addons").empty(); }));
}

// Waits until the start has registered its child (it is probing then).
void wait_until_probing(const test::LogCapture& log) {
  // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
  // on. The limit of 20s leaves room for a slow spawn.
  ASSERT_TRUE(test::eventually([&] { return log.contains("[Addon] Sidecar 'cast' spawned with PID"); }, 20s));
}

// The 503 answers and the limit of 60s hold the start in its probe long enough for the other
// operations to meet it there.
TEST(AddonManagerSidecarPorts, OperationsThatMeetAStartInItsProbeAreKeptApartOrCancelIt) {
  test::LogCapture log;
  AddonManagerRig rig(fixture("cast", {{"health_status", 503}}), health_limit(60s));
  auto& manager = rig.manager();
  // The start runs in the background and its future is kept, so the test can act on the manager
  // meanwhile and read the start's outcome later.
  auto start = rig.spawn(manager.start_addon("cast"));
  wait_until_probing(log);
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Starting));

  // A second start, a maintenance claim and an uninstall keep off.
  EXPECT_EQ(error_of(rig.start("cast")), "Addon 'cast' is already changing state");
  EXPECT_EQ(manager.mark_repairing("cast").error, "Addon 'cast' is already changing state");
  EXPECT_EQ(error_of(manager.uninstall_addon("cast")), "Addon 'cast' must be stopped before uninstalling");
  // A zero wait only asks whether the result is there. Timeout means that the three refused
  // operations did not end the start.
  EXPECT_EQ(start.wait_for(0ms), std::future_status::timeout);

  // A stop wins: the start reports the cancellation and keeps the stop's status.
  EXPECT_EQ(error_of(rig.stop("cast")), "<success>");
  EXPECT_EQ(error_of(start.get()), "Addon 'cast' start was cancelled");
  // The cancelled start finishes after the stop has claimed the add-on, and must not replace the
  // stop's status with an error of its own.
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Installed));
  EXPECT_TRUE(test::eventually([&] { return test::processes_working_in(rig.data_dir() / "addons").empty(); }));
}

TEST(AddonManagerSidecarPorts, TheStopOfAllCancelsAStartInItsProbe) {
  test::LogCapture log;
  AddonManagerRig rig(fixture("cast", {{"health_status", 503}}), health_limit(60s));
  auto& manager = rig.manager();
  auto start = rig.spawn(manager.start_addon("cast"));
  wait_until_probing(log);
  rig.spawn(manager.stop_all()).get();
  EXPECT_EQ(error_of(start.get()), "Addon 'cast' start was cancelled");
  EXPECT_EQ(count_lines(log, "[AddonManager] Killing addon 'cast' (PID "), 1u);
  // The stop of all leaves `Stopped`, where the stop of a single add-on in the test above leaves
  // `Installed`.
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Stopped));
  EXPECT_TRUE(test::eventually([&] { return test::processes_working_in(rig.data_dir() / "addons").empty(); }));
  // Neither the cancelled start nor the stop of all may record a choice the user did not make.
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir() / "addons" / "cast" / "state.json"));
}

TEST(AddonManagerSidecarPorts, OfTwoStopsAtOnceTheSecondFindsTheFirstUnderWay) {
  AddonManagerRig rig(fixture("cast"));
  auto& manager = rig.manager();
  ASSERT_EQ(error_of(rig.start("cast")), "<success>");
  // One thread runs both: the second stop claims while the first waits for the child.
  boost::asio::io_context one_thread;
  // `co_spawn` only queues the coroutine; nothing runs before `run()`. The first stop then goes on
  // until it suspends, and only there can the second get its turn, which makes the order certain
  // without sleeps. `run()` returns when both have ended, so neither `get()` has to wait.
  auto first = boost::asio::co_spawn(one_thread, manager.stop_addon("cast", false), boost::asio::use_future);
  auto second = boost::asio::co_spawn(one_thread, manager.stop_addon("cast", false), boost::asio::use_future);
  one_thread.run();
  EXPECT_EQ(error_of(first.get()), "<success>");
  EXPECT_EQ(error_of(second.get()), "Addon 'cast' is already stopping");
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Installed));
}

TEST(AddonManagerSidecarPorts, AnUninstallStopsTheSidecarFirstAndAStopMeanwhileIsRefused) {
  AddonManagerRig rig(fixture("cast"));
  auto& manager = rig.manager();
  ASSERT_EQ(error_of(rig.start("cast")), "<success>");
  // The claim does not stop the sidecar; it only reports that it was running. From here an
  // ordinary stop is refused, while the one called with `true` is let through, and the uninstall
  // is accepted after that.
  const auto claim = manager.mark_repairing("cast");
  ASSERT_FALSE(claim.error);
  EXPECT_TRUE(claim.was_running);
  EXPECT_EQ(error_of(rig.stop("cast")), "Addon 'cast' is being repaired");
  ASSERT_EQ(error_of(rig.spawn(manager.stop_addon("cast", true)).get()), "<success>");
  ASSERT_EQ(error_of(manager.uninstall_addon("cast")), "<success>");
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir() / "addons" / "cast"));
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::NotInstalled));
  // With the sidecar gone nothing listens on the port, so the request fails to connect and throws
  // instead of returning a status.
  EXPECT_ANY_THROW(test::http_request(18006, "GET", "/health"));
}

TEST(AddonManagerSidecarPorts, TheOutputPumpLogsEachLineCutAt64KiBWithoutCarriageReturns) {
  test::LogCapture log;
  AddonManagerRig rig(fixture("cast", {{"print_lines", true}}));
  ASSERT_EQ(error_of(rig.start("cast")), "<success>");
  ASSERT_TRUE(test::eventually([&] { return log.contains("[Addon:cast][stderr] on stderr"); }));
  // The last line has no line end: it is logged when the stream ends.
  ASSERT_EQ(error_of(rig.stop("cast")), "<success>");
  ASSERT_TRUE(test::eventually([&] { return log.contains("[Addon:cast][stdout] last line without newline"); }));

  std::vector<std::string> out;
  for (const auto& line : log.matching("[Addon:cast][stdout] ")) {
    EXPECT_EQ(line.target, "quillmarsh_lib::addons::sidecar");
    out.push_back(line.message.substr(std::string("[Addon:cast][stdout] ").size()));
  }
  // The 'b' line is 70000 characters long: 65536 go into the first record and the remaining 4464
  // into a second. The 'a' line fills one record exactly and must not be followed by an empty one.
  const std::vector<std::string> expected{"fixture sidecar listening on 127.0.0.1:18006",
                                          std::string(65536, 'a'),
                                          std::string(65536, 'b'),
                                          std::string(4464, 'b'),
                                          "carriage return",
                                          "last line without newline"};
  // The sizes are asserted first because the loop indexes both vectors. The loop compares inside
  // EXPECT_TRUE so that a mismatch prints the index and the length, not 64 KiB of text.
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(out[i] == expected[i]) << i << ": " << out[i].size();
}

// Both add-ons get the same two files and the same obstacle, so only the id can explain the
// different results: `tarvo-create` refuses to start, `cast` logs the failure and runs.
TEST(AddonManagerSidecarPorts, AFileThatCannotBeDeployedStopsOnlyTarvoCreate) {
  test::LogCapture log;
  SidecarFileSets sets;
  const std::vector<SidecarFile> files{{"blocked/app.py", "print()\n"}, {"later.py", "x = 1\n"}};
  sets["tarvo-create"] = files;
  sets["cast"] = files;
  auto prepare = [](const std::filesystem::path& data) {
    for (const char* id : {"tarvo-create", "cast"}) {
      test::make_fixture_addon(data, id);
      // A file where the folder should be: the first file cannot be written.
      test::write_file(data / "addons" / id / "blocked", "in the way");
    }
  };
  AddonManagerRig rig(prepare, [sets](ManagerOptions& options) { options.sidecar_files = sets; });
  auto& manager = rig.manager();

  const std::string refusal = error_of(rig.start("tarvo-create"));
  EXPECT_TRUE(refusal.starts_with("Failed to deploy blocked/app.py: ")) << refusal;
  EXPECT_EQ(manager.status("tarvo-create"), AddonStatus::error(refusal));
  // The refusal comes at the first file that fails, so the second is not written. For `cast` the
  // deployment goes on, and the same file is there at the end.
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir() / "addons" / "tarvo-create" / "later.py"));
  // Has to be checked before `cast` starts, since that start does spawn a sidecar.
  EXPECT_EQ(count_lines(log, "[Addon] Spawning sidecar:"), 0u);

  EXPECT_EQ(error_of(rig.start("cast")), "<success>");
  EXPECT_EQ(count_lines(log, "[AddonManager] Failed to deploy blocked/app.py for 'cast': "), 1u);
  EXPECT_EQ(test::read_file(rig.data_dir() / "addons" / "cast" / "later.py"), "x = 1\n");
}

TEST(AddonManagerSidecarPorts, TheAutoTaggerRefusesAnInterpreterOutsideItsVersions) {
  auto prepare = [](const std::filesystem::path& data) {
    const auto bin = data / "addons" / "auto-tagger" / "venv" / "bin";
    std::filesystem::create_directories(bin);
    // A shell script stands in for the interpreter and prints this version whatever its arguments
    // are. It needs the execute permission set on the next line to be run at all.
    test::write_file(bin / "python", "#!/bin/sh\necho 'Python 3.14.0'\n");
    std::filesystem::permissions(bin / "python", std::filesystem::perms::owner_all);
    test::write_file(data / "addons" / "auto-tagger" / "installed.json", "{\"installed\":true}\n");
  };
  AddonManagerRig rig(prepare);
  const auto python = rig.data_dir() / "addons" / "auto-tagger" / "venv" / "bin" / "python";
  const std::string check = "Auto Tagger requires Python 3.10 through 3.13, but " + python.string() +
                            " reports Python 3.14.0";
  // The caller's error carries the advice to use Repair, while the stored status holds the bare
  // finding without it.
  EXPECT_EQ(error_of(rig.start("auto-tagger")), check + "; use Repair to recreate the managed environment");
  EXPECT_EQ(rig.manager().status("auto-tagger"), AddonStatus::error(check));
}

// What a probe of a verified CPU inference runtime reports, and the record
// of that deployment.
nlohmann::json cpu_probe() { return {{"onnxruntime", "1.23.2"}, {"packages", {{"onnxruntime", "1.23.2"}}}}; }

// The two revisions come from different lists: the desired one from the full requirements, the
// installed one from their CPU variant. The test below uses this record both for the file it
// writes and for the values it expects, so the two cannot drift apart.
sidecar::AddonDependencyDeployment cpu_deployment() {
  const auto requirements = addon_requirements("auto-tagger", find_addon("auto-tagger")->requirements);
  return {sidecar::desired_revision(requirements), sidecar::desired_revision(sidecar::cpu_runtime_requirements(requirements)),
          "cpu", cpu_probe(), "GPU runtime probe failed: no CUDA here"};
}

TEST(AddonManagerSidecarPorts, TheSidecarGetsItsSettingsItsSecretAndNoInput) {
  auto prepare = [](const std::filesystem::path& data) {
    // The thresholds cover two kinds of input. The integer 1 is passed on as "1", not "1.0"; the
    // text "high" is not a number, so the sidecar gets 0.75 instead.
    test::write_file(data / "settings.json",
                     R"({"auto_tagger": {"model": "wd-eva02", "general_threshold": 1, "character_threshold": "high"}})");
    const auto bin = data / "addons" / "auto-tagger" / "venv" / "bin";
    std::filesystem::create_directories(bin);
    // Passes the version check, then reports what it was given and exits.
    test::write_file(bin / "python",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --version ]; then echo 'Python 3.12.4'; exit 0; fi\n"
                     // The inference runtime's probe finds the CPU build.
                     "if [ \"$1\" = -c ]; then echo '" + cpu_probe().dump() + "'; exit 0; fi\n"
                     "env > env.txt; readlink /proc/self/fd/0 > stdin.txt; echo \"$@\" > argv.txt\n");
    std::filesystem::permissions(bin / "python", std::filesystem::perms::owner_all);
    test::write_file(data / "addons" / "auto-tagger" / "installed.json", "{\"installed\":true}\n");
    test::write_file(data / "addons" / "auto-tagger" / "dependency-deployment.json",
                     sidecar::deployment_text(cpu_deployment()));
  };
  AddonManagerRig rig(prepare, health_limit(1s));
  // An exit with status 0 is still a failed start, because a sidecar is meant to keep running. The
  // script writes its files before it exits, so they are complete when this error is returned.
  EXPECT_EQ(error_of(rig.start("auto-tagger")), "sidecar exited with exit status: 0");
  const auto dir = rig.data_dir() / "addons" / "auto-tagger";
  std::map<std::string, std::string> env;
  std::istringstream lines(test::read_file(dir / "env.txt"));
  for (std::string line; std::getline(lines, line);) {
    // Split at the first '=' only, as a value may contain more of them. A line without one, such
    // as the rest of a value that spans lines, is skipped.
    const auto equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // `operator[]` gives an empty string for a variable that was not passed, so a missing one shows
  // up as a failed comparison.
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["QUILLMARSH_DATA_DIR"], rig.data_dir().string());
  EXPECT_EQ(env["TAGGER_MODEL"], "wd-eva02");
  EXPECT_EQ(env["TAGGER_MODEL_DIR"], (rig.data_dir() / "models" / "tagger" / "wd-eva02").string());
  EXPECT_EQ(env["TAGGER_REQUESTED_DEVICE"], "auto");
  EXPECT_EQ(env["TAGGER_THRESHOLD"], "1");
  EXPECT_EQ(env["TAGGER_CHARACTER_THRESHOLD"], "0.75");
  const auto deployment = cpu_deployment();
  EXPECT_EQ(env["TAGGER_DEPLOYMENT_DESIRED"], deployment.desired_revision);
  EXPECT_EQ(env["TAGGER_DEPLOYMENT_INSTALLED"], deployment.installed_revision);
  EXPECT_EQ(env["TAGGER_DEPLOYMENT_RUNTIME"], "cpu");
  EXPECT_EQ(env["TAGGER_DEPLOYMENT_WARNING"], *deployment.warning);
  EXPECT_EQ(env["QUILLMARSH_SIDECAR_TOKEN"].size(), 64u);
  // The secret is put into the child's environment only. In this program's own environment every
  // later child would inherit it.
  EXPECT_EQ(::getenv("QUILLMARSH_SIDECAR_TOKEN"), nullptr);
  EXPECT_EQ(test::read_file(dir / "stdin.txt"), "/dev/null\n");
  EXPECT_EQ(test::read_file(dir / "argv.txt"), "-m uvicorn app:app --port 18001 --host 127.0.0.1\n");
}

TEST(AddonManagerSidecarPorts, AForeignListenerOnThePortIsLeftAloneAndNamedInTheError) {
  AddonManagerRig rig(fixture("cast"));
  test::TempDir elsewhere;
  // Started the way a user would, in a session of its own: nothing of this
  // program is its parent.
  const auto python = rig.data_dir() / "addons" / "cast" / "venv" / "bin" / "python";
  const auto pid_file = elsewhere.path() / "pid";
  // With `sh -c`, the arguments after the script become `$0` and `$1`: here the interpreter and
  // the pid file. `$!` is the pid of the background job, which `setsid` keeps when it executes the
  // server in its place. The redirections keep the server from holding on to the shell's streams.
  const auto launched = util::process::run(util::process::Options{
      .argv = {"/bin/sh", "-c",
               "setsid \"$0\" -m http.server --bind 127.0.0.1 18006 >/dev/null 2>&1 </dev/null & echo $! > \"$1\"",
               python.string(), pid_file.string()},
      .cwd = elsewhere.path()});
  ASSERT_TRUE(launched.success());
  const pid_t foreign = std::stoi(test::read_file(pid_file));
  // Ends the listener on every way out, a failed ASSERT included; otherwise it would keep port
  // 18006 from the tests that follow. Being declared last, it is destroyed before the temporary
  // folder and the rig.
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }
  } end_at_exit{foreign};
  // Until the server is bound the request throws, which counts here as not ready yet.
  ASSERT_TRUE(test::eventually([] {
    try {
      return test::http_request(18006, "GET", "/").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  // The reason is port recovery's (its own tests check each one): here the
  // folder differs, or, where the adopting init's executable cannot be read
  // (pid 1 of a container), its parent cannot be verified.
  const std::string refusal = error_of(rig.start("cast"));
  EXPECT_TRUE(refusal == "Addon 'cast' cannot start: port 18006 is already in use: "
                         "Listener executable or directory does not match this installed add-on" ||
              refusal == "Addon 'cast' cannot start: port 18006 is already in use: "
                         "Cannot verify the listener's live parent")
      << refusal;
  EXPECT_EQ(rig.manager().status("cast"), AddonStatus::error(refusal));
  // A refused start must not touch the listener: it is still alive and still answers.
  EXPECT_TRUE(test::process_alive(foreign));
  EXPECT_EQ(test::http_request(18006, "GET", "/").status, 200);
}

// Five add-ons differ in what their folders say: two are enabled, one is disabled, one has a state
// file that breaks off, and one is enabled but not installed. Only the two enabled and installed
// ones may be resumed.
TEST(AddonManagerSidecarPorts, ResumeStartsTheEnabledAddonsInOrderAndTheStopOfAllEndsThem) {
  test::LogCapture log;
  auto prepare = [](const std::filesystem::path& data) {
    const auto addons = data / "addons";
    test::make_fixture_addon(data, "age-detector", {{"spawn_child", true}});
    test::make_fixture_addon(data, "whisper-subtitles");
    test::make_fixture_addon(data, "cast");
    test::make_fixture_addon(data, "svp");
    test::write_file(addons / "age-detector" / "state.json", "{\n  \"enabled\": true\n}");
    test::write_file(addons / "whisper-subtitles" / "state.json", "{\n  \"enabled\": false\n}");
    // Invalid JSON counts as not enabled: the add-on stays `Installed`, and the resume goes on to
    // the ones after it.
    test::write_file(addons / "cast" / "state.json", "{\"enabled\": tru");
    test::write_file(addons / "svp" / "state.json", "{\n  \"enabled\": true\n}");
    // Enabled but not installed.
    std::filesystem::create_directories(addons / "tarvo-create");
    test::write_file(addons / "tarvo-create" / "state.json", "{\n  \"enabled\": true\n}");
  };
  AddonManagerRig rig(prepare);
  auto& manager = rig.manager();
  rig.spawn(manager.resume_enabled_addons()).get();

  std::vector<std::string> resumed;
  for (const auto& line : log.matching("[AddonManager] Resuming previously-enabled addon ")) resumed.push_back(line.message);
  EXPECT_EQ(resumed, (std::vector<std::string>{"[AddonManager] Resuming previously-enabled addon 'age-detector'",
                                                "[AddonManager] Resuming previously-enabled addon 'svp'"}));
  EXPECT_TRUE(log.contains("[AddonManager] Successfully resumed addon 'svp'"));
  EXPECT_TRUE(log.contains("[AddonManager] Addon resume complete (2 addon(s) started)"));
  EXPECT_EQ(manager.status("age-detector"), AddonStatus::of(Kind::Running));
  EXPECT_EQ(manager.status("svp"), AddonStatus::of(Kind::Running));
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Installed));
  // One after the other: the second spawn comes after the first is running.
  const auto lines = log.lines();
  // The starting values make the comparison fail if either line is missing: `first_running` then
  // stays past the end, or `second_spawn` stays at 0.
  std::size_t first_running = lines.size(), second_spawn = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message == "[AddonManager] Addon 'age-detector' is running on port 18002") first_running = i;
    if (lines[i].message.find("--port 18008") != std::string::npos) second_spawn = i;
  }
  EXPECT_LT(first_running, second_spawn);

  const auto addons = rig.data_dir() / "addons";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(addons / "age-detector" / "child.pid"); }));
  ASSERT_FALSE(test::processes_working_in(addons).empty());
  // Drops the lines of the resume, so the first message and the counts below belong to the stop of
  // all alone.
  log.clear();
  rig.spawn(manager.stop_all()).get();
  EXPECT_TRUE(test::eventually([&] { return test::processes_working_in(addons).empty(); }));
  // The sidecars' own output reaches the log from their pumps whenever they write it (a health probe given up
  // on a loaded machine leaves a traceback on a fixture's stderr): the manager's lines are what this checks.
  std::vector<std::string> messages;
  for (const auto& line : log.lines())
    if (!line.message.starts_with("[Addon:")) messages.push_back(line.message);
  // Four is the least the stop can log: the opening line, one kill for each of the two running
  // sidecars, and the closing line.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.front(), "[AddonManager] Stopping all running addons...");
  EXPECT_EQ(count_lines(log, "[AddonManager] Killing addon 'age-detector' (PID "), 1u);
  EXPECT_EQ(count_lines(log, "[AddonManager] Killing addon 'svp' (PID "), 1u);
  EXPECT_TRUE(log.contains("[AddonManager] All addons stopped"));
  // Installed add-ons that were not running become `Stopped` as well.
  for (const char* id : {"age-detector", "whisper-subtitles", "cast", "svp"})
    EXPECT_EQ(manager.status(id), AddonStatus::of(Kind::Stopped)) << id;
  EXPECT_EQ(manager.status("tarvo-create"), AddonStatus::of(Kind::NotInstalled));
  // The files still say enabled after the stop of all, so the next resume brings back the same
  // add-ons.
  EXPECT_EQ(test::read_file(addons / "age-detector" / "state.json"), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(test::read_file(addons / "svp" / "state.json"), "{\n  \"enabled\": true\n}");
  // The stop of all is final for this manager: later starts are refused, so nothing can be spawned
  // behind its back.
  EXPECT_EQ(error_of(rig.start("cast")), "Application shutdown is in progress");
}

TEST(AddonManagerSidecarPorts, TheTestServerGivesTheProgramAManagerWithTheTestsLimits) {
  test::TestServer server(test::TestServer::Options{
      .prepare = fixture("cast", {{"health_status", 503}}),
      .addon_options = [](ManagerOptions& options) { options.health_limit = 1s; }});
  auto& manager = *server.state().addon_manager;
  EXPECT_EQ(manager.data_dir(), server.data_dir());
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Installed));
  // The start runs on a context of the test's own, and `run()` returns once it has ended. The "1s"
  // in the error shows that the limit set through the server's options reached its manager.
  boost::asio::io_context runtime;
  auto start = boost::asio::co_spawn(runtime, manager.start_addon("cast"), boost::asio::use_future);
  runtime.run();
  EXPECT_EQ(error_of(start.get()), "Addon 'cast' failed to become healthy within 1s");
}

}  // namespace
}  // namespace quillmarsh::addons::manager
