// LADA's install, update and cancel through the routes, against the fixture
// release on the loopback HTTPS server (the test certificate trusted
// through SSL_CERT_FILE) on a machine with an NVIDIA card at 570.86.15:
// what the answers say, what the deployment then holds, what GET shows
// while an installation downloads and probes, and that a failed attempt
// over an installed deployment leaves every file and the record as before.
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/lada_install_scene.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

#include "addons/lada.h"
#include "addons/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// These tests drive installs, updates and cancels as HTTP requests and then check the answer, the
// record from GET and the files under the data directory. The fixture joins a scene, which
// supplies releases, packages and fault injection, to a real server whose manager is configured
// from that scene. A test calls serve() before anything else, since the request and path helpers
// go through server_. Tests that watch an unfinished installation post from a second thread and
// poll the record until the wanted progress shows. Tests over an installed deployment take
// before(), make the attempt fail, and hand the result to expect_unchanged().
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
const std::string ACCEPTED = R"({"accepted_license":true})";
// These keys name packages in the release, in the deployment's artifact_sha256 and in the progress
// record, and they also open the transfer error messages, so the spelling has to match everywhere.
const std::string COMMON = "linux_x86_64_common";
const std::string CUDA = "linux_x86_64_cuda";
const std::string MODELS = "model_bundle";

// Builds the entire error body of a failed install. Tests compare it with the whole answer, so an
// additional member or a changed prefix fails them. A failed update has a different prefix and is
// checked separately.
json failure(const std::string& message) { return {{"detail", "Failed to install addon 'lada': " + message}}; }

// Owns the scene and the server for one test. The scene outlives the server, and each test starts
// without a server so that it can choose the release and the prepared data first.
class LadaInstallRoutes : public ::testing::Test {
 protected:
  // The real program state and router; the manager trusts `release` (the
  // scene's by default).
  void serve(const test::LadaFixtureRelease* release = nullptr, std::function<void(const fs::path&)> prepare = {}) {
    // A former server is destroyed before the next one is built, so two never run side by side on
    // this fixture.
    server_.reset();
    test::TestServer::Options options;
    options.prepare = std::move(prepare);
    // The release is captured as a pointer, so a caller's release must still exist when this
    // callback runs. Null selects the scene's own release.
    options.addon_options = [this, release](addons::manager::ManagerOptions& manager) {
      scene_.configure(manager, release ? *release : scene_.release());
      // The 60 s lies between the 30 s that wait_for_progress() polls and the 90 s that
      // answer_of() waits by default.
      manager.lada_install_probe_bound = 60s;
    };
    server_ = std::make_unique<test::TestServer>(std::move(options));
  }

  // A deployment of `release` installed into `data` by a manager of its
  // own, before the server's state is made there.
  std::function<void(const fs::path&)> installed_from(const test::LadaFixtureRelease& release) {
    // Both the fixture and the release are captured by reference, so the release given to
    // installed_from() must outlive the call made during server construction.
    return [this, &release](const fs::path& data) {
      boost::asio::io_context io;
      // The guard keeps io.run() from returning before the coroutine is spawned, when the context
      // still has no work.
      auto work = boost::asio::make_work_guard(io);
      // The coroutine needs a thread of its own because this one blocks in get() below; with no
      // runner nothing would ever complete the future.
      std::thread runner([&io] { io.run(); });
      // Starts as a Failure, so only a finished installation can satisfy the assertion at the end.
      addons::lada_install::Result<addons::lada::LadaReadiness> result = addons::lada_install::Failure{};
      {
        // The inner block drops this reference to the manager while the context is still running.
        // Only then is the guard released and the thread joined.
        addons::manager::ManagerOptions options{.data_dir = data};
        scene_.configure(options, release);
        auto manager = std::make_shared<addons::manager::AddonManager>(std::move(options));
        result = boost::asio::co_spawn(io, manager->install_lada(true), boost::asio::use_future).get();
      }
      work.reset();
      runner.join();
      // The runner is joined before this assertion because a failing ASSERT returns from the
      // lambda at once, and destroying a joinable thread would terminate the program.
      ASSERT_TRUE(std::holds_alternative<addons::lada::LadaReadiness>(result))
          << std::get<addons::lada_install::Failure>(result).message;
    };
  }

  test::HttpResponse post(const std::string& path) { return server_->request("POST", path, JSON_BODY, ACCEPTED); }
  // Sends the request from another thread so that the test can poll or cancel meanwhile. A future
  // from std::async waits in its destructor, so the request is over before the fixture that the
  // lambda points to is torn down.
  std::future<test::HttpResponse> post_later(const std::string& path) {
    return std::async(std::launch::async, [this, path] { return post(path); });
  }
  // Each call is a fresh GET, so two calls may see different moments of a running installation.
  // Keep the result when several members must belong together.
  json record() { return server_->request("GET", "/api/addons/lada").json()["addon"]; }
  fs::path data() const { return server_->data_dir(); }
  fs::path live() const { return server_->data_dir() / "addons" / "lada"; }

