/*
 * Checks the extraction of generation metadata from picture files on disk, where the chosen
 * format, a sidecar file and the text inside a PNG decide together what is returned. The fixture
 * writes the same five pictures into a folder, with a valid, a refused or no sidecar beside each.
 * The first test turns each outcome into one letter and compares a whole row of pictures as a
 * short string. The second follows single files and checks the values, statuses and messages,
 * changing one settings object step by step.
 */
#include "services/metadata/extract.h"

#include "support/generation_sidecar.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::metadata;
namespace fs = std::filesystem;

namespace {

// The prompts here and in the graph below must match the literals in letter() after trimming;
// otherwise the outcome strings show '?'.
constexpr const char* A1111_TEXT =
    "a cat, masterpiece\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Size: "
    "512x512, Model: dreamshaper";
constexpr const char* GRAPH =
    R"({"6":{"class_type":"CLIPTextEncode","inputs":{"text":"  a red fox "}},)"
    R"("3":{"class_type":"KSampler","inputs":{"seed":7,"steps":30,"cfg":5.5,"sampler_name":"euler"}}})";

// The order matters: the value is used as an index into the array of folders in the first test.
enum class Sidecar { Valid, Refused, Absent };

// One letter per outcome: A and C read the PNG's A1111 or ComfyUI text, S the
// sidecar; N no metadata; E an error.
char letter(const MetadataExtractionOutcome& outcome) {
  // ConfigMismatch gives 'M', which no expectation contains, so it shows up as a difference in the
  // string. Only Success goes on to the prompt, since the other outcomes have already returned.
  switch (outcome.status()) {
    case MetadataExtractionOutcome::Status::NoMetadata: return 'N';
    case MetadataExtractionOutcome::Status::Error: return 'E';
    case MetadataExtractionOutcome::Status::ConfigMismatch: return 'M';
    case MetadataExtractionOutcome::Status::Success: break;
  }
  const auto& prompt = outcome.metadata()->prompt;
  if (prompt == "a cat, masterpiece") return 'A';
  if (prompt == "a red fox") return 'C';
  if (prompt == "from the sidecar") return 'S';
  return '?';
}

// googletest builds a new fixture object for each test, so both tests can write to a folder named
// "absent" under their own dir_.
class MetadataExtraction : public ::testing::Test {
 protected:
  // The five pictures, in the order of the expectation strings.
  fs::path write_pictures(const fs::path& folder, Sidecar sidecar) {
    fs::create_directories(folder);
    // The two keywords occur alone, together and not at all, so the row shows both what is read
    // and which text wins. The last file has only the first bytes of a JPEG, which is enough
    // because the expectations for it rest on the sidecar alone.
    const std::vector<std::pair<std::string, std::string>> pictures = {
        {"parameters.png", test::png::picture_with_text({{"parameters", A1111_TEXT}})},
        {"prompt.png", test::png::picture_with_text({{"prompt", GRAPH}})},
        {"both.png", test::png::picture_with_text({{"prompt", GRAPH}, {"parameters", A1111_TEXT}})},
        {"neither.png", test::png::picture_with_text({{"Comment", "made by hand"}})},
        {"photo.jpg", std::string("\xFF\xD8\xFF\xE0") + " not decoded here"},
    };
    for (const auto& [name, bytes] : pictures) {
      const auto path = folder / name;
      test::write_file(path, bytes);
      if (sidecar == Sidecar::Absent) continue;
      auto document = test::sidecar_document(path, {{"prompt", "from the sidecar"}, {"source_format", "comfyui"}});
      // The digest is changed only from small to capital letters. It names the same hash, yet the
      // sidecar must be refused, so the comparison is strict about spelling.
      if (sidecar == Sidecar::Refused) {
        std::string digest = document["image_sha256"];
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        document["image_sha256"] = digest;
      }
      test::write_sidecar_text(path, test::sidecar_text(document));
    }
    return folder;
  }

  static std::string outcomes(const fs::path& folder, const MetadataExtractionSettings& settings) {
    std::string letters;
    // This order gives each letter its place in the expected strings, so it has to stay in step
    // with them.
    for (const char* name : {"parameters.png", "prompt.png", "both.png", "neither.png", "photo.jpg"})
      letters += letter(extract_generation_metadata((folder / name).string(), settings));
    return letters;
  }

  test::TempDir dir_;
};

}  // namespace

