// LADA installations at the add-on manager, against the fixture release on
// the loopback HTTPS server with the test certificate trusted: the progress
// of a whole installation as its sink records it, cancellation at each
// point where an installation waits, what finishing leaves on the record,
// an update over the live deployment, a local copy of the release, one
// LADA operation at a time, and the stop of all during a download.
#include "addons/manager.h"

#include "addons/lada.h"
#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/lada_fixture.h"
#include "support/lada_install_scene.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::addons::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lada::LadaBackend;
using lada::LadaInstallProgress;
using lada::LadaInstallStage;
using lada::LadaReadiness;
using lada::LadaReadinessStatus;
using test::AddonManagerRig;
using Kind = AddonStatus::Kind;
using InstallResult = lada_install::Result<LadaReadiness>;

// Both texts are compared for equality with the failure message, so a rewording in the manager has
// to be made here as well.
constexpr std::string_view CANCELLED = "LADA installation was cancelled";
constexpr std::string_view BUSY = "Another LADA operation is already in progress";
// Keys of the three packages, in the order in which an installation downloads them. The tests use
// them to look up package sizes, server paths and archive names.
constexpr std::string_view COMMON = "linux_x86_64_common";
constexpr std::string_view CUDA = "linux_x86_64_cuda";
constexpr std::string_view MODELS = "model_bundle";

// Folds a result into one string, so that success and failure are checked with the same comparison
// and an unexpected failure prints its own message.
std::string error_of(const InstallResult& result) {
  const auto* failure = std::get_if<lada_install::Failure>(&result);
  return failure ? failure->message : "<success>";
}

// An absent readiness becomes JSON null, so a record with none can be compared like a record with
// one.
nlohmann::json form(const std::optional<LadaReadiness>& readiness) {
  return readiness ? lada::readiness_to_json(*readiness) : nlohmann::json();
}

nlohmann::json form(const LadaInstallProgress& progress) { return lada::install_progress_to_json(progress); }

// The package is left unset, so this form fits only reports that belong to no package: Resolving,
// and the four stages after the downloads. A Downloading report names its package and would not be
// equal to it.
nlohmann::json progress(LadaInstallStage stage, std::uint64_t completed, std::uint64_t total) {
  return form(LadaInstallProgress{stage, completed, total, std::nullopt});
}

// The record's status, readiness and progress in their JSON forms.
nlohmann::json record_of(AddonManager& manager) {
  // The result is dereferenced unchecked, so the manager must know the "lada" add-on.
  const auto info = manager.addon_info("lada");
  return {{"status", status_to_json(info->status)},
          {"readiness", form(info->readiness)},
          {"progress", info->installation_progress ? form(*info->installation_progress) : nlohmann::json()}};
}

// Runs real installations against the scene's server. Each test calls make_rig first, since
// manager(), data(), live() and start_install() go through rig_, which is null until then. An
// installation runs as a spawned task while the test thread arms the server, polls the record or
// cancels, so the list of reports is shared between them and is touched only under mutex_.
class LadaInstallAtTheManager : public ::testing::Test {
 protected:
  // A manager trusting `release` (the scene's by default) on a fresh data
  // folder; every progress report it makes is recorded.
  void make_rig(const test::LadaFixtureRelease* release = nullptr,
                std::function<void(ManagerOptions&)> more = {}) {
    // The old rig goes before the list is cleared, so that its manager cannot add a late report to
    // those of the new one.
    rig_.reset();
    {
      // The lock covers the clearing alone. The mutex is not recursive, and the tap takes it too,
      // so it must be free again before the new rig is built.
      std::lock_guard hold(mutex_);
      reports_.clear();
    }
    // The empty first function leaves the data folder without any planted files. The second holds
    // `release` as a bare pointer, so that release must be alive whenever the function runs; null
    // selects the scene's own.
    rig_ = std::make_unique<AddonManagerRig>(std::function<void(const fs::path&)>{},
                                             [this, release, more](ManagerOptions& options) {
                                               scene_.configure(options, release ? *release : scene_.release());
                                               options.lada_install_probe_bound = 60s;
                                               // The tap copies the report under the lock, because
                                               // reports() may read the list from the test thread
                                               // at the same time.
                                               options.lada_progress_tap = [this](const LadaInstallProgress& report) {
                                                 std::lock_guard hold(mutex_);
                                                 reports_.push_back(report);
                                               };
                                               // Runs last, so a test can override any option set
                                               // above.
                                               if (more) more(options);
                                             });
  }