  // Waits until the record's installation progress satisfies `accept`; the
  // record then.
  json wait_for_progress(std::function<bool(const json&)> accept) {
    // A timeout is recorded by EXPECT and does not stop the test, so the caller carries on with
    // whatever was stored here.
    json seen;
    // The contains() test must come first: the record has no installation_progress outside an
    // installation, and reading an absent key of a const json object is undefined.
    EXPECT_TRUE(test::eventually_is(
        [this] { return record(); },
        [&](const json& shown) { return shown.contains("installation_progress") && accept(shown["installation_progress"]); },
        30s, &seen));
    return seen;
  }

  // Gives up after `within` and returns a default-made response instead of blocking in get(). The
  // future is taken by reference and consumed only when it is ready, because get() may be called
  // once.
  static test::HttpResponse answer_of(std::future<test::HttpResponse>& pending, std::chrono::milliseconds within = 90s) {
    if (pending.wait_for(within) != std::future_status::ready) return {};
    return pending.get();
  }

  // The state a failed attempt must leave unchanged.
  struct Before {
    std::map<std::string, std::string> files;
    json status;
    json readiness;
  };
  Before before() {
    const auto shown = record();
    return {test::tree_snapshot(live()), shown["status"], shown["readiness"]};
  }
  // Compares the tree, status and readiness with the values kept earlier, and also requires that
  // no progress and no leftovers remain. The readiness is compared as a whole, so a failed attempt
  // may not put its own reason there.
  void expect_unchanged(const Before& kept) {
    EXPECT_EQ(test::tree_snapshot(live()), kept.files);
    const auto shown = record();
    EXPECT_EQ(shown["status"], kept.status);
    EXPECT_EQ(shown["readiness"], kept.readiness);
    EXPECT_FALSE(shown.contains("installation_progress")) << shown.dump();
    EXPECT_TRUE(test::lada_leftovers(data()).empty());
  }

