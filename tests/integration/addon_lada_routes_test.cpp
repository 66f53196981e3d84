// LADA's Verify through the routes: POST /api/addons/lada/probe against a
// planted deployment of the test release whose runtime is the stand-in, on
// a fixture machine with an NVIDIA card; what the answer, the add-on's
// record, readiness.json and the runtime's own run log then show.
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/lada.h"
#include "addons/manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
const std::string PROBE = "/api/addons/lada/probe";

// Keeps the machine tree, the server and the deployment's path for one test. The tree exists from
// construction on, before any server reads it.
class AddonLadaRoutes : public ::testing::Test {
 protected:
  AddonLadaRoutes() { reset_machine(); }

  // The fixture machine: an NVIDIA card with driver 570.86.15 and its
  // control node.
  void reset_machine() {
    // The tree is emptied and rebuilt at the same path, so a running server that was given this
    // root sees the new machine without a restart.
    fs::remove_all(accelerators_.path());
    fs::create_directories(accelerators_.path());
    test::write_nvidia_card(accelerators_.path());
  }

  // The real program state and router, trusting the test release, with a
  // deployment planted whose runtime does `fake`.
  void serve(json fake, std::optional<std::string> settings = std::nullopt) {
    // The fake is moved into the prepare callback, which plants the deployment from the data path
    // it is handed, since server_ is not yet assigned at that time.
    test::TestServer::Options options;
    options.settings_json = std::move(settings);
    options.prepare = [fake = std::move(fake)](const fs::path& data) {
      const auto dir = data / "addons" / "lada";
      test::plant_lada_deployment(dir, test::test_lada_deployment(dir), fake);
    };
    // The root is copied into the callback, so it does not depend on the fixture's member.
    options.addon_options = [root = accelerators_.path()](addons::manager::ManagerOptions& manager) {
      manager.lada_release = test::test_lada_release();
      manager.accelerator_root = root;
    };
    server_ = std::make_unique<test::TestServer>(std::move(options));
    // Known only now, because the data directory belongs to the server just made.
    lada_dir_ = server_->data_dir() / "addons" / "lada";
  }

  // Returns the whole answer, in which the add-on's record sits under "addon" beside a top-level
  // "status".
  json record() { return server_->request("GET", "/api/addons/lada").json(); }
  json stored_file() { return json::parse(test::read_file(lada_dir_ / "readiness.json")); }

  // Declared before server_, so the directory is removed only after the server using it is gone.
  test::TempDir accelerators_;
  std::unique_ptr<test::TestServer> server_;
  fs::path lada_dir_;
};

TEST_F(AddonLadaRoutes, VerifyProvesTheAcceleratorOnTheReadyPath) {
  serve({{"mode", "ready"}, {"active", "cuda"}});
  const auto before = record();
  EXPECT_EQ(before["addon"]["installed"], true);
  // A planted deployment counts as installed at once, but its readiness is still waiting for a
  // verification in this session.
  EXPECT_EQ(before["addon"]["readiness"]["reason"], "Scheduling LADA verification for this app session");

  const auto answer = server_->request("POST", PROBE);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  // The answer carries the readiness and nothing else.
  ASSERT_EQ(body.size(), 1u) << body.dump();
  const json readiness = body["readiness"];
  EXPECT_EQ(readiness["status"], "ready") << readiness.dump();
  EXPECT_EQ(readiness["active_backend"], "cuda");
  EXPECT_EQ(readiness["configured_backend"], "auto");
  EXPECT_EQ(readiness["reason"], nullptr);
  const json& evidence = readiness["probe_evidence"];
  ASSERT_TRUE(evidence.is_object()) << readiness.dump();
  std::vector<std::string> keys;
  // A json object iterates its keys in ascending order, so this compares the set of evidence keys,
  // not the order in which they were sent. The order in the file is checked further down.
  for (const auto& [key, value] : evidence.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_backend", "addon_version", "backend_error", "backend_evidence",
                                            "issues", "model_error", "model_evidence", "model_revision",
                                            "model_revision_compatible", "protocol_version", "ready", "reason",
                                            "requested_backend", "revision_compatible", "upstream_revision",
                                            "weights_ready"}));
  EXPECT_EQ(evidence["backend_evidence"], (json{{"active", "cuda"}, {"tensor_operation", true}}));
  EXPECT_EQ(evidence["requested_backend"], "auto");
  EXPECT_EQ(evidence["upstream_revision"], test::test_lada_release().upstream_revision);
  EXPECT_EQ(evidence["model_revision"], test::test_lada_release().model_revision);

  // The same record on disk, members in the record's order, evidence keys
  // ascending, two-space indentation, no final newline.
  nlohmann::ordered_json file;
  for (const char* member : {"status", "reason", "configured_backend", "active_backend", "probe_evidence"})
    file[member] = readiness[member];
  EXPECT_EQ(test::read_file(lada_dir_ / "readiness.json"), file.dump(2));

  const auto runs = test::fake_lada_runs(lada_dir_);
  ASSERT_EQ(runs.size(), 1u);
  const json& run = runs.front();
  // The backend argument is "auto" because no settings were given.
  EXPECT_EQ(run["argv"], (json{"probe", "--config", (lada_dir_ / "probe.json").string(), "--backend", "auto"}));
  // Compared in canonical form, since a process reports its working directory with symbolic links
  // resolved and the temporary path may contain some.
  EXPECT_EQ(run["cwd"], fs::canonical(lada_dir_).string());
  EXPECT_EQ(run["env"], (json{{"OMP_NUM_THREADS", "1"},
                              {"MKL_NUM_THREADS", "1"},
                              {"OPENBLAS_NUM_THREADS", "1"},
                              {"NUMEXPR_NUM_THREADS", "1"}}));
  // Equal ids mean the runtime leads its own process group, so a signal to that group reaches it
  // and the children that stayed in the group, but not the server.
  EXPECT_EQ(run["pgid"], run["pid"]);

  const auto shown = record();
  EXPECT_EQ(shown["addon"]["installed"], true);
  EXPECT_EQ(shown["addon"]["readiness"], readiness);
  EXPECT_EQ(shown["status"], "installed");
  const json list = server_->request("GET", "/api/addons").json();
  // Stays null if the list has no "lada" entry, and the checks below then fail instead of reading
  // a missing element.
  json listed;
  for (const auto& addon : list["addons"])
    if (addon["id"] == "lada") listed = addon;
  EXPECT_EQ(listed["installed"], true) << listed.dump();
  EXPECT_EQ(listed["readiness"], readiness);
}

