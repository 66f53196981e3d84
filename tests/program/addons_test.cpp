// Sidecars of the real program: a killed program takes its sidecar along,
// and the next start brings back what the user left running; the orderly
// stop ends it again without forgetting that. And LADA at the start of a
// session: the repair of an interrupted switch, the verification of
// deployments this build refuses to run, and its refusal to install any.
#include "program/page_control.h"
#include "program/program_run.h"
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const std::string ENABLED = "{\n  \"enabled\": true\n}";

}  // namespace

TEST(ProgramSidecarPorts, AKilledProgramEndsItsSidecarAndTheNextStartResumesIt) {
  ProgramHome home;
  const auto addon = make_fixture_addon(home.data_dir(), "cast");
  {
    std::ofstream state(addon / "state.json", std::ios::binary);
    state << ENABLED;
  }
  const auto venv = (addon / "venv").string();

  {
    ProgramRun program(home);
    ASSERT_TRUE(program.wait_output("[AddonManager] Addon resume complete (1 addon(s) started)"));
    EXPECT_TRUE(program.wait_output("[AddonManager] Resuming previously-enabled addon 'cast'"));
    const auto sidecars = processes_mentioning(venv);
    ASSERT_EQ(sidecars.size(), 1u) << program.output();
    ::kill(program.pid(), SIGKILL);
    EXPECT_EQ(program.wait_exit(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return processes_mentioning(venv).empty(); }, 15s))
        << "the sidecar outlived the killed program";
  }
  EXPECT_EQ(read_file(addon / "state.json"), ENABLED);

  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  ASSERT_TRUE(program.wait_output("[AddonManager] Addon resume complete (1 addon(s) started)"));
  EXPECT_TRUE(program.wait_output("[AddonManager] Successfully resumed addon 'cast'"));
  ASSERT_EQ(processes_mentioning(venv).size(), 1u) << program.output();

  // The window's Settings › Add-ons shows it running, and its health through the add-on proxy.
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  for (const char* link : {"a[href=\"/settings\"]", "a[href=\"/settings/addons\"]"})
    ASSERT_TRUE(eventually([&] { return page.run({{"kind", "click"}, {"selector", link}}).value("value", Json()) == true; },
                           60s))
        << "no link " << link;
  const std::string card = "[data-addon-id=\"cast\"] ";
  EXPECT_TRUE(eventually([&] { return page.text(card + "[data-testid=\"addon-badge\"]") == Json("Running"); }, 60s))
      << page.text(card + "[data-testid=\"addon-badge\"]").dump();
  ASSERT_TRUE(page.run({{"kind", "click"}, {"selector", card + "[data-testid=\"addon-health\"] summary"}})
                  .value("value", Json()) == true);
  EXPECT_TRUE(eventually(
      [&] {
        const auto answer = page.text(card + "[data-testid=\"addon-health-answer\"]");
        return answer.is_string() && answer.get<std::string>().find("\"status\": \"ok\"") != std::string::npos;
      },
      60s))
      << page.text(card + "[data-testid=\"addon-health-answer\"]").dump();

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  const auto output = program.output();
  EXPECT_NE(output.find("[AddonManager] Stopping all running addons..."), std::string::npos) << output;
  EXPECT_NE(output.find("[AddonManager] Killing addon 'cast' (PID "), std::string::npos) << output;
  EXPECT_NE(output.find("[AddonManager] All addons stopped"), std::string::npos) << output;
  EXPECT_TRUE(processes_mentioning(venv).empty());
  // Quitting is not the user stopping it: it starts again next time.
  EXPECT_EQ(read_file(addon / "state.json"), ENABLED);
}

