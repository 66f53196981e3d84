// The generation sidecar as the program writes it beside a stored picture:
// its exact text, what it is made of, the existing files it refuses to
// replace, and a folder swapped for a link while it is written.
#include "services/create/sidecar_writer.h"

#include "support/generation_sidecar.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
using namespace quillmarsh::services::create;
using quillmarsh::services::metadata::GenerationSidecar;
using quillmarsh::services::metadata::NoSidecar;
using quillmarsh::services::metadata::ReadError;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string PREFIX = "Could not save generation metadata: ";

// The failure's message, or "written".
std::string outcome(const std::function<void()>& write) {
  try {
    write();
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Invalid) << error.message();
    return error.message();
  }
  return "written";
}

// The reader's view: "none", "valid" or its error text.
std::string reader_view(const fs::path& image) {
  const auto result = services::metadata::read_generation_sidecar(image.string());
  if (std::holds_alternative<NoSidecar>(result)) return "none";
  if (std::holds_alternative<GenerationSidecar>(result)) return "valid";
  return std::get<ReadError>(result).message;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(fs::symlink_status(folder))) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SidecarWriter : public ::testing::Test {
 protected:
  ~SidecarWriter() override { set_sidecar_write_hook({}); }

  void picture(const std::vector<std::pair<std::string, std::string>>& chunks) {
    test::write_file(image_, test::png::picture_with_text(chunks));
    digest_ = test::sha256_hex(test::read_file(image_));
  }

  std::string write(const json* provenance) {
    return outcome([&] { write_generation_sidecar(image_, digest_, provenance); });
  }

  // The sidecar on disk: read back by the reader, equal to what the writer
  // builds, and byte for byte the text of `expected`.
  void expect_sidecar(const ordered_json& expected) {
    const fs::path path = test::sidecar_path(image_);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(test::read_file(path), test::sidecar_text(expected));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto read = services::metadata::read_generation_sidecar(image_.string());
    ASSERT_TRUE(std::holds_alternative<GenerationSidecar>(read)) << reader_view(image_);
    EXPECT_EQ(std::get<GenerationSidecar>(read),
              services::metadata::decode_generation_sidecar(test::sidecar_text(expected)));
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{path.filename().string()})
        << "a temporary file remains";
  }

  test::TempDir dir_;
  fs::path image_ = dir_ / "picture.png";
  std::string digest_;
};

const json FULL_PROVENANCE = json::parse(R"({
  "prompt_source": "executed_output", "prompt": "a red fox",
  "negative_prompt_source": "executed_output", "negative_prompt": "blurry",
  "seed": 18446744073709551615, "steps": 20, "cfg": 7, "sampler": "euler",
  "workflow": {"nodes": [{"type": "KSampler", "id": 3}], "links": [], "extra": {"z": 1, "a": {"y": 0.5, "b": 1e-7}}},
  "execution_prompt": {"4": {"inputs": {"unet_name": "flux.safetensors"}, "class_type": "UNETLoader"}},
  "execution": {"status": "success", "prompt_id": "p-1"}
})");

}  // namespace

TEST_F(SidecarWriter, NothingKnownGivesEveryMemberNullAndAnEmptyPngText) {
  picture({});
  ASSERT_EQ(write(nullptr), "written");
  EXPECT_EQ(test::read_file(test::sidecar_path(image_)), R"({
  "schema": "tarvo-create-output-v1",
  "image_sha256": ")" + digest_ + R"(",
  "generation": {
    "prompt": null,
    "negative_prompt": null,
    "model_name": null,
    "sampler": null,
    "seed": null,
    "steps": null,
    "cfg_scale": null,
    "source_format": null
  },
  "workflow": null,
  "execution_prompt": null,
  "execution": null,
  "png_text": {}
})");
  expect_sidecar(test::sidecar_document(image_, json::object()));
}