TEST_F(MetadataExtraction, SourceFollowsFormatSidecarAndFile) {
  struct Case {
    std::string format;
    Sidecar sidecar;
    std::string expected;  // parameters, prompt, both, neither, JPEG
  };
  // Read "ACANN" by position: parameters.png gives the A1111 text, prompt.png the graph, both.png
  // the A1111 text because it comes first under auto, and the last two nothing. A valid sidecar
  // wins over the PNG text, and a refused one is an error with no fallback to that text. "none"
  // ignores even a refused sidecar. Format names are compared with their case: "AUTO" still uses
  // the sidecar but reads no PNG text.
  const std::vector<Case> cases = {
      {"none", Sidecar::Valid, "NNNNN"},    {"auto", Sidecar::Valid, "SSSSS"},
      {"a1111", Sidecar::Valid, "SSSSS"},   {"comfyui", Sidecar::Valid, "SSSSS"},
      {"AUTO", Sidecar::Valid, "SSSSS"},    {"none", Sidecar::Refused, "NNNNN"},
      {"auto", Sidecar::Refused, "EEEEE"},  {"a1111", Sidecar::Refused, "EEEEE"},
      {"comfyui", Sidecar::Refused, "EEEEE"}, {"AUTO", Sidecar::Refused, "EEEEE"},
      {"none", Sidecar::Absent, "NNNNN"},   {"auto", Sidecar::Absent, "ACANN"},
      {"a1111", Sidecar::Absent, "ANANN"},  {"comfyui", Sidecar::Absent, "NCCNN"},
      {"AUTO", Sidecar::Absent, "NNNNN"},
  };
  // Listed in the order of the Sidecar values, so that the cast in the loop picks the matching
  // folder. The folders are written once and shared by all rows.
  const std::array<fs::path, 3> folders = {write_pictures(dir_ / "valid", Sidecar::Valid),
                                           write_pictures(dir_ / "refused", Sidecar::Refused),
                                           write_pictures(dir_ / "absent", Sidecar::Absent)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " sidecar " + std::to_string(static_cast<int>(c.sidecar)));
    MetadataExtractionSettings settings;
    settings.metadata_format = c.format;
    // Node 6 holds the prompt in GRAPH. Without this id, prompt.png would give a mismatch, 'M',
    // where the rows expect 'C'.
    settings.prompt_node_ids = {"6"};
    EXPECT_EQ(outcomes(folders[static_cast<std::size_t>(c.sidecar)], settings), c.expected);
  }
}

TEST_F(MetadataExtraction, OutcomesCarryTheSourcesValuesAndMessages) {
  const auto folder = write_pictures(dir_ / "absent", Sidecar::Absent);
  MetadataExtractionSettings settings;

  // The settings are still at their defaults, which prefer the A1111 text when a PNG carries both,
  // just as "auto" does in the table above.
  const auto a1111 = extract_generation_metadata((folder / "both.png").string(), settings);
  ASSERT_EQ(a1111.status(), MetadataExtractionOutcome::Status::Success);
  // The values are given by position and must follow the order in which the fields of
  // GenerationMetadata are declared.
  GenerationMetadata expected{"a cat, masterpiece", "blurry", "dreamshaper", "Euler a", "1234", 20, 7.0, "a1111"};
  EXPECT_EQ(*a1111.metadata(), expected);

  // A ComfyUI graph without a node mapping: the sampler values alone are not enough.
  const auto unmapped = extract_generation_metadata((folder / "prompt.png").string(), settings);
  EXPECT_EQ(unmapped.status(), MetadataExtractionOutcome::Status::ConfigMismatch);
  EXPECT_EQ(unmapped.message(), std::string(NO_NODE_MAPPING));
  // No node has the id 99. A mapping now exists but leads to no text, so the message changes from
  // the one for a missing mapping.
  settings.negative_node_ids = {"99"};
  const auto unmatched = extract_generation_metadata((folder / "prompt.png").string(), settings);
  EXPECT_EQ(unmatched.message(), std::string(NODES_YIELDED_NOTHING));
  // Id 99 stays in the negative list and still finds nothing. One prompt is enough for success.
  settings.prompt_node_ids = {"6"};
  const auto comfy = extract_generation_metadata((folder / "prompt.png").string(), settings);
  ASSERT_EQ(comfy.status(), MetadataExtractionOutcome::Status::Success);
  EXPECT_EQ(comfy.metadata()->seed, "7");
  EXPECT_EQ(comfy.metadata()->steps, 30);
  EXPECT_EQ(comfy.metadata()->source_format, "comfyui");

  // A plain prompt left by another tool is no graph: nothing under auto, a mismatch when ComfyUI is asked for.
  test::write_file(folder / "plain.png", test::png::picture_with_text({{"prompt", "a plain prompt"}}));
  // The node ids from above are still set, so the results for this file come from its text not
  // being JSON and not from a missing mapping.
  settings.metadata_format = "auto";
  EXPECT_EQ(extract_generation_metadata((folder / "plain.png").string(), settings).status(),
            MetadataExtractionOutcome::Status::NoMetadata);
  settings.metadata_format = "comfyui";
  EXPECT_EQ(extract_generation_metadata((folder / "plain.png").string(), settings).status(),
            MetadataExtractionOutcome::Status::ConfigMismatch);

  // Empty parameters text still yields an (empty) prompt.
  test::write_file(folder / "empty.png", test::png::picture_with_text({{"parameters", ""}}));
  settings.metadata_format = "a1111";
  const auto empty = extract_generation_metadata((folder / "empty.png").string(), settings);
  ASSERT_EQ(empty.status(), MetadataExtractionOutcome::Status::Success);
  EXPECT_EQ(empty.metadata()->prompt, "");

  // "none" opens nothing: a missing file is no error then.
  const auto missing = (folder / "gone.png").string();
  settings.metadata_format = "none";
  EXPECT_EQ(extract_generation_metadata(missing, settings).status(), MetadataExtractionOutcome::Status::NoMetadata);
  // With any source to look at, the same missing file becomes an error whose message repeats the
  // path as it was passed in.
  settings.metadata_format = "auto";
  const auto error = extract_generation_metadata(missing, settings);
  EXPECT_EQ(error.status(), MetadataExtractionOutcome::Status::Error);
  EXPECT_EQ(error.message(), "File not found: " + missing);
}