// This build pins no LADA release, so it runs no deployment's runtime: each
// planted one is refused before its revisions would be compared, by the
// same checks a pinned build makes.
TEST(ProgramLada, TheStartOfASessionVerifiesThePlantedDeploymentWithoutRunningIt) {
  namespace fs = std::filesystem;
  namespace lada = quillmarsh::addons::lada;
  struct Case {
    const char* name;
    std::function<void(lada::LadaDeployment&)> record;
    bool runnable;
    const char* variant;
    const char* readiness;
  };
  const std::vector<Case> cases = {
      {"a newer add-on version", [](lada::LadaDeployment& deployment) { deployment.addon_version = "0.1.1"; }, true,
       "UpdateAvailable",
       R"({"active_backend":null,"configured_backend":"auto","probe_evidence":null,)"
       R"("reason":"LADA add-on 0.1.1 is installed; 0.1.0 is required","status":"update_available"})"},
      {"an executable of mode 0644", [](lada::LadaDeployment&) {}, false, "RepairRequired",
       R"({"active_backend":null,"configured_backend":"auto","probe_evidence":null,)"
       R"("reason":"The LADA executable cannot be run; repair the add-on","status":"repair_required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome home;
    const fs::path dir = home.data_dir() / "addons" / "lada";
    auto deployment = test_lada_deployment(dir);
    c.record(deployment);
    plant_lada_deployment(dir, deployment);
    if (!c.runnable)
      fs::permissions(deployment.executable,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ProgramRun program(home);
    ASSERT_TRUE(program.wait_output(std::string("[AddonManager] LADA startup verification finished with ") + c.variant,
                                    120s));
    ProgramApi api(program.port());
    const auto shown = api.call("GET", "/api/addons/lada");
    const auto readiness = Json::parse(c.readiness);
    EXPECT_EQ(shown["addon"]["installed"], true) << shown.dump();
    EXPECT_EQ(shown["status"], "installed") << shown.dump();
    EXPECT_EQ(shown["addon"]["readiness"], readiness) << shown.dump();
    EXPECT_EQ(Json::parse(read_file(dir / "readiness.json")), readiness);
    EXPECT_FALSE(fs::exists(fake_lada_runs_path(dir))) << "the runtime ran";

    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
  }
}

namespace {

namespace fs = std::filesystem;

// Every entry below `dir`: relative path → bytes ("<dir>" for a folder).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    entries[fs::relative(entry.path(), dir).string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  return entries;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The default build pins no release: installing and repairing LADA are
// refused before anything is read or fetched, and the deployment already
// there stays as it was, files and record.
TEST(ProgramLada, ABuildWithoutAReleaseRefusesToInstallAndKeepsTheInstalledDeployment) {
  ProgramHome home;
  const fs::path dir = home.data_dir() / "addons" / "lada";
  plant_lada_deployment(dir, test_lada_deployment(dir));
  ProgramRun program(home);
  ASSERT_TRUE(program.wait_output("[AddonManager] LADA startup verification finished with ", 120s));
  ProgramApi api(program.port());
  const auto files = files_below(dir);
  const auto before = api.call("GET", "/api/addons/lada");
  EXPECT_EQ(before["addon"]["installed"], true) << before.dump();
  EXPECT_FALSE(before["addon"].contains("source_url")) << before.dump();

  const std::string refusal = "This build carries no trusted LADA release; LADA cannot be installed";
  const Json accepted = {{"accepted_license", true}};
  EXPECT_EQ(api.call("POST", "/api/addons/lada/install", accepted),
            (Json{{"detail", "Failed to install addon 'lada': " + refusal}}));
  EXPECT_EQ(api.call("POST", "/api/addons/lada/update", accepted),
            (Json{{"detail", "Failed to repair addon 'lada': " + refusal}}));
  const auto after = api.call("GET", "/api/addons/lada");
  EXPECT_EQ(after["addon"]["status"], before["addon"]["status"]);
  EXPECT_EQ(after["addon"]["readiness"], before["addon"]["readiness"]);
  EXPECT_EQ(files_below(dir), files);
  EXPECT_EQ(names_in(home.data_dir() / "addons"), std::vector<std::string>{"lada"});

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// What a crash during a switch left behind is put in order before the
// session starts: one rollback folder becomes the live deployment again;
// two are refused with an error line, kept, and the start goes on.
TEST(ProgramLada, TheStartRepairsAnInterruptedSwitch) {
  const std::string backup_a = ".lada-backup-0a0a0a0a-0000-4000-8000-000000000001";
  const std::string backup_b = ".lada-backup-0b0b0b0b-0000-4000-8000-000000000002";
  const std::string staging = ".lada-staging-0a0a0a0a-0000-4000-8000-000000000001";
  const std::string refused =
      "[AddonManager] Failed to recover interrupted LADA activation: Multiple LADA rollback deployments exist; "
      "refusing to discard them";
  {
    SCOPED_TRACE("one rollback folder");
    ProgramHome home;
    const fs::path addons = home.data_dir() / "addons";
    // The previous deployment was moved aside; the new one never arrived.
    const fs::path previous = addons / backup_a;
    auto deployment = test_lada_deployment(addons / "lada");
    plant_lada_deployment(previous, deployment);
    fs::create_directories(addons / staging / "runtime");
    const std::string record = read_file(previous / "deployment.json");

    ProgramRun program(home);
    ASSERT_TRUE(program.wait_output("[AddonManager] LADA startup verification finished with ", 120s));
    EXPECT_EQ(program.count_output("Failed to recover interrupted LADA activation"), 0u) << program.output();
    EXPECT_EQ(names_in(addons), std::vector<std::string>{"lada"});
    EXPECT_EQ(read_file(addons / "lada" / "deployment.json"), record);
    ProgramApi api(program.port());
    EXPECT_EQ(api.call("GET", "/api/addons/lada")["addon"]["installed"], true);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
  }
  {
    SCOPED_TRACE("two rollback folders");
    ProgramHome home;
    const fs::path addons = home.data_dir() / "addons";
    for (const auto& name : {backup_a, backup_b}) {
      auto deployment = test_lada_deployment(addons / "lada");
      plant_lada_deployment(addons / name, deployment);
    }
    fs::create_directories(addons / staging / "runtime");
    const auto names = names_in(addons);

    ProgramRun program(home);
    ASSERT_TRUE(program.wait_output(refused, 120s)) << program.output();
    ProgramApi api(program.port());
    const auto shown = api.call("GET", "/api/addons/lada");
    EXPECT_EQ(shown["addon"]["installed"], false) << shown.dump();
    EXPECT_EQ(names_in(addons), names);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
    EXPECT_EQ(program.count_output(refused), 1u);
  }
}
