// LADA verification at the add-on manager: the readiness a session starts
// from, one verification of a planted deployment whose runtime is the
// stand-in, the probe's deadline, the one-operation guard, the start-up
// verification and quitting while a probe runs.
#include "addons/manager.h"

#include "addons/install_gate.h"
#include "addons/lada.h"
#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::addons::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lada::LadaBackend;
using lada::LadaReadiness;
using lada::LadaReadinessStatus;
using test::AddonManagerRig;
using Kind = AddonStatus::Kind;

// A refused installation returns this text as a failure message. A refused verification has no
// failure to return, so there the same text is the reason of a Probing readiness.
constexpr std::string_view BUSY = "Another LADA operation is already in progress";
constexpr std::string_view SCHEDULED = "Scheduling LADA verification for this app session";

std::string error_of(const lada_install::Result<LadaReadiness>& result) {
  const auto* failure = std::get_if<lada_install::Failure>(&result);
  return failure ? failure->message : "<success>";
}

fs::path lada_dir_of(const fs::path& data) { return data / "addons" / "lada"; }

// Plants a deployment of the test release whose stand-in runtime does `fake`.
std::function<void(const fs::path&)> planted(nlohmann::json fake, std::function<void(const fs::path&)> then = {}) {
  // Both arguments are moved into the closure, so a row of a test table can keep it and the rig
  // can run it later, when the data folder exists.
  return [fake = std::move(fake), then = std::move(then)](const fs::path& data) {
    const auto dir = lada_dir_of(data);
    test::plant_lada_deployment(dir, test::test_lada_deployment(dir), fake);
    // Runs after the planting, so it can alter planted files or add settings. Calling an empty
    // std::function throws, hence the check.
    if (then) then(data);
  };
}