TEST_F(SidecarWriter, TheProvenanceIsWrittenWithSortedKeysAFractionForCfgAndTheSeedAsDigits) {
  picture({{"prompt", R"({"9": {"class_type": "Ignored", "inputs": {}}})"}, {"workflow", "[1]"}});
  ASSERT_EQ(write(&FULL_PROVENANCE), "written");
  const std::string png_prompt = R"({\"9\": {\"class_type\": \"Ignored\", \"inputs\": {}}})";
  EXPECT_EQ(test::read_file(test::sidecar_path(image_)), R"({
  "schema": "tarvo-create-output-v1",
  "image_sha256": ")" + digest_ + R"(",
  "generation": {
    "prompt": "a red fox",
    "negative_prompt": "blurry",
    "model_name": "flux.safetensors",
    "sampler": "euler",
    "seed": "18446744073709551615",
    "steps": 20,
    "cfg_scale": 7.0,
    "source_format": "comfyui"
  },
  "workflow": {
    "extra": {
      "a": {
        "b": 1e-07,
        "y": 0.5
      },
      "z": 1
    },
    "links": [],
    "nodes": [
      {
        "id": 3,
        "type": "KSampler"
      }
    ]
  },
  "execution_prompt": {
    "4": {
      "class_type": "UNETLoader",
      "inputs": {
        "unet_name": "flux.safetensors"
      }
    }
  },
  "execution": {
    "prompt_id": "p-1",
    "status": "success"
  },
  "png_text": {
    "prompt": ")" + png_prompt + R"(",
    "workflow": "[1]"
  }
})");
  auto expected = test::sidecar_document(image_,
                                         {{"prompt", "a red fox"},
                                          {"negative_prompt", "blurry"},
                                          {"model_name", "flux.safetensors"},
                                          {"sampler", "euler"},
                                          {"seed", "18446744073709551615"},
                                          {"steps", 20},
                                          {"cfg_scale", 7.0},
                                          {"source_format", "comfyui"}},
                                         {{"prompt", R"({"9": {"class_type": "Ignored", "inputs": {}}})"},
                                          {"workflow", "[1]"}});
  expected["workflow"] = ordered_json::parse(
      R"({"extra": {"a": {"b": 1e-7, "y": 0.5}, "z": 1}, "links": [], "nodes": [{"id": 3, "type": "KSampler"}]})");
  expected["execution_prompt"] =
      ordered_json::parse(R"({"4": {"class_type": "UNETLoader", "inputs": {"unet_name": "flux.safetensors"}}})");
  expected["execution"] = ordered_json::parse(R"({"prompt_id": "p-1", "status": "success"})");
  expect_sidecar(expected);
}

TEST_F(SidecarWriter, ThePngChunksStandInForWhatTheAnswerLacks) {
  const std::string graph =
      R"({"5": {"class_type": "TarvoPromptConditioning", "inputs": {"face": "F", "scene": "C", "separator": " "}}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chunks;
    std::optional<json> provenance;
    json generation;
    const char* workflow;
    const char* execution_prompt;
    const char* execution;
  };
  const std::vector<Case> cases = {
      {"the metadata answer: workflow and graph from the chunks",
       {{"prompt", graph}, {"workflow", R"({"nodes": [], "b": 1, "a": 2})"}},
       json{{"seed", 42}, {"steps", 20}},
       {{"prompt", "F C"}, {"seed", "42"}, {"steps", 20}, {"source_format", "comfyui"}},
       R"({"a": 2, "b": 1, "nodes": []})",
       R"({"5": {"class_type": "TarvoPromptConditioning", "inputs": {"face": "F", "scene": "C", "separator": " "}}})",
       "null"},
      {"a graph and a workflow that are arrays in the answer give way to the chunks",
       {{"prompt", "\"a string graph\""}, {"workflow", "12.5"}},
       json{{"execution_prompt", json::array({1})}, {"workflow", json::array({2})}, {"execution", "done"}},
       {{"source_format", "comfyui"}},
       "12.5",
       "\"a string graph\"",
       "\"done\""},
      {"a graph chunk that is no JSON: no graph and no format",
       {{"prompt", "{broken"}, {"workflow", "{broken"}},
       std::nullopt,
       json::object(),
       "null",
       "null",
       "null"},
      {"a provenance that is no object is not used", {}, json::array({json{{"seed", 1}}}), json::object(), "null",
       "null", "null"},
      {"an execution of any kind", {}, json{{"execution", json::array({1, "x"})}}, json::object(), "null",
       "null", R"([1, "x"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / ".tarvo-create");
    picture(c.chunks);
    ASSERT_EQ(write(c.provenance ? &*c.provenance : nullptr), "written");
    json png_text = json::object();
    for (const auto& [keyword, text] : c.chunks) png_text[keyword] = text;
    auto expected = test::sidecar_document(image_, c.generation, png_text);
    expected["workflow"] = ordered_json::parse(c.workflow);
    expected["execution_prompt"] = ordered_json::parse(c.execution_prompt);
    expected["execution"] = ordered_json::parse(c.execution);
    expect_sidecar(expected);
  }
}