  AddonManager& manager() { return rig_->manager(); }
  fs::path data() const { return rig_->data_dir(); }
  fs::path live() const { return rig_->data_dir() / "addons" / "lada"; }

  // Returns while the installation is still running, which lets a test watch it, cancel it or
  // start a second one.
  std::future<InstallResult> start_install() { return rig_->spawn(manager().install_lada(true)); }

  // The result of a running installation; a failure when it takes longer
  // than `within`.
  static InstallResult finish(std::future<InstallResult>& running, std::chrono::milliseconds within = 90s) {
    // The bounded wait comes first because get() alone would block without limit on a stuck
    // installation. The placeholder text equals none of the expected messages, so a timeout fails
    // the test.
    if (running.wait_for(within) != std::future_status::ready)
      return lada_install::Failure{"<the installation did not end in time>"};
    // get() empties the future, so each running installation can be finished only once.
    return running.get();
  }

  InstallResult install() {
    auto running = start_install();
    return finish(running);
  }

  // Hands out a copy, so the caller can walk it without the lock while the manager may still be
  // reporting.
  std::vector<LadaInstallProgress> reports() {
    std::lock_guard hold(mutex_);
    return reports_;
  }

  // Waits until the record's progress satisfies `accept`.
  ::testing::AssertionResult wait_for_progress(std::function<bool(const LadaInstallProgress&)> accept) {
    // This polls the record and not the recorded reports, so a state that passes between two polls
    // can be missed. `accept` should describe a point at which the installation is being held.
    return test::eventually_is(
        [this] { return manager().addon_info("lada")->installation_progress; },
        [&](const std::optional<LadaInstallProgress>& seen) { return seen && accept(*seen); }, 30s);
  }

  ::testing::AssertionResult wait_for_download_of(std::string_view key, std::uint64_t completed) {
    // `completed` counts the bytes of all packages so far, not those of `key` alone. With a common
    // package of 2,000,000 bytes, a CUDA download held after 1,048,576 bytes is awaited as
    // 3,048,576. The exact match is reliable only because the server holds the download there.
    return wait_for_progress([&](const LadaInstallProgress& seen) {
      return seen.stage == LadaInstallStage::Downloading && seen.package == std::string(key) &&
             seen.completed_bytes == completed;
    });
  }

  // Waits until the stand-in runtime of the staged copy has started.
  ::testing::AssertionResult wait_for_staged_probe() {
    return test::eventually_is(
        [this] {
          std::size_t runs = 0;
          for (const auto& name : test::lada_leftovers(data())) runs += test::fake_lada_runs(data() / "addons" / name).size();
          return runs;
        },
        [](std::size_t runs) { return runs == 1; }, 30s);
  }

  test::LadaInstallScene scene_;
  std::mutex mutex_;
  std::vector<LadaInstallProgress> reports_;
  // Declared last and so destroyed first: the scene, the mutex and the list that the tap writes to
  // are still there while the manager goes away.
  std::unique_ptr<AddonManagerRig> rig_;
};

