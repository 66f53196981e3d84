// The add-on manager without sidecars: refusals, claims, uninstall and the
// LADA stand-ins. Nothing here listens on an add-on's port.
#include "addons/manager.h"

#include "addons/lada.h"
#include "support/addon_fixture.h"
#include "support/addon_manager_rig.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

namespace quillmarsh::addons::manager {
namespace {

using test::AddonManagerRig;
using Kind = AddonStatus::Kind;

// Folds an outcome into one string, so that a table row or an EXPECT_EQ can compare success and
// refusal alike, and a failed check prints the actual message. The marker for success is in angle
// brackets to stand apart from the messages expected below.
std::string error_of(const Outcome& outcome) { return outcome.error.value_or("<success>"); }
// The same folding for a result that is a variant: get_if gives null when it holds a readiness
// instead of a failure, and that counts as success.
std::string error_of(const lada_install::Result<lada::LadaReadiness>& result) {
  const auto* failure = std::get_if<lada_install::Failure>(&result);
  return failure ? failure->message : "<success>";
}

TEST(AddonManager, EveryCatalogueAddonGetsAnEntryInstalledWhenItsFilesSaySo) {
  // Declared before the rig, because the line checked below is logged while the rig sets its
  // manager up.
  test::LogCapture log;
  AddonManagerRig rig([](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "addons" / "cast" / "venv");
    test::write_file(data / "addons" / "cast" / "installed.json", "{\"installed\":true}\n");
    // An environment that an install left without its marker is not one.
    std::filesystem::create_directories(data / "addons" / "age-detector" / "venv");
    // This one has the marker but no venv and is still expected as Installed, so a missing venv
    // alone does not rule an add-on out.
    std::filesystem::create_directories(data / "addons" / "wd14-sidecar");
    test::write_file(data / "addons" / "wd14-sidecar" / "installed.json", "{\"installed\":true}\n");
    // A folder without its environment is not an installation.
    std::filesystem::create_directories(data / "addons" / "svp");
  });
  auto& manager = rig.manager();
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::Installed));
  EXPECT_EQ(manager.status("wd14-sidecar"), AddonStatus::of(Kind::Installed));
  EXPECT_EQ(manager.status("svp"), AddonStatus::of(Kind::NotInstalled));
  EXPECT_EQ(manager.status("age-detector"), AddonStatus::of(Kind::NotInstalled));
  EXPECT_EQ(manager.status("lada"), AddonStatus::of(Kind::NotInstalled));
  // An unknown id reads the same as an add-on that is not installed; status alone cannot tell the
  // two apart.
  EXPECT_EQ(manager.status("nope"), AddonStatus::of(Kind::NotInstalled));
  // The count covers the entries without files too: only two of the nine are installed here. It
  // has to follow when the catalogue grows or shrinks.
  EXPECT_TRUE(log.contains("[AddonManager] Initialized with 9 addons (data_dir: " + rig.data_dir().string() + ")"));

  const auto lada = manager.addon_info("lada");
  ASSERT_TRUE(lada);
  EXPECT_FALSE(lada->installed);
  EXPECT_EQ(lada->license, std::string(LADA_LICENSE));
  ASSERT_TRUE(lada->readiness);
  // Compared as parsed JSON, so the order of the keys does not matter, but the keys holding null
  // must be present.
  EXPECT_EQ(lada::readiness_to_json(*lada->readiness),
            nlohmann::json::parse(R"({"active_backend":null,"configured_backend":"auto","probe_evidence":null,)"
                                  R"("reason":"Install the LADA add-on to enable video restoration","status":"not_installed"})"));
  const auto cast = manager.addon_info("cast");
  ASSERT_TRUE(cast);
  EXPECT_TRUE(cast->installed);
  EXPECT_FALSE(cast->license || cast->readiness);
  // Ids are matched by exact case.
  EXPECT_FALSE(manager.addon_info("LADA"));
}