TEST_F(SidecarWriter, ACfgThatIsNotFiniteIsWrittenAsNull) {
  picture({});
  const json provenance = {{"cfg", std::numeric_limits<double>::infinity()}, {"steps", 3}};
  ASSERT_EQ(write(&provenance), "written");
  expect_sidecar(test::sidecar_document(image_, {{"steps", 3}}));
  EXPECT_FALSE(build_generation_sidecar(image_, digest_, &provenance).generation.cfg_scale);
}

TEST_F(SidecarWriter, ThePictureNameKeepsEveryDot) {
  image_ = dir_ / "photo.final.png";
  picture({});
  ASSERT_EQ(write(nullptr), "written");
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".tarvo-create" / "photo.final.png.json"));
}

TEST_F(SidecarWriter, AValidSidecarOfTheSamePictureIsReplaced) {
  picture({});
  const json first = {{"steps", 1}};
  ASSERT_EQ(write(&first), "written");
  const json second = {{"steps", 2}, {"execution", "again"}};
  ASSERT_EQ(write(&second), "written");
  auto expected = test::sidecar_document(image_, {{"steps", 2}});
  expected["execution"] = "again";
  expect_sidecar(expected);
}

TEST_F(SidecarWriter, AForeignDamagedOrLinkedSidecarIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& image)> arrange;
    std::string writer;  // the cause after the prefix
    std::string reader;
  };
  const auto sidecar = [](const fs::path& image) { return test::sidecar_path(image); };
  const std::vector<Case> cases = {
      {"another picture's digest",
       [&](const fs::path& image) {
         auto document = test::sidecar_document(image, json::object());
         document["image_sha256"] = test::sha256_hex("other bytes");
         test::write_sidecar_text(image, test::sidecar_text(document));
       },
       "Generation metadata does not match this image", "Generation metadata does not match this image"},
      {"another schema",
       [&](const fs::path& image) {
         auto document = test::sidecar_document(image, json::object());
         document["schema"] = "tarvo-create-output-v2";
         test::write_sidecar_text(image, test::sidecar_text(document));
       },
       "Generation metadata does not match this image", "Generation metadata does not match this image"},
      {"invalid JSON", [&](const fs::path& image) { test::write_sidecar_text(image, "{\"schema\": "); },
       "Invalid generation metadata file", "Invalid generation metadata file"},
      {"33,554,433 bytes",
       [&](const fs::path& image) {
         std::string text = test::sidecar_text(test::sidecar_document(image, json::object()));
         text += std::string(33554433 - text.size(), ' ');
         test::write_sidecar_text(image, text);
       },
       "Invalid or oversized generation metadata file", "Invalid or oversized generation metadata file"},
      {"a link to a valid sidecar",
       [&](const fs::path& image) {
         test::write_file(image.parent_path() / "elsewhere.json",
                          test::sidecar_text(test::sidecar_document(image, json::object())));
         fs::create_directories(sidecar(image).parent_path());
         fs::create_symlink(image.parent_path() / "elsewhere.json", sidecar(image));
       },
       "Invalid or oversized generation metadata file", "Invalid or oversized generation metadata file"},
      {"a dangling link",
       [&](const fs::path& image) {
         fs::create_directories(sidecar(image).parent_path());
         fs::create_symlink(image.parent_path() / "absent.json", sidecar(image));
       },
       "Invalid or oversized generation metadata file", "Invalid or oversized generation metadata file"},
      {"a folder in its place", [&](const fs::path& image) { fs::create_directories(sidecar(image)); },
       "Invalid or oversized generation metadata file", "Invalid or oversized generation metadata file"},
      {".tarvo-create a link to a real folder",
       [&](const fs::path& image) {
         fs::create_directory(image.parent_path() / "real");
         fs::create_directory_symlink(image.parent_path() / "real", image.parent_path() / ".tarvo-create");
       },
       "The generation metadata folder must be a real directory",
       "The generation metadata folder must not be a symbolic link"},
      {".tarvo-create a dangling link",
       [&](const fs::path& image) {
         fs::create_directory_symlink(image.parent_path() / "absent", image.parent_path() / ".tarvo-create");
       },
       "The generation metadata folder must be a real directory", "none"},
      {".tarvo-create a file",
       [&](const fs::path& image) { test::write_file(image.parent_path() / ".tarvo-create", "x"); },
       "The generation metadata folder must be a real directory", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    image_ = folder / "picture.png";
    picture({{"parameters", "a cat"}});
    c.arrange(image_);
    // What lies there before, by content and by kind, links not followed.
    auto snapshot = [&] {
      std::vector<std::string> seen;
      for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
        const auto status = fs::symlink_status(entry.path());
        std::string line = fs::relative(entry.path(), folder.path()).string() + " " +
                           std::to_string(static_cast<int>(status.type()));
        if (fs::is_symlink(status)) line += " -> " + fs::read_symlink(entry.path()).string();
        if (fs::is_regular_file(status)) line += " " + test::sha256_hex(test::read_file(entry.path()));
        seen.push_back(line);
      }
      std::sort(seen.begin(), seen.end());
      return seen;
    };
    const auto before = snapshot();
    const json provenance = {{"steps", 5}};
    EXPECT_EQ(write(&provenance), PREFIX + c.writer);
    EXPECT_EQ(reader_view(image_), c.reader);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(SidecarWriter, PathsWithoutAFolderOrANameAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Image has no parent directory"},
      {"/", "Image has no parent directory"},
      {"//.", "Image has no parent directory"},
      {(dir_ / "..").string(), "Image has no filename"},
      {".", "Image has no filename"},
  };
  for (const auto& [path, cause] : cases)
    EXPECT_EQ(outcome([&] { write_generation_sidecar(path, "00", nullptr); }), PREFIX + cause) << path;
}

