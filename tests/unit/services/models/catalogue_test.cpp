/*
 * Checks the built-in model list and what is reported about each model: its files, its download
 * addresses, and a JSON record of its state. That record draws on two sources, the files in the
 * data directory and the ModelDownloads map. The map decides status, progress and error when it
 * has an entry for the model, while on_disk comes from the files alone. The tests use temporary
 * data directories and fetch nothing; the one job that is run has no pinned files and must fail by
 * itself.
 */
#include "services/models/catalogue.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace quillmarsh::services::models {
namespace {

namespace fs = std::filesystem;

// Callers keep the reference after this returns, so the catalogue has to outlive the call.
const ModelCatalogEntry& entry(const std::string& id) {
  const ModelCatalogEntry* found = find_model(*compiled_catalogue(), id);
  EXPECT_NE(found, nullptr) << id;
  return *found;
}

TEST(ModelCatalogue, FourEntriesInOrderWithTheirFiles) {
  const ModelCatalogue& catalogue = *compiled_catalogue();
  // This stops the test on a wrong count, because the loop below indexes the catalogue by
  // position.
  ASSERT_EQ(catalogue.size(), 4u);
  struct Expected {
    std::string id, display_name, description, directory;
    std::vector<std::string> files;
  };
  // Entries are compared by index, so reordering the catalogue fails here even if its content is
  // unchanged.
  const std::vector<Expected> expected = {
      {"vit-v3", "ViT V3", "WD14 ViT V3 image tagger", "tagger/vit-v3", {"model.onnx", "selected_tags.csv"}},
      {"eva02-large-v3", "EVA02 Large V3", "Higher-quality WD14 EVA02 Large V3 image tagger",
       "tagger/eva02-large-v3", {"model.onnx", "selected_tags.csv"}},
      {"swinv2-v3", "SwinV2 V3", "WD14 SwinV2 V3 image tagger", "tagger/swinv2-v3", {"model.onnx", "selected_tags.csv"}},
      {"age-detector", "Age Detection Model", "Deep learning model for apparent age detection", "age-detector",
       {"model.onnx"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(catalogue[i].id, expected[i].id);
    EXPECT_EQ(catalogue[i].display_name, expected[i].display_name);
    EXPECT_EQ(catalogue[i].description, expected[i].description);
    EXPECT_EQ(catalogue[i].directory, expected[i].directory);
    std::vector<std::string> names;
    for (const ModelFile& file : catalogue[i].files) {
      names.push_back(file.file_name);
      // This build sets no pins: nothing may be fetched.
      EXPECT_FALSE(file.pinned());
    }
    // The order of the files counts too, as the names are collected in catalogue order.
    EXPECT_EQ(names, expected[i].files);
  }
}

TEST(ModelCatalogue, FindsOnlyTheExactId) {
  // No trimming or case folding takes place, and neither the display name nor the directory stands
  // in for the id.
  for (const char* other : {"VIT-V3", "", " vit-v3", "vit-v3 ", "ViT V3", "tagger/vit-v3"})
    EXPECT_EQ(find_model(*compiled_catalogue(), other), nullptr) << other;
  EXPECT_EQ(find_model(*compiled_catalogue(), "age-detector")->id, "age-detector");
}

TEST(ModelCatalogue, HubAddressesUseThePinnedRevision) {
  // Forty hex digits have the form of a full commit id. A branch name such as main, or 39 digits,
  // gives an empty address below.
  const std::string revision(40, 'a');
  EXPECT_EQ(hub_file_url("https://hub.example", "owner", "wd-vit-tagger-v3", revision, "model.onnx"),
            "https://hub.example/owner/wd-vit-tagger-v3/resolve/" + revision + "/model.onnx");
  // The slash at the end of the base must not be doubled in the address.
  EXPECT_EQ(hub_file_url("https://hub.example/", "owner", "repo", revision, "model.onnx"),
            "https://hub.example/owner/repo/resolve/" + revision + "/model.onnx");
  // Any missing part, or a revision that is no commit id, gives no address.
  EXPECT_EQ(hub_file_url("", "owner", "repo", revision, "model.onnx"), "");
  EXPECT_EQ(hub_file_url("https://hub.example", "", "repo", revision, "model.onnx"), "");
  EXPECT_EQ(hub_file_url("https://hub.example", "owner", "repo", "main", "model.onnx"), "");
  EXPECT_EQ(hub_file_url("https://hub.example", "owner", "repo", std::string(39, 'a'), "model.onnx"), "");

  // This has what a pin needs: an https address, a size above zero and 64 lower-case hex digits.
  // The copies below each spoil one of these, so each condition is tested by itself.
  ModelFile file{"https://h/x", "model.onnx", 10, std::string(64, 'a')};
  EXPECT_TRUE(file.pinned());
  ModelFile plain = file;
  plain.url = "http://h/x";
  ModelFile no_size = file;
  no_size.size = 0;
  ModelFile upper = file;
  upper.sha256 = std::string(64, 'A');
  for (const ModelFile& incomplete : {plain, no_size, upper}) EXPECT_FALSE(incomplete.pinned());
}

// One data directory per case, with what it puts into vit-v3's folder.
TEST(ModelCatalogue, OnDiskRules) {
  // prepare gets the model's folder, which already exists and is empty.
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    bool on_disk;
  };
  // A model is on disk when each of its files is there under its final name as a regular file.
  // Size does not matter, so empty files pass. Links are followed: one to a regular file counts,
  // while a dangling one does not. A .part file is not taken for the finished one.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, false},
      {"model.onnx only",
       [](const fs::path& dir) { test::write_file(dir / "model.onnx", "m"); }, false},
      {"both files",
       [](const fs::path& dir) {
         test::write_file(dir / "model.onnx", "m");
         test::write_file(dir / "selected_tags.csv", "t");
       },
       true},
      {"empty files count",
       [](const fs::path& dir) {
         test::write_file(dir / "model.onnx", "");
         test::write_file(dir / "selected_tags.csv", "");
       },
       true},
      {"a folder named model.onnx",
       [](const fs::path& dir) {
         fs::create_directories(dir / "model.onnx");
         test::write_file(dir / "selected_tags.csv", "t");
       },
       false},
      {"a dangling link",
       [](const fs::path& dir) {
         fs::create_symlink(dir / "gone", dir / "model.onnx");
         test::write_file(dir / "selected_tags.csv", "t");
       },
       false},
      {"a link to a regular file",
       [](const fs::path& dir) {
         test::write_file(dir / "elsewhere.bin", "m");
         fs::create_symlink(dir / "elsewhere.bin", dir / "model.onnx");
         test::write_file(dir / "selected_tags.csv", "t");
       },
       true},
      {"a partial download only",
       [](const fs::path& dir) {
         test::write_file(dir / "model.onnx.part", "m");
         test::write_file(dir / "selected_tags.csv", "t");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so files left by an earlier case cannot satisfy a later
    // one.
    test::TempDir data;
    const ModelCatalogEntry& vit = entry("vit-v3");
    const fs::path dir = model_directory(data.path(), vit);
    EXPECT_EQ(dir, data.path() / "models" / "tagger" / "vit-v3");
    fs::create_directories(dir);
    c.prepare(dir);
    EXPECT_EQ(model_files_present(data.path(), vit), c.on_disk);
    // With no entry in the map, status and progress follow from the files: 100 if they are
    // present, 0 if not.
    ModelDownloads downloads;
    const nlohmann::json record = model_json(vit, data.path(), downloads);
    EXPECT_EQ(record["status"], c.on_disk ? "downloaded" : "not_downloaded");
    EXPECT_EQ(record["progress"], c.on_disk ? 100.0 : 0.0);
    EXPECT_EQ(record["on_disk"], c.on_disk);
    EXPECT_TRUE(record["error"].is_null());
  }
}

TEST(ModelCatalogue, FreshDataDirectoryRecords) {
  test::TempDir data;
  ModelDownloads downloads;
  const nlohmann::json list = models_json(*compiled_catalogue(), data.path(), downloads);
  // The list is an object whose one key is models, not a bare array.
  ASSERT_EQ(list.size(), 1u);
  const std::vector<std::string> ids = {"vit-v3", "eva02-large-v3", "swinv2-v3", "age-detector"};
  const std::vector<std::string> dirs = {"models/tagger/vit-v3", "models/tagger/eva02-large-v3",
                                         "models/tagger/swinv2-v3", "models/age-detector"};
  ASSERT_EQ(list["models"].size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const nlohmann::json& record = list["models"][i];
    SCOPED_TRACE(ids[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // The count guards the record's shape: a key added or removed fails here even though not every
    // key is compared below.
    EXPECT_EQ(keys.size(), 9u);
    EXPECT_EQ(record["name"], ids[i]);
    EXPECT_EQ(record["status"], "not_downloaded");
    EXPECT_EQ(record["progress"], 0);
    EXPECT_EQ(record["on_disk"], false);
    EXPECT_TRUE(record["error"].is_null());
    // The directory is reported with the data path in front, and it is given although nothing has
    // been created there.
    EXPECT_EQ(record["model_dir"], (data.path() / dirs[i]).string());
  }
  EXPECT_EQ(list["models"][3]["files"], nlohmann::json::array({"model.onnx"}));
  EXPECT_EQ(list["models"][0]["files"], nlohmann::json::array({"model.onnx", "selected_tags.csv"}));
}

TEST(ModelCatalogue, MapEntryColoursTheRecordButNotOnDisk) {
  test::TempDir data;
  const ModelCatalogEntry& vit = entry("vit-v3");
  ModelDownloads downloads;

  // Downloaded, then the files were deleted: the entry still speaks, the disk check does not agree.
  downloads.put("vit-v3", {ModelDownloadStatus::Downloaded, 100, std::nullopt});
  // The record is a snapshot, so it has to be built again after each change to the map.
  nlohmann::json record = model_json(vit, data.path(), downloads);
  EXPECT_EQ(record["status"], "downloaded");
  EXPECT_EQ(record["progress"], 100.0);
  EXPECT_EQ(record["on_disk"], false);

  // A failure keeps the progress it reached and says why.
  downloads.put("vit-v3", {ModelDownloadStatus::Downloading, 37.5, std::nullopt});
  // Only the status and the error change here, so the progress stays at 37.5 and is not reset to
  // 0.
  mark_download_failed(downloads, "vit-v3", "disk full");
  record = model_json(vit, data.path(), downloads);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["progress"], 37.5);
  EXPECT_EQ(record["error"], "disk full");

  // No entry: nothing is made.
  mark_download_failed(downloads, "swinv2-v3", "x");
  // A late failure for a model without an entry must not create one, or the model would show as
  // failed without a download having begun.
  EXPECT_EQ(downloads.get("swinv2-v3"), std::nullopt);
}

TEST(ModelCatalogue, BeginDownloadStartsOneJobAtATime) {
  ModelDownloads downloads;
  EXPECT_TRUE(downloads.begin_download("vit-v3"));
  downloads.set_progress("vit-v3", 12);
  // A refused request leaves the running job's entry alone, which is why the progress is still 12
  // on the next line.
  EXPECT_FALSE(downloads.begin_download("vit-v3"));
  EXPECT_EQ(downloads.get("vit-v3")->progress, 12);
  downloads.set_failed("vit-v3", "broken");
  // After a failure a new request starts afresh.
  EXPECT_TRUE(downloads.begin_download("vit-v3"));
  // The new start clears both the old progress and the old error.
  EXPECT_EQ(downloads.get("vit-v3")->progress, 0);
  EXPECT_EQ(downloads.get("vit-v3")->error, std::nullopt);
  downloads.set_downloaded("vit-v3");
  // A finished download does not block a new one; only a running one does.
  EXPECT_TRUE(downloads.begin_download("vit-v3"));
}

TEST(ModelCatalogue, UnpinnedJobFailsWithoutFetching) {
  test::TempDir data;
  auto downloads = std::make_shared<ModelDownloads>();
  const ModelCatalogEntry& vit = entry("vit-v3");
  // The job is given a model whose download has already begun, and the same map is then read for
  // the outcome.
  ASSERT_TRUE(downloads->begin_download("vit-v3"));
  // The outcome is read straight after this call, so the job must do its work before returning and
  // not in the background.
  run_model_download(downloads, "vit-v3", model_directory(data.path(), vit), vit.files);
  const auto progress = downloads->get("vit-v3");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->status, ModelDownloadStatus::Failed);
  // The message names the first of the model's two files, as the job stops there.
  EXPECT_EQ(progress->error, "No pinned download for model.onnx in this build");
  // The refusal comes before any partial file is created.
  EXPECT_FALSE(fs::exists(model_directory(data.path(), vit) / "model.onnx.part"));
}

}  // namespace
}  // namespace quillmarsh::services::models