// Takes the recorded reports apart in three: the first one, the unbroken run of Downloading
// reports, and whatever follows. Every report must fall into its place, so an extra or misplaced
// stage fails the test.
TEST_F(LadaInstallAtTheManager, AWholeInstallationReportsEachStageThenShowsTheProbedReadiness) {
  make_rig();
  const auto result = install();
  ASSERT_TRUE(std::holds_alternative<LadaReadiness>(result)) << error_of(result);
  const auto& readiness = std::get<LadaReadiness>(result);
  EXPECT_EQ(readiness.status, LadaReadinessStatus::Ready);
  EXPECT_EQ(readiness.active_backend, LadaBackend::Cuda);

  const auto& release = scene_.release();
  const std::uint64_t a = release.package_size(COMMON);
  const std::uint64_t b = release.package_size(CUDA);
  const std::uint64_t c = release.package_size(MODELS);
  const std::uint64_t total = a + b + c;
  const auto seen = reports();
  // The least possible count is one Resolving report, one for each of three packages and one for
  // each of four later stages: 1 + 3 + 4 = 8. It is an ASSERT because front() on an empty list is
  // undefined.
  ASSERT_GE(seen.size(), 8u);
  // The first report has 0 of 0 bytes; the full total must be there from the first Downloading
  // report on.
  EXPECT_EQ(form(seen.front()), progress(LadaInstallStage::Resolving, 0, 0));

  // The downloads: the three packages in order, the bytes counted across
  // them and never going back.
  std::size_t next = 1;
  std::vector<std::pair<std::string, std::uint64_t>> finished;  // package, its last count
  std::uint64_t previous = 0;
  for (; next < seen.size() && seen[next].stage == LadaInstallStage::Downloading; ++next) {
    const auto& report = seen[next];
    ASSERT_TRUE(report.package) << form(report);
    EXPECT_EQ(report.total_bytes, total);
    EXPECT_GE(report.completed_bytes, previous) << form(report);
    previous = report.completed_bytes;
    // A change of package opens a new entry, and each further report overwrites that entry's
    // count, so it ends up holding the last one. If packages alternated, a name would appear twice
    // and the comparison below would fail.
    if (finished.empty() || finished.back().first != *report.package) finished.emplace_back(*report.package, 0);
    finished.back().second = report.completed_bytes;
  }
  // The counts run on across packages: sizes of 10, 20 and 30 bytes would give 10, 30 and 60. Each
  // package therefore has to report its last byte before the next one starts.
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {std::string(COMMON), a}, {std::string(CUDA), a + b}, {std::string(MODELS), total}}));
  std::vector<nlohmann::json> rest;
  for (; next < seen.size(); ++next) rest.push_back(form(seen[next]));
  // Exactly one report for each later stage, in this order, with the byte count staying at the
  // full total.
  EXPECT_EQ(rest, (std::vector<nlohmann::json>{progress(LadaInstallStage::Installing, total, total),
                                               progress(LadaInstallStage::Validating, total, total),
                                               progress(LadaInstallStage::Probing, total, total),
                                               progress(LadaInstallStage::Activating, total, total)}));

  // The progress is gone once the installation ends, and the record shows the same readiness that
  // the caller received.
  EXPECT_EQ(record_of(manager()),
            (nlohmann::json{{"status", "installed"}, {"readiness", form(readiness)}, {"progress", nullptr}}));
  EXPECT_TRUE(manager().is_installed(*find_addon("lada")));
  EXPECT_TRUE(test::lada_leftovers(data()).empty());
  EXPECT_FALSE(fs::exists(live() / ".downloads"));
}