// Live processes (no zombies) of the process group `group`.
std::vector<pid_t> live_members_of_group(pid_t group) {
  // Walks /proc and takes each process's group from its stat file. The list is a snapshot:
  // processes may start or end during the walk, so the tests poll this function when they wait for
  // a group to disappear.
  std::vector<pid_t> found;
  // With the error code, a /proc that cannot be opened gives an empty walk and not an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; entries such as "self" or "meminfo" are passed
    // over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_proc_file("/proc/" + name + "/stat");
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // parsing starts after the last. "12 (a) b) S 1 12" gives state S, parent 1 and group 12.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, process group.
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    // A killed process that its parent has not yet collected stays listed as Z. Counting it would
    // make a dead group look alive.
    if (pgrp == group && state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Readiness compared in its HTTP form, which carries every member.
nlohmann::json form(const LadaReadiness& readiness) { return lada::readiness_to_json(readiness); }
nlohmann::json form(const std::optional<LadaReadiness>& readiness) {
  return readiness ? form(*readiness) : nlohmann::json();
}

// readiness.json of `dir` as read back; null when it is missing or invalid.
nlohmann::json stored_readiness_file(const fs::path& dir) {
  // With the error code, a missing file or folder is answered with null and not with an exception.
  std::error_code error;
  if (!fs::is_regular_file(dir / "readiness.json", error)) return nullptr;
  // The file goes through the parser and back, so it compares with a record regardless of its
  // layout. Text that does not parse comes back as an object with the single key "invalid", which
  // equals no readiness and shows the parser's message when a test fails.
  auto parsed = lada::parse_readiness(test::read_file(dir / "readiness.json"));
  if (auto* readiness = std::get_if<LadaReadiness>(&parsed)) return form(*readiness);
  return {{"invalid", std::get<std::string>(parsed)}};
}

class AddonManagerLada : public ::testing::Test {
 protected:
  // The accelerator tree is written before any rig exists, so each manager finds the same NVIDIA
  // card whatever the machine really has.
  AddonManagerLada() { test::write_nvidia_card(accelerators_.path()); }

  // A manager that trusts the test release and reads the fixture tree for
  // its accelerator.
  std::unique_ptr<AddonManagerRig> rig(std::function<void(const fs::path&)> prepare) {
    return std::make_unique<AddonManagerRig>(std::move(prepare), [this](ManagerOptions& options) {
      // The trusted release has to be the one that planted() writes its deployment from.
      options.lada_release = test::test_lada_release();
      options.accelerator_root = accelerators_.path();
    });
  }

  // The LADA record's readiness; null when there is none.
  static nlohmann::json record(AddonManager& manager) {
    // Null stands both for a missing record and for a record without a readiness.
    auto info = manager.addon_info("lada");
    if (!info) return nullptr;
    return form(info->readiness);
  }

  // The readiness of a verification that is scheduled, running or refused; these three differ only
  // in the reason.
  static nlohmann::json probing(std::string_view reason, LadaBackend configured = LadaBackend::Auto) {
    return form(lada::readiness_with_status(LadaReadinessStatus::Probing, configured, std::string(reason)));
  }

  // Waits until the stand-in has started its one run; its log line.
  static nlohmann::json wait_for_run(const fs::path& dir) {
    // Fits only a deployment that has not been run before, since it waits for a count of exactly
    // one. A timeout is recorded as a failure but does not end the test; the caller then gets null
    // and has to check before it reads a member.
    std::vector<nlohmann::json> runs;
    EXPECT_TRUE(test::eventually_is([&] { return test::fake_lada_runs(dir).size(); },
                                    [](std::size_t count) { return count == 1; }, 30s))
        << "the runtime did not start";
    runs = test::fake_lada_runs(dir);
    return runs.empty() ? nlohmann::json() : runs.front();
  }

  test::TempDir accelerators_;
};

// Builds a new manager for each state of the data folder and reads its record before any
// verification has been asked for. An installed deployment is shown as Probing, since readiness
// must be proved in each session.
TEST_F(AddonManagerLada, TheSessionStartsFromWhatTheDataFolderHolds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    Kind status;
    nlohmann::json readiness;
  };
  // The parser supplies its own message for an empty object, so the test fixes only the words that
  // the manager puts around it.
  const std::string parse_error = std::get<std::string>(lada::parse_deployment("{}"));
  const auto write_settings = [](std::string json) {
    return [json](const fs::path& data) { test::write_file(data / "settings.json", json); };
  };
  // The last row has a record that exists but cannot be read: the add-on counts as not installed,
  // yet its readiness asks for a repair and does not say that nothing is there.
  const std::vector<Case> cases = {
      {"a readable deployment waits for this session's verification", planted({{"mode", "ready"}}), Kind::Installed,
       probing(SCHEDULED)},
      {"with the configured backend", planted({{"mode", "ready"}}, write_settings(R"({"lada":{"backend":"xpu"}})")),
       Kind::Installed, probing(SCHEDULED, LadaBackend::Xpu)},
      {"no deployment", {}, Kind::NotInstalled, form(lada::not_installed_readiness(LadaBackend::Auto))},
      {"an empty record",
       [](const fs::path& data) {
         fs::create_directories(lada_dir_of(data));
         test::write_file(lada_dir_of(data) / "deployment.json", "{}");
       },
       Kind::NotInstalled,
       form(lada::readiness_with_status(LadaReadinessStatus::RepairRequired, LadaBackend::Auto,
                                        "Failed to parse LADA deployment: " + parse_error + "; repair the add-on"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = rig(c.prepare);
    auto& manager = made->manager();
    const auto dir = lada_dir_of(made->data_dir());
    EXPECT_EQ(manager.status("lada"), AddonStatus::of(c.status));
    EXPECT_EQ(manager.addon_info("lada")->installed, c.status == Kind::Installed);
    EXPECT_EQ(record(manager), c.readiness);
    // Only a verification runs the runtime; the start of a session does not.
    EXPECT_TRUE(test::fake_lada_runs(dir).empty());
    EXPECT_FALSE(fs::exists(dir / "readiness.json"));
    if (c.status == Kind::NotInstalled) {
      // Without a readable record a verification runs nothing and stores
      // what the disk says.
      EXPECT_EQ(form(made->spawn(manager.verify_lada(300s)).get()), c.readiness);
      EXPECT_EQ(record(manager), c.readiness);
      EXPECT_FALSE(fs::exists(dir / "readiness.json"));
    }
  }
}

// The successful path: the runtime answers, and the outcome must be the same in the return value,
// the record and readiness.json.
TEST_F(AddonManagerLada, AVerificationProvesTheAcceleratorAndStoresTheOutcome) {
  auto made = rig(planted({{"mode", "ready"}, {"active", "cuda"}}));
  auto& manager = made->manager();
  const auto dir = lada_dir_of(made->data_dir());
  const auto readiness = made->spawn(manager.verify_lada(300s)).get();
  EXPECT_EQ(readiness.status, LadaReadinessStatus::Ready) << lada::readiness_to_json(readiness).dump();
  EXPECT_EQ(readiness.reason, std::nullopt);
  // The configured backend stays at Auto; what the probe found goes only into the active one.
  EXPECT_EQ(readiness.configured_backend, LadaBackend::Auto);
  EXPECT_EQ(readiness.active_backend, LadaBackend::Cuda);
  // An ASSERT, because the optional is dereferenced in the next check.
  ASSERT_TRUE(readiness.probe_evidence.has_value());
  EXPECT_EQ((*readiness.probe_evidence)["backend_evidence"],
            (nlohmann::json{{"active", "cuda"}, {"tensor_operation", true}}));
  EXPECT_EQ(record(manager), form(readiness));
  EXPECT_EQ(stored_readiness_file(dir), form(readiness));
  EXPECT_EQ(test::fake_lada_runs(dir).size(), 1u);
}

TEST_F(AddonManagerLada, ARuntimeThatOutlivesItsBoundIsKilledWithItsGroup) {
  auto made = rig(planted({{"mode", "sleep"}}));
  auto& manager = made->manager();
  const auto dir = lada_dir_of(made->data_dir());
  const auto readiness = made->spawn(manager.verify_lada(2s)).get();
  const auto expected = form(lada::readiness_with_status(LadaReadinessStatus::RuntimeFailure, LadaBackend::Auto,
                                                         "LADA runtime probe timed out after 2.0 seconds"));
  EXPECT_EQ(form(readiness), expected);
  EXPECT_EQ(record(manager), expected);
  EXPECT_EQ(stored_readiness_file(dir), expected);
  // The log was written by the runtime itself before it was killed, so its process group can still
  // be read from there.
  const auto runs = test::fake_lada_runs(dir);
  ASSERT_EQ(runs.size(), 1u);
  const pid_t group = runs.front()["pgid"].get<pid_t>();
  // The runtime and the child it started, both in its group.
  EXPECT_TRUE(test::eventually_is([&] { return live_members_of_group(group); },
                                  [](const std::vector<pid_t>& left) { return left.empty(); }));
}

TEST_F(AddonManagerLada, OneOperationAtATimeAndTheOthersAreAnsweredAtOnce) {
  test::TempDir gates;
  // The gate is a file: while it is missing the runtime holds, and creating it lets the runtime
  // finish. This allows the test to keep a probe running for as long as it needs.
  const auto gate = gates.path() / "open";
  auto made = rig(planted({{"mode", "hold"}, {"gate", gate.string()}, {"active", "cuda"}}));
  auto& manager = made->manager();
  const auto dir = lada_dir_of(made->data_dir());
  auto first = made->spawn(manager.verify_lada(300s));
  // Without this wait the second verification could take the guard first, and the checks on the
  // record could come before the probing has been stored.
  wait_for_run(dir);
  EXPECT_EQ(record(manager), probing(lada::PROBING_REASON));
  EXPECT_EQ(stored_readiness_file(dir), probing(lada::PROBING_REASON));

  // The busy reason goes to the refused caller only; the record and the file keep the reason of
  // the running probe.
  EXPECT_EQ(form(made->spawn(manager.verify_lada(300s)).get()), probing(BUSY));
  EXPECT_EQ(error_of(made->spawn(manager.install_lada(true)).get()), std::string(BUSY));
  // The refusals change nothing: the record shows the running verification.
  EXPECT_EQ(record(manager), probing(lada::PROBING_REASON));
  EXPECT_EQ(stored_readiness_file(dir), probing(lada::PROBING_REASON));
  EXPECT_EQ(test::fake_lada_runs(dir).size(), 1u);

  // Creating the gate file releases the held runtime.
  test::write_file(gate, "");
  const auto readiness = first.get();
  EXPECT_EQ(readiness.status, LadaReadinessStatus::Ready) << lada::readiness_to_json(readiness).dump();
  EXPECT_EQ(record(manager), form(readiness));
  // The guard is free again.
  EXPECT_EQ(made->spawn(manager.verify_lada(300s)).get().status, LadaReadinessStatus::Ready);
  // The gate file is still there, so the second verification does not hold. The log keeps earlier
  // runs, hence two.
  EXPECT_EQ(test::fake_lada_runs(dir).size(), 2u);
}

// The gate is never created and the bound is 300 s, so the probe can end early only because of the
// stop.
TEST_F(AddonManagerLada, QuittingAbandonsARunningProbeAtOnce) {
  test::TempDir gates;
  auto made = rig(planted({{"mode", "hold"}, {"gate", (gates.path() / "never").string()}, {"active", "cuda"}}));
  auto& manager = made->manager();
  const auto dir = lada_dir_of(made->data_dir());
  auto verification = made->spawn(manager.verify_lada(300s));
  const auto run = wait_for_run(dir);
  // The result is constant, and reading a member of a constant null is undefined, so the test ends
  // here if the runtime never started.
  ASSERT_TRUE(run.is_object());
  const pid_t group = run["pgid"].get<pid_t>();
  // Shows that the group was alive before the stop; otherwise finding it empty afterwards would
  // prove nothing.
  ASSERT_FALSE(live_members_of_group(group).empty());

  const auto began = std::chrono::steady_clock::now();
  made->spawn(manager.stop_all()).get();
  const auto took = std::chrono::steady_clock::now() - began;
  // The probe looks at the shutdown flag twice a second; the bound is 300 s.
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The caller learns of the shutdown as a runtime failure, but that outcome reaches neither the
  // file nor the record, as the next checks show.
  EXPECT_EQ(form(verification.get()), form(lada::readiness_with_status(LadaReadinessStatus::RuntimeFailure,
                                                                       LadaBackend::Auto, std::string(SHUTDOWN_TEXT))));
  EXPECT_TRUE(test::eventually_is([&] { return live_members_of_group(group); },
                                  [](const std::vector<pid_t>& left) { return left.empty(); }));
  // Nothing more was written: the next start sees an interrupted operation.
  EXPECT_EQ(stored_readiness_file(dir), probing(lada::PROBING_REASON));
  EXPECT_EQ(record(manager), probing(lada::PROBING_REASON));
  // Once the stop has begun, a verification is refused and runs nothing.
  EXPECT_EQ(form(made->spawn(manager.verify_lada(300s)).get()), probing(BUSY));
  EXPECT_EQ(record(manager), probing(lada::PROBING_REASON));
  // Still one run: the verification refused after the stop did not start the runtime.
  EXPECT_EQ(test::fake_lada_runs(dir).size(), 1u);
}

// Drives the verification through resume_enabled_addons, with no direct call of verify_lada. Both
// the outcome of the probe and a deployment that cannot be run must reach the record, the file and
// the log.
TEST_F(AddonManagerLada, TheStartOfTheSessionVerifiesAnInstalledDeployment) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    LadaReadinessStatus status;
    const char* variant;
    std::size_t runs;
  };
  // Sets mode 0644, which takes every execute bit from the runtime's executable and leaves the
  // rest of the deployment as planted.
  const auto not_runnable = [](const fs::path& data) {
    fs::permissions(lada_dir_of(data) / "runtime" / "bin" / "quillmarsh-lada-sidecar",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  };
  // The second row expects no run at all: the missing execute permission is found before the
  // runtime would be started, and it calls for a repair and not for a runtime failure.
  const std::vector<Case> cases = {
      {"ready", planted({{"mode", "ready"}, {"active", "cuda"}}), LadaReadinessStatus::Ready, "Ready", 1},
      {"an executable of mode 0644", planted({{"mode", "ready"}}, not_runnable), LadaReadinessStatus::RepairRequired,
       "RepairRequired", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the manager and anew for each row, so it catches the whole session start and
    // the count of one line below covers this row alone.
    test::LogCapture log;
    auto made = rig(c.prepare);
    auto& manager = made->manager();
    // The log and the record are read directly after this, so the resumption must not complete
    // before the verification has ended.
    made->spawn(manager.resume_enabled_addons()).get();
    const auto lines = log.matching("[AddonManager] LADA startup verification finished with ");
    // An ASSERT, because front() is read next; a second line would mean that the session start
    // verified twice.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().message, std::string("[AddonManager] LADA startup verification finished with ") + c.variant);
    EXPECT_EQ(lines.front().level, spdlog::level::info);
    EXPECT_EQ(lines.front().target, "quillmarsh_lib::addons::manager");
    const auto readiness = record(manager);
    EXPECT_EQ(readiness["status"], std::string(lada::readiness_status_text(c.status)));
    // The file is compared with the record, so the start-up verification has to store its outcome
    // just as a requested one does.
    EXPECT_EQ(stored_readiness_file(lada_dir_of(made->data_dir())), readiness);
    EXPECT_EQ(test::fake_lada_runs(lada_dir_of(made->data_dir())).size(), c.runs);
  }
}

// The empty function leaves the data folder without a deployment.
TEST_F(AddonManagerLada, WithoutADeploymentTheStartOfTheSessionVerifiesNothing) {
  test::LogCapture log;
  auto made = rig({});
  made->spawn(made->manager().resume_enabled_addons()).get();
  // Shows that the resumption ran to its end, so the missing verification line below is not merely
  // the result of stopping early.
  EXPECT_TRUE(log.contains("[AddonManager] Addon resume complete"));
  EXPECT_FALSE(log.contains("LADA startup verification"));
  EXPECT_EQ(record(made->manager()), form(lada::not_installed_readiness(LadaBackend::Auto)));
}

}  // namespace
}  // namespace quillmarsh::addons::manager