TEST_F(AddonLadaRoutes, TheRuntimesAnswersAreJudgedAndStored) {
  serve({{"mode", "ready"}, {"active", "cuda"}});
  struct Judgment {
    const char* name;
    json fake;
    const char* reason;
    // Set where the message ends in the JSON parser's own wording, which is not pinned; the test
    // then asks only for the prefix and some text after it.
    bool reason_is_prefix;
  };
  // Each case breaks one condition for being ready: the exit status contradicts the report, the
  // output cannot be parsed, or the active backend is spelled "CUDA", which shows that the
  // comparison is case-sensitive.
  const std::vector<Judgment> judgments = {
      {"a ready report and exit status 3",
       {{"mode", "ready"}, {"active", "cuda"}, {"exit", 3}},
       "LADA runtime probe reported ready but exited with status 3",
       false},
      {"output that is no JSON and exit status 2",
       {{"mode", "raw"}, {"stdout", "not json"}, {"stderr", ""}, {"exit", 2}},
       "LADA runtime probe failed with exit code 2: invalid probe response: ",
       true},
      {"the active accelerator named in capitals",
       {{"mode", "ready"},
        {"active", "cuda"},
        {"overrides", {{"backend_evidence", {{"active", "CUDA"}, {"tensor_operation", true}}}}}},
       "The LADA runtime probe did not prove an active accelerator",
       false},
  };
  for (const auto& j : judgments) {
    SCOPED_TRACE(j.name);
    test::set_fake_lada_mode(lada_dir_, j.fake);
    const auto answer = server_->request("POST", PROBE);
    // A failed verification is still a successful request: the status is 200 and the verdict is
    // found in the readiness.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json readiness = answer.json()["readiness"];
    EXPECT_EQ(readiness["status"], "runtime_failure") << readiness.dump();
    ASSERT_TRUE(readiness["reason"].is_string()) << readiness.dump();
    const auto reason = readiness["reason"].get<std::string>();
    if (j.reason_is_prefix) {
      EXPECT_TRUE(reason.starts_with(j.reason) && reason.size() > std::string(j.reason).size()) << reason;
    } else {
      EXPECT_EQ(reason, j.reason);
    }
    // A rejected report leaves no trace of its claims: both the backend and the evidence are null,
    // even where the runtime said it was ready.
    EXPECT_EQ(readiness["active_backend"], nullptr);
    EXPECT_EQ(readiness["probe_evidence"], nullptr);
    EXPECT_EQ(stored_file(), readiness);
    EXPECT_EQ(record()["addon"]["readiness"], readiness);
  }
  // One run for each case shows that a bad verdict is not retried and that reading the record
  // starts no run.
  EXPECT_EQ(test::fake_lada_runs(lada_dir_).size(), judgments.size());
}