  // Declared before server_ so that it is destroyed after it; the server's manager is configured
  // from this scene.
  test::LadaInstallScene scene_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(LadaInstallRoutes, AWholeInstallationAnswersTheProbedReadinessAndLeavesTheDeploymentInPlace) {
  serve();
  const auto answer = post("/api/addons/lada/install");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  EXPECT_EQ(body["addon_id"], "lada");
  EXPECT_EQ(body["status"], "installed");
  EXPECT_EQ(body["readiness"]["status"], "ready");
  EXPECT_EQ(body["readiness"]["active_backend"], "cuda");

  const auto& release = scene_.release();
  const auto deployment = json::parse(test::read_file(live() / "deployment.json"));
  EXPECT_EQ(deployment["executable"], (live() / "runtime/bin/quillmarsh-lada-sidecar").string());
  EXPECT_EQ(deployment["probe_config"], (live() / "probe.json").string());
  // Whole-object equality also proves that no other package is recorded, such as the XPU one,
  // which this NVIDIA machine does not use.
  EXPECT_EQ(deployment["artifact_sha256"],
            (json{{COMMON, release.package_sha256(COMMON)},
                  {CUDA, release.package_sha256(CUDA)},
                  {MODELS, release.package_sha256(MODELS)}}));

  const auto probe = json::parse(test::read_file(live() / "probe.json"));
  EXPECT_EQ(probe["requested_backend"], "auto");
  ASSERT_EQ(probe["models"].size(), 4u);
  // The paths must name the final directory although the probe ran from a staging one, since a
  // staging path would be dead once the deployment is in place.
  for (const auto& model : probe["models"])
    EXPECT_EQ(model["path"], (live() / "models" / model["name"].get<std::string>()).string());

  // The manifest as the program writes it: every model says whether it is
  // a default, and the source's installed size is null.
  const std::string kept = test::read_file(live() / "release-manifest.json");
  // The expected text is made by parsing the release's manifest and serialising it again, because
  // the kept copy is the program's own form and not the downloaded bytes.
  auto parsed = addons::lada_install::parse_release_manifest(test::read_file(release.manifest_path()));
  ASSERT_TRUE(std::holds_alternative<addons::lada_install::LadaReleaseManifest>(parsed));
  std::string written;
  // A true result means an error here; otherwise `written` holds the text.
  ASSERT_FALSE(addons::lada_install::serialise_release_manifest(
      std::get<addons::lada_install::LadaReleaseManifest>(parsed), written));
  EXPECT_EQ(kept, written);
  const auto manifest = json::parse(kept);
  for (const auto& model : manifest["models"]) EXPECT_TRUE(model.contains("default")) << model.dump();
  EXPECT_TRUE(manifest["corresponding_source"].contains("installed_size"));
  EXPECT_EQ(manifest["corresponding_source"]["installed_size"], nullptr);

  // The one probe ran the staged copy.
  const auto runs = test::fake_lada_runs(live());
  ASSERT_EQ(runs.size(), 1u);
  // The arguments are "probe", "--config" and then the path, so index 2 is the configuration file.
  // The log is read from the live directory yet names a staging path, which shows that the probed
  // tree itself became the deployment.
  const std::string config = runs[0]["argv"][2].get<std::string>();
  EXPECT_TRUE(fs::path(config).parent_path().filename().string().starts_with(".lada-staging-")) << config;
  EXPECT_EQ(fs::path(config).parent_path().parent_path(), data() / "addons");

  EXPECT_TRUE(test::lada_leftovers(data()).empty());
  EXPECT_FALSE(fs::exists(live() / ".downloads"));
  const auto shown = record();
  EXPECT_EQ(shown["installed"], true);
  EXPECT_EQ(shown["status"], "installed");
  EXPECT_EQ(shown["readiness"], body["readiness"]);
  EXPECT_FALSE(shown.contains("installation_progress")) << shown.dump();
  // The licence dialog's link leads to the pinned source.
  EXPECT_EQ(shown["source_url"], release.release.source_url);
}

TEST_F(LadaInstallRoutes, ProgressWhileTheServerHoldsThenACancelThatEndsWithinATick) {
  serve();
  const auto& release = scene_.release();
  const std::uint64_t a = release.package_size(COMMON);
  const std::uint64_t b = release.package_size(CUDA);
  const std::uint64_t total = release.download_total();
  // The server stops after 1 MiB of the second package. Progress adds up over packages, so if the
  // common one had 3,000,000 bytes, the record would come to rest at 4,048,576.
  scene_.server().set_behaviour(scene_.package_path(CUDA), {{"hold_after", 1048576}});
  auto pending = post_later("/api/addons/lada/install");

  // Waiting for the exact sum gives a stable state: the transfer cannot pass the hold, so the
  // checks below do not race with it.
  const auto shown = wait_for_progress([&](const json& progress) {
    return progress["package"] == CUDA && progress["completed_bytes"] == a + 1048576;
  });
  // The status reads "repairing" for a first installation as well.
  EXPECT_EQ(shown["status"], "repairing");
  const auto& progress = shown["installation_progress"];
  EXPECT_EQ(progress["stage"], "downloading");
  EXPECT_EQ(progress["total_bytes"], total);
  EXPECT_GT(progress["completed_bytes"].get<std::uint64_t>(), a);
  EXPECT_LT(progress["completed_bytes"].get<std::uint64_t>(), a + b);
  EXPECT_EQ(shown["readiness"]["status"], "downloading");
  EXPECT_EQ(shown["readiness"]["reason"], "Downloading and verifying LADA packages");

  const auto cancel = server_->request("POST", "/api/addons/lada/install/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  // The cancel request answers at once with "cancelling"; the outcome itself arrives as the answer
  // to the pending install request.
  EXPECT_EQ(cancel.json(), (json{{"addon_id", "lada"}, {"status", "cancelling"}}));
  // The held download ends; how quickly is bench/addon-install's to time.
  const auto answer = answer_of(pending, 5s);
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.json(), failure("LADA installation was cancelled"));

  const auto after = record();
  // With no earlier deployment to fall back on, the failure stays visible: status becomes an
  // object holding the error, and the readiness turns to runtime_failure. Compare the tests over
  // an installed deployment, where both keep their old values.
  EXPECT_EQ(after["status"], (json{{"error", "LADA installation was cancelled"}}));
  EXPECT_EQ(after["readiness"]["status"], "runtime_failure");
  EXPECT_EQ(after["readiness"]["reason"], "LADA installation was cancelled");
  EXPECT_TRUE(test::lada_leftovers(data()).empty());
  // Once the attempt has ended there is nothing left to cancel, and the route says so with 400.
  const auto again = server_->request("POST", "/api/addons/lada/install/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), (json{{"detail", "No LADA installation is in progress"}}));
}

TEST_F(LadaInstallRoutes, TheRecordShowsProbingWhileTheStagedRuntimeRuns) {
  serve();
  scene_.set_runtime({{"mode", "hold"}, {"gate", scene_.gate("probed").string()}, {"active", "cuda"}});
  auto pending = post_later("/api/addons/lada/install");
  const auto shown = wait_for_progress([](const json& progress) { return progress["stage"] == "probing"; });
  EXPECT_EQ(shown["status"], "repairing");
  EXPECT_EQ(shown["readiness"]["status"], "probing");
  EXPECT_EQ(shown["readiness"]["reason"], "Running the bounded accelerator and model probe");
  // Probing starts after the downloads, so the byte count has reached the total and no package is
  // named any more.
  EXPECT_EQ(shown["installation_progress"]["completed_bytes"], scene_.release().download_total());
  EXPECT_EQ(shown["installation_progress"]["package"], nullptr);
  scene_.open_gate("probed");
  const auto answer = answer_of(pending);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(record()["status"], "installed");
}

TEST_F(LadaInstallRoutes, AHostilePackageOverAnInstalledDeploymentChangesNothing) {
  const auto hostile = scene_.add_release("hostile", "symlink-common");
  // Two releases are in play: the sound one is installed while the data is prepared, and the
  // server then trusts only the hostile one. The attempt therefore fails on the package's contents
  // and not on a manifest mismatch.
  serve(&hostile, installed_from(scene_.release()));
  ASSERT_EQ(record()["installed"], true);
  const auto kept = before();
  const auto answer = post("/api/addons/lada/install");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.json(), failure("LADA package contains links, special files, or duplicate entries"));
  expect_unchanged(kept);
}

TEST_F(LadaInstallRoutes, TransferFaultsOverAnInstalledDeploymentChangeNothing) {
  serve();
  ASSERT_EQ(post("/api/addons/lada/install").status, 200);
  struct Case {
    json behaviour;
    std::string message;
  };
  // Each fault is set on the CUDA package, hence its key in every message. They reach different
  // checks: altered content, a declared length one byte off, and a redirect to the plain HTTP
  // listener.
  const std::vector<Case> cases = {
      {{{"flip_byte", 100000}}, "linux_x86_64_cuda failed size or SHA-256 verification"},
      {{{"content_length_delta", 1}}, "linux_x86_64_cuda download size did not match its manifest"},
      {{{"redirect", scene_.package_path(CUDA)}, {"redirect_listener", "http"}},
       "linux_x86_64_cuda download redirected away from HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    scene_.server().set_behaviour(scene_.package_path(CUDA), c.behaviour);
    // Taken anew in each round, so a failure is charged to the fault that caused it.
    const auto kept = before();
    const auto answer = post("/api/addons/lada/install");
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json(), failure(c.message));
    expect_unchanged(kept);
  }
}

TEST_F(LadaInstallRoutes, OnlyThePinnedManifestIsTrustedAndALocalCopyInstallsWithoutTheServer) {
  serve();
  const auto& release = scene_.release();
  const std::string pinned = test::read_file(release.manifest_path());
  // One added space leaves the JSON meaning the same but changes the SHA-256, so the refusal can
  // only come from the pinned digest.
  test::write_file(release.manifest_path(), pinned + " ");
  const auto refused = post("/api/addons/lada/install");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json(), failure("LADA release manifest failed SHA-256 verification"));
  // The manifest is checked before any archive is asked for. The XPU package is listed too, so
  // that no variant slips through.
  for (const std::string& key : {COMMON, CUDA, std::string("linux_x86_64_xpu"), MODELS})
    EXPECT_TRUE(scene_.server().requests_for(scene_.package_path(key)).empty()) << key;
  EXPECT_TRUE(test::lada_leftovers(data()).empty());