TEST_F(SidecarWriter, AMissingFolderOfThePictureIsTheSystemsText) {
  EXPECT_EQ(outcome([&] { write_generation_sidecar(dir_ / "absent" / "picture.png", "00", nullptr); }),
            PREFIX + "No such file or directory (os error 2)");
}

TEST_F(SidecarWriter, ADocumentOverThirtyTwoMebibytesIsNotWritten) {
  picture({});
  const json provenance = {{"workflow", {{"note", std::string(32 * 1024 * 1024, 'w')}}}};
  EXPECT_EQ(write(&provenance), PREFIX + "Generation metadata is too large");
  EXPECT_EQ(names_in(dir_ / ".tarvo-create"), std::vector<std::string>{});
}

// Whoever can write in the picture's folder may swap `.tarvo-create` for a
// link while the sidecar is being written: it still lands in the folder that
// was checked, never where the link leads.
TEST_F(SidecarWriter, AFolderSwappedForALinkMeanwhileKeepsTheSidecarInTheRealFolder) {
  picture({});
  test::TempDir outside;
  std::optional<fs::path> hooked;
  set_sidecar_write_hook([&](const fs::path& folder) {
    hooked = folder;
    fs::rename(dir_ / ".tarvo-create", dir_ / "moved");
    fs::create_directory_symlink(outside.path(), dir_ / ".tarvo-create");
  });
  EXPECT_EQ(write(nullptr), "written");
  ASSERT_TRUE(hooked);
  EXPECT_EQ(*hooked, dir_ / ".tarvo-create");
  EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{}) << "the sidecar went through the link";
  EXPECT_EQ(names_in(dir_ / "moved"), std::vector<std::string>{"picture.png.json"});
  EXPECT_EQ(test::read_file(dir_ / "moved" / "picture.png.json"),
            test::sidecar_text(test::sidecar_document(image_, json::object())));
}

TEST_F(SidecarWriter, AFailedRenameTakesTheTemporaryFileAwayAndKeepsWhatLiesThere) {
  picture({});
  set_sidecar_write_hook([&](const fs::path& folder) {
    // Something appears under the sidecar's name that no file can be renamed over.
    fs::create_directories(folder / "picture.png.json" / "inside");
  });
  EXPECT_EQ(write(nullptr), PREFIX + "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir_ / ".tarvo-create"), std::vector<std::string>{"picture.png.json"});
  EXPECT_EQ(names_in(dir_ / ".tarvo-create" / "picture.png.json"), std::vector<std::string>{"inside"});
}