TEST(AddonManager, StartAndStopRefuseWhatTheyCannotDo) {
  AddonManagerRig rig;
  struct Case {
    const char* id;
    std::string start;
    std::string stop;
  };
  // Nothing is installed in this rig, yet "lada" and "curation-game" are refused for their kind.
  // That check therefore comes before the one for an installation, which only "cast" reaches.
  const Case cases[] = {
      {"nope", "Unknown addon: nope", "Unknown addon: nope"},
      {"lada", "Addon 'lada' is started only for an owned playback session",
       "Addon 'lada' is stopped with its owned playback session"},
      {"curation-game", "Addon 'curation-game' does not require a sidecar",
       "Addon 'curation-game' does not require a sidecar"},
      {"cast", "Addon 'cast' is not installed", "<success>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Start runs before stop on the same manager, so the stop of "cast" also shows that a refused
    // start leaves nothing in its way.
    EXPECT_EQ(error_of(rig.start(c.id)), c.start);
    EXPECT_EQ(error_of(rig.stop(c.id)), c.stop);
  }
  // The stop of an add-on that is not installed settles it as not installed.
  EXPECT_EQ(rig.manager().status("cast"), AddonStatus::of(Kind::NotInstalled));
}

// The venv folder is empty, which is enough to count as installed at first; the missing
// interpreter is noticed only by the start.
TEST(AddonManager, AnEnvironmentWithoutItsInterpreterIsAnErrorAndAStopSettlesItAsInstalled) {
  AddonManagerRig rig([](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "addons" / "whisper-subtitles" / "venv");
    test::write_file(data / "addons" / "whisper-subtitles" / "installed.json", "{\"installed\":true}\n");
  });
  EXPECT_EQ(error_of(rig.start("whisper-subtitles")), "Virtual environment python binary not found");
  // The status keeps a shorter text than the one the caller got, so the two strings have to be
  // checked separately.
  EXPECT_EQ(rig.manager().status("whisper-subtitles"), AddonStatus::error("venv python not found"));
  // An add-on that is not running stops without a signal; it stays off.
  EXPECT_EQ(error_of(rig.stop("whisper-subtitles")), "<success>");
  EXPECT_EQ(rig.manager().status("whisper-subtitles"), AddonStatus::of(Kind::Installed));
  // The prepared folder has no state.json: the stop writes it. The text is compared exactly,
  // including the two-space indent and the absence of a final newline.
  EXPECT_EQ(test::read_file(rig.data_dir() / "addons" / "whisper-subtitles" / "state.json"),
            "{\n  \"enabled\": false\n}");
}

TEST(AddonManager, AMaintenanceClaimKeepsStartsStopsAndOtherClaimsOut) {
  AddonManagerRig rig([](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "addons" / "whisper-subtitles" / "venv");
    test::write_file(data / "addons" / "whisper-subtitles" / "installed.json", "{\"installed\":true}\n");
  });
  auto& manager = rig.manager();
  EXPECT_EQ(manager.mark_repairing("nope").error, "No state for addon 'nope'");
  // The first claim moves the add-on to Repairing and reports whether it was running, which it was
  // not, since nothing started it.
  const auto claim = manager.mark_repairing("whisper-subtitles");
  EXPECT_FALSE(claim.error);
  EXPECT_FALSE(claim.was_running);
  // Claims do not nest: a second one is refused even though it asks for the same thing.
  EXPECT_EQ(manager.mark_repairing("whisper-subtitles").error, "Addon 'whisper-subtitles' is already changing state");
  EXPECT_EQ(error_of(rig.start("whisper-subtitles")), "Addon 'whisper-subtitles' is already changing state");
  EXPECT_EQ(error_of(rig.stop("whisper-subtitles")), "Addon 'whisper-subtitles' is being repaired");
  // The maintenance run's own stop keeps the claim.
  EXPECT_EQ(error_of(rig.spawn(manager.stop_addon("whisper-subtitles", true)).get()), "<success>");
  // An ordinary stop would have settled the add-on as Installed; the one called with true leaves
  // Repairing in place.
  EXPECT_EQ(manager.status("whisper-subtitles"), AddonStatus::of(Kind::Repairing));
  // set_status overwrites the claim without asking who holds it.
  manager.set_status("whisper-subtitles", AddonStatus::error("Internal error: broken"));
  EXPECT_EQ(manager.status("whisper-subtitles"), AddonStatus::error("Internal error: broken"));
  // Setting a status for an unknown id is dropped silently and creates no entry.
  manager.set_status("nope", AddonStatus::of(Kind::Installed));
  EXPECT_EQ(manager.status("nope"), AddonStatus::of(Kind::NotInstalled));
}