  // The pinned bytes beside the three archives, read with the server gone.
  test::write_file(release.manifest_path(), pinned);
  // Stays set until the test ends, so the install below finds its manifest through the
  // environment.
  test::ScopedEnv env(std::string(addons::lada_install::MANIFEST_ENV), release.manifest_path().string());
  scene_.server().stop();
  const auto answer = post("/api/addons/lada/install");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["status"], "installed");
  EXPECT_EQ(answer.json()["readiness"]["status"], "ready");
}

TEST_F(LadaInstallRoutes, AnUpdateReplacesTheDeploymentWithANewlyProbedOne) {
  serve();
  ASSERT_EQ(post("/api/addons/lada/install").status, 200);
  const auto answer = post("/api/addons/lada/update");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  EXPECT_EQ(body["addon_id"], "lada");
  EXPECT_EQ(body["status"], "updated");
  EXPECT_EQ(body["readiness"]["status"], "ready");
  // The log lives inside the deployment, so a single run means a new tree replaced the old one. An
  // update made in place would show two.
  EXPECT_EQ(test::fake_lada_runs(live()).size(), 1u);
  EXPECT_TRUE(test::lada_leftovers(data()).empty());

  // A failed update says so in its own words.
  scene_.server().set_behaviour(scene_.manifest_path(), {{"status", 404}});
  // Only the start of the message is compared, because its tail carries the details of the
  // download error.
  const auto refused = post("/api/addons/lada/update");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.json()["detail"].get<std::string>().starts_with(
      "Failed to repair addon 'lada': Failed to download LADA release manifest: "))
      << refused.body;
  EXPECT_EQ(record()["status"], "installed");
}

}  // namespace
}  // namespace quillmarsh