TEST_F(AddonLadaRoutes, ARuntimeWithoutItsAcceleratorIsDiagnosedOnTheMachine) {
  // The runtime gives the same report every time, not ready with accelerator_unavailable, so
  // differences between the diagnoses come from the machine tree alone. The settings choose
  // "cuda", which must come back as configured_backend.
  serve({{"mode", "ready"},
         {"active", "cuda"},
         {"overrides", {{"ready", false}, {"issues", {"accelerator_unavailable"}}}}},
        R"({"lada":{"backend":"cuda"}})");
  struct Diagnosis {
    const char* name;
    std::function<void(const fs::path& root)> machine;
    const char* status;
    const char* reason;
  };
  // The driver is judged by its leading number: 535.183.01 gives 535, below 570, and is named as
  // too old. The usual card has 570.86.15, which is new enough, so the last case must blame the
  // runtime's use of the driver. Without the DRM directory no card is found, and the status
  // changes as well.
  const std::vector<Diagnosis> diagnoses = {
      {"a driver older than the bundle needs",
       [](const fs::path& root) { test::write_nvidia_card(root, "card0", "535.183.01"); }, "incompatible_driver",
       "NVIDIA driver 535.183.01 is installed, but this cu128 bundle requires driver 570 or newer"},
      {"no DRM class directory", [](const fs::path& root) { fs::remove_all(root / "sys" / "class" / "drm"); },
       "accelerator_unavailable", "No supported NVIDIA CUDA or Intel XPU accelerator was detected"},
      {"a usable card the runtime could not use", [](const fs::path&) {}, "incompatible_driver",
       "The selected accelerator is present, but the installed runtime could not use its driver"},
  };
  for (const auto& d : diagnoses) {
    SCOPED_TRACE(d.name);
    // Undoes the previous case, which may have altered the driver or removed the DRM directory.
    // The last case relies on it, as its own step does nothing.
    reset_machine();
    d.machine(accelerators_.path());
    const auto answer = server_->request("POST", PROBE);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json readiness = answer.json()["readiness"];
    EXPECT_EQ(readiness, (json{{"active_backend", nullptr},
                               {"configured_backend", "cuda"},
                               {"probe_evidence", nullptr},
                               {"reason", d.reason},
                               {"status", d.status}}));
    EXPECT_EQ(stored_file(), readiness);
  }
  // The runtime echoed the configured backend each time.
  for (const auto& run : test::fake_lada_runs(lada_dir_)) EXPECT_EQ(run["argv"].back(), "cuda");
}

TEST_F(AddonLadaRoutes, OneLadaOperationAtATime) {
  test::TempDir gates;
  const auto gate = gates.path() / "open";
  serve({{"mode", "hold"}, {"gate", gate.string()}, {"active", "cuda"}});
  // The record expected for as long as the first probe runs. It is compared as a whole, so any
  // change made by a refused request would show.
  const auto verifying = json{{"active_backend", nullptr},
                              {"configured_backend", "auto"},
                              {"probe_evidence", nullptr},
                              {"reason", "Verifying the selected accelerator with the LADA models"},
                              {"status", "probing"}};
  const auto port = server_->port();
  // The thread gets a copy of the port and makes its request without touching the fixture, while
  // the test goes on using server_.
  auto first = std::async(std::launch::async, [port] { return test::http_request(port, "POST", PROBE); });
  ASSERT_TRUE(test::eventually_is([&] { return record()["addon"]["readiness"]; },
                                  [&](const json& shown) { return shown == verifying; }, 30s));
  // The record may show "probing" before the runtime has written its log, so the run is awaited
  // separately. Otherwise the count of one further down could be read too early.
  ASSERT_TRUE(test::eventually([&] { return test::fake_lada_runs(lada_dir_).size() == 1; }, 30s));

  const auto busy = server_->request("POST", PROBE);
  // A second Verify is answered with 200 and a readiness giving the reason, while an install
  // refused for the same reason gets 500 and a detail message.
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.json(), json::parse(R"({"readiness":{"active_backend":null,"configured_backend":"auto",
      "probe_evidence":null,"reason":"Another LADA operation is already in progress","status":"probing"}})"));
  // The "already in progress" text belongs to that one answer and must not overwrite what the
  // running probe has stored.
  EXPECT_EQ(record()["addon"]["readiness"], verifying);
  const auto install = server_->request("POST", "/api/addons/lada/install", JSON_BODY, R"({"accepted_license":true})");
  EXPECT_EQ(install.status, 500);
  EXPECT_EQ(install.json(),
            (json{{"detail", "Failed to install addon 'lada': Another LADA operation is already in progress"}}));
  // Neither refusal changed the record, the file or started a run.
  EXPECT_EQ(record()["addon"]["readiness"], verifying);
  EXPECT_EQ(stored_file(), verifying);
  EXPECT_EQ(test::fake_lada_runs(lada_dir_).size(), 1u);

  // Creating the file opens the gate; the held runtime then reports and the first request can
  // finish.
  test::write_file(gate, "");
  const auto answer = first.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["readiness"]["status"], "ready") << answer.body;
  // The final verdict replaces the probing record, so the refused requests in between have not
  // disturbed the operation.
  EXPECT_EQ(record()["addon"]["readiness"], answer.json()["readiness"]);
}

TEST_F(AddonLadaRoutes, OnlyLadaHasARuntimeProbe) {
  serve({{"mode", "ready"}, {"active", "cuda"}});
  // Another add-on's id is refused with 400 before any runtime starts, which the empty log of the
  // planted deployment confirms.
  const auto answer = server_->request("POST", "/api/addons/svp/probe");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), (json{{"detail", "Addon 'svp' does not expose a managed runtime probe"}}));
  EXPECT_TRUE(test::fake_lada_runs(lada_dir_).empty());
}

}  // namespace
}  // namespace quillmarsh