TEST(AddonManager, UninstallRemovesTheFolderAndForLadaItsStaleStagingData) {
  AddonManagerRig rig([](const std::filesystem::path& data) {
    const auto addons = data / "addons";
    std::filesystem::create_directories(addons / "cast" / "venv" / "bin");
    test::write_file(addons / "cast" / "state.json", "{\n  \"enabled\": true\n}");
    std::filesystem::create_directories(addons / "lada");
    // The names probe the edge of the prefix match: ".lada-backup-" has nothing after its dash and
    // still goes, while ".lada-staging" lacks the dash and stays. The inner folder makes each one
    // non-empty, so removal has to be recursive.
    for (const char* name : {".lada-staging-1", ".lada-backup-", ".lada-backup-x", ".lada-staging", "other"})
      std::filesystem::create_directories(addons / name / "inner");
    // A link in an add-on's place goes; what it points at stays.
    std::filesystem::create_directories(data / "elsewhere");
    std::filesystem::create_directory_symlink(data / "elsewhere", addons / "svp");
  });
  auto& manager = rig.manager();
  const auto addons = rig.data_dir() / "addons";
  EXPECT_EQ(error_of(manager.uninstall_addon("nope")), "Unknown addon: nope");
  // Uninstall is called under a maintenance claim, which does not block it; afterwards the add-on
  // is NotInstalled and no longer Repairing.
  ASSERT_FALSE(manager.mark_repairing("cast").error);
  EXPECT_EQ(error_of(manager.uninstall_addon("cast")), "<success>");
  EXPECT_FALSE(std::filesystem::exists(addons / "cast"));
  EXPECT_EQ(manager.status("cast"), AddonStatus::of(Kind::NotInstalled));

  EXPECT_EQ(error_of(manager.uninstall_addon("svp")), "<success>");
  // symlink_status looks at the link itself, where a plain exists on the path would follow it to
  // the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(addons / "svp")));
  EXPECT_TRUE(std::filesystem::exists(rig.data_dir() / "elsewhere"));

  EXPECT_EQ(error_of(manager.uninstall_addon("lada")), "<success>");
  for (const char* gone : {"lada", ".lada-staging-1", ".lada-backup-", ".lada-backup-x"})
    EXPECT_FALSE(std::filesystem::exists(addons / gone)) << gone;
  for (const char* kept : {".lada-staging", "other"}) EXPECT_TRUE(std::filesystem::exists(addons / kept)) << kept;
  // A folder that is not there is uninstalled all the same.
  EXPECT_EQ(error_of(manager.uninstall_addon("age-detector")), "<success>");
}

TEST(AddonManager, DirectorySyncAndStaleDataReportTheirFailures) {
  test::TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path()));
  const auto missing = sync_directory(dir.path() / "missing");
  ASSERT_TRUE(missing.error);
  // Only the prefix is fixed here; what follows it is left open.
  EXPECT_TRUE(missing.error->starts_with("Failed to sync LADA installation directory: ")) << *missing.error;
  // A folder that cannot be listed is left alone.
  EXPECT_TRUE(remove_stale_lada_data(dir.path() / "missing"));
}

