// The end of a LADA installation on real files: the record files of a
// deployment, the switch of a staged deployment into addons/lada with its
// rollback copy, and the repair of what an interrupted switch left behind.
#include "addons/lada_install/activation.h"
#include "addons/lada_install/assembly.h"
#include "support/lada_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

namespace quillmarsh::addons::lada_install {
namespace {

namespace fs = std::filesystem;
using lada::LadaBackend;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The digest is one character repeated 64 times, the length of a SHA-256 in hex. Different
// characters make a mix-up between two models visible.
LadaModel model(const std::string& name, const std::string& role, const std::string& variant, bool is_default,
                std::uint64_t size, char digit) {
  return LadaModel{name, role, variant, is_default, size, std::string(64, digit), "https://models.example/" + name};
}

// A manifest of the test release: two models, both backends, all packages.
LadaReleaseManifest test_manifest() {
  // The revisions come from the shared test release, so the tests can compare the written records
  // with that same source.
  const auto release = test::test_lada_release();
  LadaReleaseManifest manifest;
  manifest.schema_version = 1;
  manifest.addon_id = "lada";
  manifest.version = "0.1.0";
  manifest.protocol_version = 1;
  manifest.license = "AGPL-3.0-only";
  manifest.source_url = "https://source.example/lada.tar.zst";
  manifest.upstream = {"https://upstream.example/lada", release.upstream_revision, "AGPL-3.0-only"};
  manifest.model_repository = {"https://models.example/lada", release.model_revision, "AGPL-3.0-only"};
  // The two models differ in each value, the default flag included, so a swapped order or a field
  // taken from the wrong model shows up.
  manifest.models = {
      model("lada_mosaic_detection_model_v3.1_fast.pt", "detection", "fast", true, 12, '1'),
      model("lada_mosaic_restoration_model_generic_v1.2.pth", "restoration", "generic", false, 34, '2'),
  };
  manifest.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  manifest.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  // Sizes and digests differ from package to package for the same reason.
  manifest.packages = {
      {"linux_x86_64_common", {"https://release.example/common.tar.zst", std::string(64, 'a'), 100, 200}},
      {"linux_x86_64_cuda", {"https://release.example/cuda.tar.zst", std::string(64, 'b'), 300, 400}},
      {"linux_x86_64_xpu", {"https://release.example/xpu.tar.zst", std::string(64, 'd'), 500, 600}},
      {"model_bundle", {"https://release.example/models.tar.zst", std::string(64, 'c'), 700, 800}},
  };
  manifest.corresponding_source = {"https://release.example/source.tar.zst", std::string(64, 'e'), 900, std::nullopt};
  return manifest;
}

// Keys come in the order the object iterates them, so comparing with a list checks the names and
// their order at once.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The names directly in `dir`.
std::set<std::string> entries_of(const fs::path& dir) {
  // A set, because the order of a directory listing is not specified.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A deployment folder holding one marker file, so a test can tell them apart.
void plant(const fs::path& dir, const std::string& marker) {
  // The marker lies one level down in runtime, so a test that finds it knows the folder was moved
  // with its contents.
  fs::create_directories(dir / "runtime");
  write_file(dir / "runtime" / "marker", marker);
}

std::string marker_of(const fs::path& dir) { return read_file(dir / "runtime" / "marker"); }

// ---------------------------------------------------------------------------
// write_synced_file

TEST(LadaWriteSyncedFile, CreatesTruncatesAndKeepsTheBytesExactly) {
  // Overwriting a longer file is the point: 4096 bytes are there before, and any left behind the
  // short record would break the comparison.
  TempDir dir;
  const fs::path target = dir / "record.json";
  write_file(target, std::string(4096, 'x'));
  // The zero byte in the middle would cut the text short if it were handled as a C string; "tail"
  // must still arrive.
  const std::string bytes = std::string("{\n  \"a\": 1\n}") + '\0' + "tail";
  ASSERT_EQ(write_synced_file(target, bytes, "LADA test record"), std::nullopt);
  EXPECT_EQ(read_file(target), bytes);
}

// With a umask of 022 the mode 0666 becomes 0644. The umask is set here so that the result does
// not depend on the environment the tests run in.
TEST(LadaWriteSyncedFile, NewFilesGetMode0666BeforeTheUmask) {
  TempDir dir;
  const test::ScopedUmask umask(022);
  ASSERT_EQ(write_synced_file(dir / "a", "x", "LADA test record"), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &info), 0);
  // Only the permission bits are compared; st_mode also holds the file type.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Parent folders are not created on the way. The message is made of the caller's description and
// the system's error text.
TEST(LadaWriteSyncedFile, AFileThatCannotBeCreatedNamesTheDescription) {
  TempDir dir;
  EXPECT_EQ(write_synced_file(dir / "missing" / "probe.json", "{}", "LADA probe configuration"),
            std::optional<std::string>("Failed to create LADA probe configuration: No such file or directory"));
}

// ---------------------------------------------------------------------------
// probe_config and write_deployment_records

TEST(LadaProbeConfig, HoldsTheConstantsAndTheModelsInManifestOrderWithKeysAscending) {
  const LadaReleaseManifest manifest = test_manifest();
  // The folder is only text here: nothing has been made at that path, and the configuration is
  // built without it.
  const json config = probe_config(manifest, "/data/addons/.lada-staging-1", LadaBackend::Cuda);
  const auto release = test::test_lada_release();
  const std::string text = config.dump(2);

  EXPECT_EQ(keys_of(config), (std::vector<std::string>{"expected_upstream_revision", "fp16", "max_probe_seconds",
                                                       "model_probe_frames", "model_probe_size", "model_revision",
                                                       "models", "protocol_version", "requested_backend",
                                                       "upstream_revision"}));
  EXPECT_EQ(config["expected_upstream_revision"], release.upstream_revision);
  EXPECT_EQ(config["upstream_revision"], release.upstream_revision);
  EXPECT_EQ(config["model_revision"], release.model_revision);
  EXPECT_EQ(config["fp16"], true);
  EXPECT_TRUE(config["max_probe_seconds"].is_number_float());
  // Checked in the dumped text as well, since the value must be written as 90.0 and not as the
  // integer 90.
  EXPECT_NE(text.find("\"max_probe_seconds\": 90.0,"), std::string::npos) << text;
  EXPECT_EQ(config["model_probe_frames"], 2);
  EXPECT_EQ(config["model_probe_size"], 256);
  EXPECT_EQ(config["protocol_version"], 1);
  EXPECT_EQ(config["requested_backend"], "cuda");

  // Stops the test on a wrong count, as the loop indexes both lists by the manifest's positions.
  ASSERT_EQ(config["models"].size(), 2u);
  for (std::size_t i = 0; i < manifest.models.size(); ++i) {
    const json& entry = config["models"][i];
    const LadaModel& expected = manifest.models[i];
    EXPECT_EQ(keys_of(entry),
              (std::vector<std::string>{"default", "name", "path", "role", "sha256", "size", "variant"}));
    EXPECT_EQ(entry["name"], expected.name);
    // Path is the given folder, then models, then the model's name, so it changes with the folder
    // the configuration is built for.
    EXPECT_EQ(entry["path"], "/data/addons/.lada-staging-1/models/" + expected.name);
    EXPECT_EQ(entry["default"], expected.is_default);
    EXPECT_EQ(entry["role"], expected.role);
    EXPECT_EQ(entry["variant"], expected.variant);
    EXPECT_EQ(entry["sha256"], expected.sha256);
    EXPECT_EQ(entry["size"], expected.size);
  }
}

// Auto is passed through as "auto" and not resolved to a backend at this point.
TEST(LadaProbeConfig, RequestedBackendIsThePreferenceAsText) {
  const struct {
    LadaBackend preference;
    const char* text;
  } cases[] = {{LadaBackend::Auto, "auto"}, {LadaBackend::Cuda, "cuda"}, {LadaBackend::Xpu, "xpu"}};
  for (const auto& row : cases)
    EXPECT_EQ(probe_config(test_manifest(), "/d", row.preference)["requested_backend"], row.text);
}

// The same records are written twice to the staging folder, first with paths that point into it
// and then with paths for the place it will be moved to. The second call has to replace the files
// of the first.
TEST(LadaDeploymentRecords, BothCallsWriteIntoStagingAndTheSecondNamesTheLiveFolder) {
  TempDir data;
  const fs::path addons = data / "addons";
  const fs::path staging = addons / ".lada-staging-0b1f";
  const fs::path live = addons / "lada";
  fs::create_directories(staging);
  const LadaReleaseManifest manifest = test_manifest();

  // The root decides only which paths stand inside the records. The folder they are written to is
  // staging in both calls.
  const struct {
    const char* name;
    fs::path root;
  } calls[] = {{"staging paths", staging}, {"live paths", live}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const lada::LadaDeployment record = build_deployment(call.root, manifest, LadaBackend::Cuda, "linux_x86_64_cuda");
    // The record is built for CUDA but the preference passed is auto, so the check on
    // requested_backend shows that the preference is what gets written.
    ASSERT_EQ(write_deployment_records(staging, manifest, record, LadaBackend::Auto), std::nullopt);

    const std::string deployment_text = read_file(staging / "deployment.json");
    EXPECT_EQ(deployment_text, lada::serialise_deployment(record));
    // Parsing the file again shows that what was written can also be read back with the paths of
    // this call.
    const auto parsed = lada::parse_deployment(deployment_text);
    ASSERT_TRUE(std::holds_alternative<lada::LadaDeployment>(parsed));
    EXPECT_EQ(std::get<lada::LadaDeployment>(parsed).executable, call.root / "runtime/bin/quillmarsh-lada-sidecar");
    EXPECT_EQ(std::get<lada::LadaDeployment>(parsed).probe_config, call.root / "probe.json");

    const std::string probe_text = read_file(staging / "probe.json");
    EXPECT_EQ(probe_text, probe_config(manifest, call.root, LadaBackend::Auto).dump(2));
    // The text ends with the closing brace; no line feed is added after it.
    EXPECT_NE(probe_text.back(), '\n');
    const json probe = json::parse(probe_text);
    EXPECT_EQ(probe["requested_backend"], "auto");
    for (const json& entry : probe["models"])
      EXPECT_EQ(fs::path(entry["path"].get<std::string>()).parent_path(), call.root / "models");

    std::string manifest_text;
    ASSERT_EQ(serialise_release_manifest(manifest, manifest_text), std::nullopt);
    EXPECT_EQ(read_file(staging / "release-manifest.json"), manifest_text);
  }
  // The full listing also shows that no temporary file is left beside the three records.
  EXPECT_EQ(entries_of(staging), (std::set<std::string>{"deployment.json", "probe.json", "release-manifest.json"}));
  // Naming the live folder in the records must not create it.
  EXPECT_FALSE(fs::exists(live));
}

// A bare file name has no parent folder. It is refused before the first write, so not even the
// other two records appear.
TEST(LadaDeploymentRecords, AProbeConfigurationWithoutAFolderWritesNothing) {
  TempDir dir;
  lada::LadaDeployment record = build_deployment(dir.path(), test_manifest(), LadaBackend::Cuda, "linux_x86_64_cuda");
  record.probe_config = "probe.json";
  EXPECT_EQ(write_deployment_records(dir.path(), test_manifest(), record, LadaBackend::Auto),
            std::optional<std::string>("LADA probe configuration has no deployment directory"));
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

// The message names the probe configuration, which shows that it is written before the other
// records.
TEST(LadaDeploymentRecords, AMissingFolderFailsOnTheFirstRecord) {
  TempDir dir;
  const fs::path missing = dir / "gone";
  const lada::LadaDeployment record = build_deployment(missing, test_manifest(), LadaBackend::Cuda, "linux_x86_64_cuda");
  EXPECT_EQ(write_deployment_records(missing, test_manifest(), record, LadaBackend::Auto),
            std::optional<std::string>("Failed to create LADA probe configuration: No such file or directory"));
}

// The byte 0xff cannot occur in UTF-8, while a Linux path may hold it. JSON text cannot carry such
// a path, so the failure must come back as a message, and before any file is written.
TEST(LadaDeploymentRecords, AFolderWhosePathIsNotUtf8IsASerializationFailure) {
  TempDir data;
  const fs::path root = data / "addons-\xff";
  fs::create_directories(root);
  const lada::LadaDeployment record = build_deployment(root, test_manifest(), LadaBackend::Cuda, "linux_x86_64_cuda");
  const Done result = write_deployment_records(root, test_manifest(), record, LadaBackend::Auto);
  ASSERT_TRUE(result.has_value());
  // Only the start is compared, as the rest is the JSON library's own wording.
  EXPECT_TRUE(result->starts_with("Failed to serialize LADA probe configuration: ")) << *result;
  EXPECT_TRUE(entries_of(root).empty());
}

// ---------------------------------------------------------------------------
// activate_deployment

struct ActivationCase {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* active_before;    // marker of addons/lada before, or null when absent
  const char* leftover_backup;  // marker of a stale rollback folder, or null
  // When false, the switch has nothing to move in and must fail.
  bool staging_present;
  // Only a prefix, because the cause from the system follows it.
  std::optional<std::string> error_prefix;  // the failure expected, or success
  const char* active_after;                 // marker of addons/lada after, or null when absent
};

class LadaActivation : public ::testing::TestWithParam<ActivationCase> {};

// Sets up the folders a row asks for, runs one switch and looks at what is left. Success and
// failure share the rule that no rollback folder remains.
TEST_P(LadaActivation, SwitchesOrPutsThePreviousDeploymentBack) {
  const ActivationCase& row = GetParam();
  TempDir data;
  const fs::path addons = data / "addons";
  const fs::path staging = addons / ".lada-staging-7";
  const fs::path active = addons / "lada";
  const fs::path rollback = addons / ".lada-backup-7";
  fs::create_directories(addons);
  if (row.active_before) plant(active, row.active_before);
  if (row.leftover_backup) plant(rollback, row.leftover_backup);
  if (row.staging_present) plant(staging, "new");
  // Starts before the switch so that its warnings are caught.
  const test::LogCapture log;

  const Done result = activate_deployment(staging, active, rollback);

  if (row.error_prefix) {
    ASSERT_TRUE(result.has_value());
    // The prefix holds the fixed message; the size check after it makes sure that a cause was
    // added.
    EXPECT_TRUE(result->starts_with(*row.error_prefix)) << *result;
    EXPECT_GT(result->size(), row.error_prefix->size()) << "the cause follows the message";
  } else {
    EXPECT_EQ(result, std::nullopt);
  }
  if (row.active_after) {
    EXPECT_EQ(marker_of(active), row.active_after);
  } else {
    EXPECT_FALSE(fs::exists(active));
  }
  // On success the old deployment is discarded; on failure it must be back in addons/lada, which
  // the marker check above confirms with "old".
  EXPECT_FALSE(fs::exists(rollback)) << "no rollback folder remains";
  // Limited to success: there the staging folder has become lada, so nothing else may be left.
  if (!row.error_prefix) {
    EXPECT_EQ(entries_of(addons), (std::set<std::string>{"lada"}));
  }
  EXPECT_TRUE(log.matching("LADA deployment").empty()) << "a clean switch warns of nothing";
}

// The rows pair a first install with a reinstall, each with a clean start, a stale rollback folder
// and a missing staging folder. The marker "stale" must never become the active one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LadaActivation,
    ::testing::Values(
        ActivationCase{"first_install", nullptr, nullptr, true, std::nullopt, "new"},
        ActivationCase{"reinstall", "old", nullptr, true, std::nullopt, "new"},
        ActivationCase{"leftover_rollback_removed_first", "old", "stale", true, std::nullopt, "new"},
        ActivationCase{"leftover_rollback_on_first_install", nullptr, "stale", true, std::nullopt, "new"},
        ActivationCase{"missing_staging_on_reinstall", "old", nullptr, false,
                       "Failed to activate the verified LADA deployment: ", "old"},
        ActivationCase{"missing_staging_on_first_install", nullptr, nullptr, false,
                       "Failed to activate the verified LADA deployment: ", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The relative path "lada" has an empty parent path, so it is refused with a message of its own
// instead of working in the current folder.
TEST(LadaActivationPaths, AnActiveFolderWithoutParentIsRefused) {
  EXPECT_EQ(activate_deployment(".lada-staging-1", "lada", ".lada-backup-1"),
            std::optional<std::string>("LADA deployment has no managed parent directory"));
}

// ---------------------------------------------------------------------------
// recover_interrupted_deployment

struct RecoveryCase {
  const char* name;
  bool live;
  std::vector<std::string> rollbacks;
  std::vector<std::string> stagings;
  // Compared as a whole, unlike the prefix in the activation cases, since no system error is part
  // of it.
  std::optional<std::string> error;
  // What the row's own folders leave behind; the test adds the three bystanders itself.
  std::set<std::string> remaining;
  const char* live_after;  // marker of addons/lada after, or null when absent
};

class LadaRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// Recovery depends on what is found: a live deployment makes all leftovers disposable, a single
// rollback without one is restored, and several rollbacks without one are an error that leaves
// everything in place.
TEST_P(LadaRecovery, PutsTheAddOnsFolderInOrder) {
  const RecoveryCase& row = GetParam();
  TempDir data;
  const fs::path addons = data / "addons";
  fs::create_directories(addons);
  // Entries the recovery must leave alone whatever it does.
  fs::create_directories(addons / "python");
  // Near misses for the name match: this one lacks the hyphen after "staging", and the next has
  // the prefix but not at its start.
  write_file(addons / ".lada-stagingx", "x");
  write_file(addons / "x.lada-backup-1", "x");
  if (row.live) plant(addons / "lada", "live");
  // Each folder gets its own name as marker, so its contents tell where they came from.
  for (const std::string& name : row.rollbacks) plant(addons / name, name);
  for (const std::string& name : row.stagings) plant(addons / name, name);

  EXPECT_EQ(recover_interrupted_deployment(addons), row.error);

  std::set<std::string> expected = row.remaining;
  expected.insert({"python", ".lada-stagingx", "x.lada-backup-1"});
  // The whole listing is compared, so a folder wrongly kept fails the test just as one wrongly
  // removed.
  EXPECT_EQ(entries_of(addons), expected);
  // A null live_after means that the marker is not looked at; whether lada exists is already
  // settled by the listing. The row with one rollback relies on this, and its contents are checked
  // in the separate test of the restored deployment.
  if (row.live_after) {
    EXPECT_EQ(marker_of(addons / "lada"), row.live_after);
  }
}

// BACKUP_A and STAGING_A share their ending, while STAGING_B has one that no rollback has.
// Cleaning up must take the staging folders in either case.
const std::string BACKUP_A = ".lada-backup-6f1c2d3e-0000-4000-8000-000000000001";
const std::string BACKUP_B = ".lada-backup-6f1c2d3e-0000-4000-8000-000000000002";
const std::string STAGING_A = ".lada-staging-6f1c2d3e-0000-4000-8000-000000000001";
const std::string STAGING_B = ".lada-staging-6f1c2d3e-0000-4000-8000-000000000003";
// Names are matched on their bytes: one that is not UTF-8 still counts.
const std::string STAGING_RAW = std::string(".lada-staging-") + "\xff\xfe";

// In the refused row the staging folder stays as well: the error comes before anything is removed.
// With a live deployment the same two rollbacks are no conflict and are discarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, LadaRecovery,
    ::testing::Values(
        RecoveryCase{"one_rollback_restored", false, {BACKUP_A}, {STAGING_A}, std::nullopt, {"lada"}, nullptr},
        RecoveryCase{"two_rollbacks_refused",
                     false,
                     {BACKUP_A, BACKUP_B},
                     {STAGING_A},
                     "Multiple LADA rollback deployments exist; refusing to discard them",
                     {BACKUP_A, BACKUP_B, STAGING_A},
                     nullptr},
        RecoveryCase{"live_discards_everything",
                     true,
                     {BACKUP_A, BACKUP_B},
                     {STAGING_A, STAGING_B, STAGING_RAW},
                     std::nullopt,
                     {"lada"},
                     "live"},
        RecoveryCase{"only_staging", false, {}, {STAGING_A, STAGING_RAW}, std::nullopt, {}, nullptr},
        RecoveryCase{"nothing_to_do", true, {}, {}, std::nullopt, {"lada"}, "live"}),
    [](const auto& info) { return std::string(info.param.name); });

// The markers tell the two candidates apart. The half-installed staging folder must not be the one
// that becomes live.
TEST(LadaRecoveryRestore, TheRestoredDeploymentIsTheRollbackItself) {
  TempDir data;
  const fs::path addons = data / "addons";
  plant(addons / BACKUP_A, "previous");
  plant(addons / STAGING_A, "half-installed");
  ASSERT_EQ(recover_interrupted_deployment(addons), std::nullopt);
  EXPECT_EQ(marker_of(addons / "lada"), "previous");
}

// The missing folder is not an error, and the recovery must not create it either.
TEST(LadaRecoveryRestore, AMissingAddOnsFolderIsNothingToRecover) {
  TempDir data;
  EXPECT_EQ(recover_interrupted_deployment(data / "addons"), std::nullopt);
  EXPECT_FALSE(fs::exists(data / "addons"));
}

// The entry's name decides, not its type, so a plain file with a staging name is cleared away like
// a folder.
TEST(LadaRecoveryRestore, AStagingFileRatherThanAFolderIsRemovedToo) {
  TempDir data;
  const fs::path addons = data / "addons";
  fs::create_directories(addons);
  write_file(addons / STAGING_A, "not a folder");
  ASSERT_EQ(recover_interrupted_deployment(addons), std::nullopt);
  EXPECT_TRUE(entries_of(addons).empty());
}

}  // namespace
}  // namespace quillmarsh::addons::lada_install