// Each case first completes an installation, then holds a second one at a chosen wait and cancels
// it. The deployment and the record of the first serve as the reference that the cancelled one
// must leave untouched.
TEST_F(LadaInstallAtTheManager, ACancelAtEachWaitEndsWithinATickAndLeavesTheLiveDeploymentAsItWas) {
  struct Case {
    // Arming and waiting are separate steps: arm() changes the server or the runtime before the
    // installation starts, and the condition it returns is polled once the installation runs.
    const char* name;
    // Makes the next installation wait there; the wait's condition.
    std::function<std::function<bool()>()> arm;
  };
  // The byte count at which the CUDA download begins, needed because progress is counted across
  // packages.
  const std::uint64_t common = scene_.release().package_size(COMMON);
  const std::vector<Case> cases = {
      {"while the manifest's head is awaited",
       [&] {
         // The earlier installation has already fetched the manifest, so the count is taken at
         // arming and exactly one more request shows that the second installation has reached the
         // server.
         const std::size_t before = scene_.server().requests_for(scene_.manifest_path()).size();
         scene_.server().set_behaviour(scene_.manifest_path(), {{"silent_before_head", true}});
         return std::function<bool()>(
             [&, before] { return scene_.server().requests_for(scene_.manifest_path()).size() == before + 1; });
       }},
      {"during a download gone silent",
       [&] {
         // The server goes silent after 1,048,576 bytes of this package, so the overall count
         // comes to rest at the common package's size plus that number.
         scene_.server().set_behaviour(scene_.package_path(CUDA), {{"hold_after", 1048576}});
         return std::function<bool()>([&] {
           const auto seen = manager().addon_info("lada")->installation_progress;
           return seen && seen->package == std::string(CUDA) && seen->completed_bytes == common + 1048576;
         });
       }},
      {"during the probe of the staged copy",
       [&] {
         // Nothing in this test opens the gate, so only the cancellation can end the probe. The
         // live deployment keeps a run log of its own, which is why the condition counts runs in
         // the leftover folders alone.
         scene_.set_runtime({{"mode", "hold"}, {"gate", scene_.gate("never").string()}, {"active", "cuda"}});
         return std::function<bool()>([&] {
           std::size_t runs = 0;
           for (const auto& name : test::lada_leftovers(data()))
             runs += test::fake_lada_runs(data() / "addons" / name).size();
           return runs == 1;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's fault must be gone before the first installation, which has to succeed.
    // A manifest request still kept silent would stall it.
    scene_.server().clear_control();
    scene_.clear_runtime();
    make_rig();
    ASSERT_EQ(error_of(install()), "<success>");
    // Taken after the complete installation and before arming, so any difference found later comes
    // from the cancelled one.
    const auto deployment = test::tree_snapshot(live());
    const auto before = record_of(manager());

    // Arming comes before the start; otherwise the installation could already be past the point
    // where it should wait.
    const auto waiting = c.arm();
    auto running = start_install();
    ASSERT_TRUE(test::eventually(waiting, 30s)) << "the installation did not reach the wait";
    // It ends from each wait; how quickly is bench/addon-install's to time.
    manager().request_lada_install_cancel();
    // Checked before get(), which would block for as long as an installation ignored the
    // cancellation.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(error_of(running.get()), CANCELLED);
    EXPECT_TRUE(test::lada_leftovers(data()).empty());
    EXPECT_EQ(test::tree_snapshot(live()), deployment);
    // Status and readiness are those of the earlier installation again, and no progress is left
    // over.
    EXPECT_EQ(record_of(manager()), before);
  }
}

// Runs two faults, each with and without an earlier installation. After a failure an installed
// add-on gets its former record back, while one that was not installed shows the error in both its
// status and its readiness.
TEST_F(LadaInstallAtTheManager, FinishingRestoresAnInstalledAddonAndRecordsTheFailureOfAFreshOne) {
  struct Case {
    const char* name;
    bool installed_before;
    std::function<void()> arm;
    // Only the beginning is compared, because the manifest message goes on after its colon with
    // the cause of the failed download.
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"no manifest, not installed", false,
       [&] { scene_.server().set_behaviour(scene_.manifest_path(), {{"status", 404}}); },
       "Failed to download LADA release manifest: "},
      {"no manifest, installed", true, [&] { scene_.server().set_behaviour(scene_.manifest_path(), {{"status", 404}}); },
       "Failed to download LADA release manifest: "},
      {"a flipped byte, not installed", false,
       [&] { scene_.server().set_behaviour(scene_.package_path(CUDA), {{"flip_byte", 4096}}); },
       "linux_x86_64_cuda failed size or SHA-256 verification"},
      {"a flipped byte, installed", true,
       [&] { scene_.server().set_behaviour(scene_.package_path(CUDA), {{"flip_byte", 4096}}); },
       "linux_x86_64_cuda failed size or SHA-256 verification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.server().clear_control();
    make_rig();
    // The earlier installation has to finish before arm() is called, or it would meet the same
    // fault.
    if (c.installed_before) {
      ASSERT_EQ(error_of(install()), "<success>");
    }
    const auto deployment = test::tree_snapshot(live());
    const auto before = record_of(manager());
    c.arm();
    const std::string message = error_of(install());
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    EXPECT_TRUE(test::lada_leftovers(data()).empty());
    // A failed installation must release the guard too, or each later operation would be refused
    // as busy.
    EXPECT_FALSE(manager().lada_install_in_progress());
    if (c.installed_before) {
      EXPECT_EQ(record_of(manager()), before);
      EXPECT_EQ(test::tree_snapshot(live()), deployment);
    } else {
      // The message the caller received is expected word for word in the readiness and in the
      // status, with the backend left at Auto.
      const auto failed = lada::readiness_with_status(LadaReadinessStatus::RuntimeFailure, LadaBackend::Auto, message);
      EXPECT_EQ(record_of(manager()),
                (nlohmann::json{{"status", {{"error", message}}}, {"readiness", form(failed)}, {"progress", nullptr}}));
      EXPECT_FALSE(fs::exists(live()));
    }
  }
}

// Builds one release per row and installs it on a fresh data folder. The expected message tells
// which check stopped it, and the request log tells whether that was before or after the first
// package was asked for.
TEST_F(LadaInstallAtTheManager, AFreshInstallOfEachReleaseEndsAsItsPackagesAndProbeSay) {
  struct Case {
    const char* variant;
    nlohmann::json runtime;  // null: the ready run
    std::string message;     // the failure's text, or its beginning; empty: installed
    // False means the manifest alone was enough for the refusal, as with the size caps, the
    // release identity, the backend metadata and the model digest.
    bool packages_requested;
  };
  // The failure to open this file names its full path, which varies with the data folder. The
  // table therefore pins only "Failed to open ", and the loop looks for the end of the path
  // separately.
  const std::string missing_model = "lada_mosaic_restoration_model_generic_v1.2.pth";
  // Two rows differ only in which digest is in upper case: for a model that is an identity
  // mismatch, for a package it is accepted and the release installs.
  const std::vector<Case> cases = {
      {"download-cap", nullptr, "The selected LADA packages exceed the maximum download size", false},
      {"installed-cap", nullptr, "The selected LADA packages exceed the maximum installed size", false},
      // Exactly at the cap: the downloads begin, and the declared size is
      // then not the size served.
      {"download-cap-exact", nullptr, "linux_x86_64_common download size did not match its manifest", true},
      {"symlink-common", nullptr, "LADA package contains links, special files, or duplicate entries", true},
      {"model-short", nullptr, "Installed LADA model failed verification: lada_mosaic_detection_model_v2.pt", true},
      {"model-missing", nullptr, "Failed to open ", true},
      {"version-0.1.1", nullptr, "The LADA release manifest does not match QuillMarsh's trusted release identity",
       false},
      {"cu128-560", nullptr, "The LADA release manifest has incompatible backend metadata", false},
      {"uppercase-model-digest", nullptr, "LADA model identity mismatch: lada_mosaic_detection_model_v2.pt", false},
      {"good",
       {{"mode", "ready"}, {"overrides", {{"ready", false}, {"active_backend", nullptr}}}},
       "The LADA runtime probe did not prove an active accelerator",
       true},
      {"uppercase-package-digest", nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    // Each variant is served under a path of its own, such as /variant-download-cap/, so the
    // requests of one row are never counted for another.
    const auto release = scene_.add_release(std::string("variant-") + c.variant, c.variant);
    // A null runtime also undoes what an earlier row has set, so the "good" row's failing probe
    // does not carry over to the next one.
    if (c.runtime.is_null()) scene_.clear_runtime();
    else scene_.set_runtime(c.runtime);
    make_rig(&release);
    const std::string package_path = "/variant-" + std::string(c.variant) + "/" + release.archive_file(COMMON);
    const std::string message = error_of(install());
    // Success needs its own branch: each string starts with the empty string, so starts_with would
    // let any failure pass.
    if (c.message.empty()) {
      EXPECT_EQ(message, "<success>");
    } else {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
    if (std::string(c.variant) == "model-missing") {
      EXPECT_NE(message.find("/models/" + missing_model + ": "), std::string::npos) << message;
    }
    // The common package is the first to be downloaded, so looking at its path alone shows whether
    // any download began.
    EXPECT_EQ(!scene_.server().requests_for(package_path).empty(), c.packages_requested);
    EXPECT_TRUE(test::lada_leftovers(data()).empty());
  }
  scene_.clear_runtime();
}

TEST_F(LadaInstallAtTheManager, AnUpdateReplacesTheLiveDeploymentAndKeepsNoBackup) {
  make_rig();
  ASSERT_EQ(error_of(install()), "<success>");
  // A marker that no release contains. Its absence afterwards shows that the folder was replaced
  // as a whole and not written over file by file.
  test::write_file(live() / "left-by-the-old-deployment.txt", "old");
  const auto result = install();
  ASSERT_EQ(error_of(result), "<success>");
  EXPECT_EQ(std::get<LadaReadiness>(result).status, LadaReadinessStatus::Ready);
  EXPECT_FALSE(fs::exists(live() / "left-by-the-old-deployment.txt"));
  const auto runs = test::fake_lada_runs(live());
  // The runtime's run log lies in the deployment folder. The first installation's run went away
  // with the old folder, and the staged copy brought its own along, which leaves one run and not
  // two.
  ASSERT_EQ(runs.size(), 1u);
  // The logged path still points into the staging folder, which shows that the probe ran before
  // the copy became the live deployment.
  EXPECT_NE(runs[0]["argv"][2].get<std::string>().find("/.lada-staging-"), std::string::npos) << runs[0].dump();
  EXPECT_TRUE(test::lada_leftovers(data()).empty());
  EXPECT_EQ(record_of(manager())["status"], "installed");
}

TEST_F(LadaInstallAtTheManager, ALocalCopyOfTheReleaseInstallsWithTheServerGone) {
  make_rig();
  // The variable names the manifest on disk and must stay set until install() has returned, hence
  // the scoped object in the test's body.
  test::ScopedEnv env(std::string(lada_install::MANIFEST_ENV), scene_.release().manifest_path().string());
  // With the server stopped, an installation that still fetched anything from it would fail.
  scene_.server().stop();
  const auto result = install();
  ASSERT_EQ(error_of(result), "<success>");
  EXPECT_EQ(std::get<LadaReadiness>(result).status, LadaReadinessStatus::Ready);
  EXPECT_TRUE(manager().is_installed(*find_addon("lada")));
  EXPECT_TRUE(test::lada_leftovers(data()).empty());
}

TEST_F(LadaInstallAtTheManager, OneLadaOperationAtATime) {
  make_rig();
  // A second installation while one downloads.
  scene_.server().set_behaviour(scene_.package_path(CUDA), {{"hold_after", 1048576}, {"gate", "cuda-open"}});
  auto first = start_install();
  // Waiting for the held byte count ensures that the first installation owns the guard before the
  // second one asks for it.
  ASSERT_TRUE(wait_for_download_of(CUDA, scene_.release().package_size(COMMON) + 1048576));
  const auto during = record_of(manager());
  EXPECT_EQ(error_of(install()), BUSY);
  // The records can be compared whole because the byte count stands still while the server holds
  // the download.
  EXPECT_EQ(record_of(manager()), during);
  scene_.open_gate("cuda-open");
  ASSERT_EQ(error_of(finish(first)), "<success>");

  // An installation while a verification runs the live deployment.
  scene_.set_runtime({{"mode", "hold"}, {"gate", scene_.gate("verified").string()}, {"active", "cuda"}});
  auto verifying = rig_->spawn(manager().verify_lada(60s));
  // Two runs, because the installation's own probe was logged in the staged copy and came along
  // with it; the second is the verification now being held.
  ASSERT_TRUE(test::eventually([&] { return test::fake_lada_runs(live()).size() == 2; }, 30s));
  const auto probing = record_of(manager());
  EXPECT_EQ(probing["readiness"]["status"], "probing");
  EXPECT_EQ(error_of(install()), BUSY);
  // The refused installation must not overwrite the probing state of the verification that is
  // still running.
  EXPECT_EQ(record_of(manager()), probing);
  scene_.open_gate("verified");
  ASSERT_EQ(verifying.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(verifying.get().status, LadaReadinessStatus::Ready);
  scene_.clear_runtime();
}

// The held download has no gate here, so nothing but the stop can end it.
TEST_F(LadaInstallAtTheManager, TheStopOfAllCancelsADownloadAndRefusesLaterInstallations) {
  make_rig();
  scene_.server().set_behaviour(scene_.package_path(CUDA), {{"hold_after", 1048576}});
  auto running = start_install();
  ASSERT_TRUE(wait_for_download_of(CUDA, scene_.release().package_size(COMMON) + 1048576));
  // Spawned and not waited for, so that the end of the installation can be checked under its own,
  // shorter bound.
  auto stopping = rig_->spawn(manager().stop_all());
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(error_of(running.get()), CANCELLED);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(test::lada_leftovers(data()).empty());

  const auto after = record_of(manager());
  // After the stop the refusal gives the shutdown as its reason and not a busy guard, and it
  // leaves the record as it was.
  EXPECT_EQ(error_of(install()), "Application shutdown is in progress");
  EXPECT_EQ(record_of(manager()), after);
}

}  // namespace
}  // namespace quillmarsh::addons::manager