TEST(AddonManager, LadaOperationsTakeTheirGuardWithoutWaiting) {
  AddonManagerRig rig;
  auto& manager = rig.manager();
  // The guard is free, so this answer comes from the missing installation and not from a busy
  // manager.
  auto readiness = rig.spawn(manager.verify_lada(std::chrono::seconds(300))).get();
  EXPECT_EQ(readiness.status, lada::LadaReadinessStatus::NotInstalled);
  EXPECT_EQ(readiness.reason, std::string(lada::INSTALL_HINT));
  // The default build carries no release: the installation refuses, and the
  // add-on that was not installed shows why.
  const std::string refused(lada_install::NO_TRUSTED_RELEASE_TEXT);
  EXPECT_EQ(error_of(rig.spawn(manager.install_lada(true)).get()), refused);
  // A refused installation must also clear the in-progress mark.
  EXPECT_FALSE(manager.lada_install_in_progress());
  EXPECT_EQ(manager.status("lada"), AddonStatus::error(refused));
  // The readiness shown by addon_info follows the stored error: it was NotInstalled with the
  // install hint before, and is now RuntimeFailure with the refusal as its reason.
  EXPECT_EQ(manager.addon_info("lada")->readiness->status, lada::LadaReadinessStatus::RuntimeFailure);
  EXPECT_EQ(manager.addon_info("lada")->readiness->reason, refused);
  // ... and names no source to read.
  EXPECT_FALSE(manager.addon_info("lada")->source_url.has_value());
  {
    // Holds the guard until the end of this block. The calls below are waited for inside it, so if
    // they queued for the guard instead of answering at once, the test would hang.
    auto held = rig.spawn(manager.lock_lada_operations()).get();
    auto busy = rig.spawn(manager.verify_lada(std::chrono::seconds(300))).get();
    EXPECT_EQ(busy.status, lada::LadaReadinessStatus::Probing);
    EXPECT_EQ(busy.reason, std::string("Another LADA operation is already in progress"));
    EXPECT_EQ(error_of(rig.spawn(manager.install_lada(true)).get()), "Another LADA operation is already in progress");
    // Neither busy answer is kept.
    EXPECT_EQ(manager.addon_info("lada")->readiness->status, lada::LadaReadinessStatus::RuntimeFailure);
    // Had the busy refusal been stored like the earlier one, its text would stand here instead.
    EXPECT_EQ(manager.status("lada"), AddonStatus::error(refused));
  }
  // With the guard released, verification runs again and reports NotInstalled, even though the
  // stored status is still the error.
  EXPECT_EQ(rig.spawn(manager.verify_lada(std::chrono::seconds(1))).get().status, lada::LadaReadinessStatus::NotInstalled);
}

TEST(AddonManager, TheStopOfAllRefusesLaterStartsAndShowsInstalledAddonsStopped) {
  test::LogCapture log;
  AddonManagerRig rig([](const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "addons" / "whisper-subtitles" / "venv");
    test::write_file(data / "addons" / "whisper-subtitles" / "installed.json", "{\"installed\":true}\n");
  });
  rig.spawn(rig.manager().stop_all()).get();
  // Stopped is shown although the add-on never ran; being installed is enough, while "cast" below
  // keeps NotInstalled.
  EXPECT_EQ(rig.manager().status("whisper-subtitles"), AddonStatus::of(Kind::Stopped));
  EXPECT_EQ(rig.manager().status("cast"), AddonStatus::of(Kind::NotInstalled));
  // The venv has no interpreter, so a start that got further would report that instead: the
  // shutdown check comes first.
  EXPECT_EQ(error_of(rig.start("whisper-subtitles")), "Application shutdown is in progress");
  EXPECT_TRUE(log.contains("[AddonManager] Stopping all running addons..."));
  EXPECT_TRUE(log.contains("[AddonManager] All addons stopped"));
}

}  // namespace
}  // namespace quillmarsh::addons::manager
