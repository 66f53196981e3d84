/*
 * Writes a picture and a JSON sidecar into a temporary folder, then checks what reading the
 * sidecar gives: the parsed record, no sidecar, or an error with an exact message. The fixture
 * makes the picture first, because the document carries the SHA-256 of its bytes. Most tests start
 * from a valid document and change one thing, so the outcome can be put down to that change. The
 * rest cover the size limit, links and folders in the sidecar's place, and the JSON form of the
 * generation record by itself.
 */
#include "services/metadata/sidecar.h"

#include "printers.h"
#include "support/generation_sidecar.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace quillmarsh;
using namespace quillmarsh::services::metadata;
namespace fs = std::filesystem;

namespace {

// The messages tell the stages apart: the first is for content of the wrong shape, the second for
// a file that is too large or not a plain file, the third for a well-formed document whose digest
// or schema differs.
constexpr const char* INVALID = "Invalid generation metadata file";
constexpr const char* OVERSIZED = "Invalid or oversized generation metadata file";
constexpr const char* MISMATCH = "Generation metadata does not match this image";
constexpr const char* SYMLINKED = "The generation metadata folder must not be a symbolic link";

// The seed is a string while steps and cfg_scale are numbers. The reader insists on these types,
// and the shape cases below swap them.
const nlohmann::json EVERY_FIELD = {{"prompt", "a cat"},     {"negative_prompt", "blurry"}, {"model_name", "sdxl"},
                                    {"sampler", "euler"},    {"seed", "-12"},               {"steps", 25},
                                    {"cfg_scale", 6.5},      {"source_format", "comfyui"}};

// Gives depth arrays inside one another, so nested(2) is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Changes the first match only. A pattern that is not found fails the test, since otherwise a case
// would go on with the unchanged, valid document and prove nothing about the edit.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class GenerationSidecars : public ::testing::Test {
 protected:
  // The picture has to exist before document() is called, as its digest is taken from the file.
  GenerationSidecars() { test::write_file(image_, test::png::picture_with_text({{"parameters", "a cat"}})); }

  nlohmann::ordered_json document() const { return test::sidecar_document(image_, EVERY_FIELD, {{"parameters", "a cat"}}); }
  void write(const std::string& text) const { test::write_sidecar_text(image_, text); }
  SidecarResult read() const { return read_generation_sidecar(image_.string()); }

  // Members are initialised in the order they are declared, and image_ is built from dir_, so dir_
  // must stay first.
  test::TempDir dir_;
  fs::path image_ = dir_ / "picture.png";
};

}  // namespace

TEST_F(GenerationSidecars, ASidecarAsWrittenReadsBackWithEveryField) {
  auto written = document();
  // These keys are free-form JSON that the reader hands back as it stands, so an object, an object
  // keyed by a number in quotes and a bare string are tried.
  written["workflow"] = {{"nodes", {1, 2}}};
  written["execution_prompt"] = {{"6", {{"class_type", "CLIPTextEncode"}}}};
  written["execution"] = "done";
  write(test::sidecar_text(written));

  const auto result = read();
  ASSERT_TRUE(std::holds_alternative<GenerationSidecar>(result));
  const auto& sidecar = std::get<GenerationSidecar>(result);
  EXPECT_EQ(sidecar.schema, "tarvo-create-output-v1");
  EXPECT_EQ(sidecar.image_sha256, test::sha256_hex(test::read_file(image_)));
  EXPECT_EQ(sidecar.generation, (GenerationMetadata{.prompt = "a cat",
                                                    .negative_prompt = "blurry",
                                                    .model_name = "sdxl",
                                                    .sampler = "euler",
                                                    .seed = "-12",
                                                    .steps = 25,
                                                    .cfg_scale = 6.5,
                                                    .source_format = "comfyui"}));
  EXPECT_EQ(sidecar.workflow, nlohmann::json::parse(R"({"nodes":[1,2]})"));
  EXPECT_EQ(sidecar.execution_prompt, nlohmann::json::parse(R"({"6":{"class_type":"CLIPTextEncode"}})"));
  EXPECT_EQ(sidecar.execution, "done");
  EXPECT_EQ(sidecar.png_text, (std::map<std::string, std::string>{{"parameters", "a cat"}}));
  // The record's own JSON form is the one the sidecar holds.
  EXPECT_EQ(generation_metadata_json(sidecar.generation).dump(), written["generation"].dump());
}

TEST_F(GenerationSidecars, DocumentsOfTheWrongShapeAreInvalid) {
  const std::string valid = test::sidecar_text(document());
  const std::string image_digest = test::sha256_hex(test::read_file(image_));
  // The cases are functions, so each document is made inside its own trace and a failed
  // replacement is reported under the case's name. Many edit the text because a JSON object in
  // memory cannot hold a key twice or keep the spelling 2e1. 2147483648 is one more than a signed
  // 32-bit integer holds. For the depth case the document's own object is level 1 and nested(127)
  // adds the other 127, which makes 128.
  const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
      {"steps with a fraction", [&] { return replace_once(valid, "\"steps\": 25", "\"steps\": 20.5"); }},
      {"steps written as 20.0", [&] { return replace_once(valid, "\"steps\": 25", "\"steps\": 20.0"); }},
      {"steps with an exponent", [&] { return replace_once(valid, "\"steps\": 25", "\"steps\": 2e1"); }},
      {"steps beyond 32 bits", [&] { return replace_once(valid, "\"steps\": 25", "\"steps\": 2147483648"); }},
      {"a seed written as a number", [&] { return replace_once(valid, "\"seed\": \"-12\"", "\"seed\": -12"); }},
      {"a CFG scale as text", [&] { return replace_once(valid, "\"cfg_scale\": 6.5", "\"cfg_scale\": \"6.5\""); }},
      {"a key given twice", [&] { return replace_once(valid, "\"schema\"", "\"schema\": \"x\",\n  \"schema\""); }},
      {"a key given twice deep inside",
       [&] { return replace_once(valid, "\"workflow\": null", R"("workflow": {"a": [{"k": 1, "k": 2}]})"); }},
      {"no png_text", [&] { auto d = document(); d.erase("png_text"); return test::sidecar_text(d); }},
      {"png_text null", [&] { auto d = document(); d["png_text"] = nullptr; return test::sidecar_text(d); }},
      {"png_text with a number", [&] { auto d = document(); d["png_text"]["n"] = 1; return test::sidecar_text(d); }},
      {"generation null", [&] { auto d = document(); d["generation"] = nullptr; return test::sidecar_text(d); }},
      {"no generation", [&] { auto d = document(); d.erase("generation"); return test::sidecar_text(d); }},
      {"no schema", [&] { auto d = document(); d.erase("schema"); return test::sidecar_text(d); }},
      {"a digest that is no string", [&] { auto d = document(); d["image_sha256"] = 1; return test::sidecar_text(d); }},
      {"an array", [&] { return "[" + valid + "]"; }},
      {"data after the document", [&] { return valid + " {}"; }},
      {"nested 128 levels", [&] { return replace_once(valid, "\"workflow\": null", "\"workflow\": " + nested(127)); }},
      {"a byte-order mark", [&] { return "\xEF\xBB\xBF" + valid; }},
      {"not JSON", [] { return std::string("schema: tarvo-create-output-v1"); }},
      {"empty", [] { return std::string(); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Each case replaces the sidecar of the one before, while the picture stays the same.
    write(make());
    EXPECT_EQ(read(), SidecarResult(ReadError{INVALID}));
  }
}

TEST_F(GenerationSidecars, ExtraKeysNullsAndDepthBelowTheLimitAreAccepted) {
  const std::string valid = test::sidecar_text(document());
  // These are the accepted neighbours of the invalid cases above. nested(126) inside the
  // document's object makes 127 levels, one below the depth that is refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"extra keys", replace_once(replace_once(valid, "\"schema\"", "\"extra\": {\"x\": [1]},\n  \"schema\""),
                                  "\"prompt\"", "\"unknown\": 5, \"prompt\"")},
      {"optional keys left out", [&] {
         auto d = document();
         d.erase("workflow");
         d.erase("execution");
         // An empty generation object is enough, although a null or absent one is invalid.
         d["generation"] = nlohmann::ordered_json::object();
         return test::sidecar_text(d);
       }()},
      {"nested 127 levels", replace_once(valid, "\"workflow\": null", "\"workflow\": " + nested(126))},
      {"JSON white space around", "\n\t " + valid + " \r\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write(text);
    EXPECT_TRUE(std::holds_alternative<GenerationSidecar>(read()));
  }
}

TEST_F(GenerationSidecars, OnlyThisPictureAndThisSchemaMatch) {
  const std::string digest = test::sha256_hex(test::read_file(image_));
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // These documents have the right shape, so the error is the mismatch and not the invalid one.
  // Both the digest and the schema are compared exactly, with no folding of case and no trimming.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an upper-case digest", replace_once(test::sidecar_text(document()), digest, upper)},
      {"another picture's digest", replace_once(test::sidecar_text(document()), digest, test::sha256_hex("other"))},
      {"another schema version",
       replace_once(test::sidecar_text(document()), "tarvo-create-output-v1", "tarvo-create-output-v2")},
      {"a schema with blanks", replace_once(test::sidecar_text(document()), "\"tarvo-create-output-v1\"",
                                            "\" tarvo-create-output-v1\"")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write(text);
    EXPECT_EQ(read(), SidecarResult(ReadError{MISMATCH}));
  }

  // A picture changed after its sidecar was written.
  write(test::sidecar_text(document()));
  // The untouched pair must read first, or the mismatch after the change would not show that the
  // change caused it.
  ASSERT_TRUE(std::holds_alternative<GenerationSidecar>(read()));
  // One extra byte at the end is enough, because the digest covers the whole file and not just the
  // image data.
  test::write_file(image_, test::read_file(image_) + "x");
  EXPECT_EQ(read(), SidecarResult(ReadError{MISMATCH}));
  // A picture gone: hashing it fails with the system's text.
  fs::remove(image_);
  // The sidecar is still there and valid, so the missing picture is an error and not the
  // no-sidecar result.
  EXPECT_EQ(read(), SidecarResult(ReadError{"No such file or directory (os error 2)"}));
}

TEST_F(GenerationSidecars, SizeLimitIsThirtyTwoMebibytes) {
  const std::size_t limit = 32 * 1024 * 1024;
  std::string text = test::sidecar_text(document());
  // Trailing blanks are legal JSON, so the padding alters the size and nothing else. The text is
  // now exactly 33554432 bytes.
  text += std::string(limit - text.size(), ' ');
  write(text);
  EXPECT_TRUE(std::holds_alternative<GenerationSidecar>(read()));
  write(text + " ");
  // One byte over gives the size message, although the content would still parse.
  EXPECT_EQ(read(), SidecarResult(ReadError{OVERSIZED}));
}

TEST_F(GenerationSidecars, FolderAndFileMustBeRealAndPlain) {
  // No folder, no file, a file under another name: no sidecar.
  EXPECT_EQ(read(), SidecarResult(NoSidecar{}));
  fs::create_directory(dir_ / ".tarvo-create");
  EXPECT_EQ(read(), SidecarResult(NoSidecar{}));
  // The sidecar's name keeps the picture's extension: picture.png.json is looked for, and
  // picture.json is ignored.
  test::write_file(dir_ / ".tarvo-create" / "picture.json", test::sidecar_text(document()));
  EXPECT_EQ(read(), SidecarResult(NoSidecar{}));

  // The sidecar a symbolic link to a valid one, or a folder.
  const auto valid = dir_ / "elsewhere.json";
  test::write_file(valid, test::sidecar_text(document()));
  // The target is a valid sidecar, so only the link itself can be the reason for the refusal.
  fs::create_symlink(valid, test::sidecar_path(image_));
  EXPECT_EQ(read(), SidecarResult(ReadError{OVERSIZED}));
  fs::remove(test::sidecar_path(image_));
  fs::create_directory(test::sidecar_path(image_));
  EXPECT_EQ(read(), SidecarResult(ReadError{OVERSIZED}));
  // The name must be free again, because a plain sidecar is written under it after the folder is
  // renamed.
  fs::remove(test::sidecar_path(image_));

  // The folder a symbolic link to a real folder holding a valid sidecar.
  fs::rename(dir_ / ".tarvo-create", dir_ / "real");
  test::write_file(dir_ / "real" / "picture.png.json", test::sidecar_text(document()));
  fs::create_directory_symlink(dir_ / "real", dir_ / ".tarvo-create");
  // The folder is refused as a link even though the sidecar behind it is valid.
  EXPECT_EQ(read(), SidecarResult(ReadError{SYMLINKED}));
  // A dangling one is no folder.
  fs::remove(dir_ / ".tarvo-create");
  // Removing the old link left the real folder alone. The new one points at nothing, and that
  // counts as having no folder, not as the symbolic link error.
  fs::create_directory_symlink(dir_ / "absent", dir_ / ".tarvo-create");
  EXPECT_EQ(read(), SidecarResult(NoSidecar{}));
  fs::remove(dir_ / ".tarvo-create");
  // A plain file in the folder's place.
  test::write_file(dir_ / ".tarvo-create", "");
  // Something that exists but is no folder is an error, unlike a missing folder. 20 is the Linux
  // number for ENOTDIR.
  EXPECT_EQ(read(), SidecarResult(ReadError{"Not a directory (os error 20)"}));

  // Paths without a name have none.
  for (const char* path : {"", "/", ".", "..", "/tmp/.."}) {
    SCOPED_TRACE(path);
    // A sidecar is found by the picture's file name, so a path that ends in none gives no sidecar
    // and no error.
    EXPECT_EQ(read_generation_sidecar(path), SidecarResult(NoSidecar{}));
  }
}

TEST(GenerationRecord, JsonFormHasEveryKeyInOrder) {
  // Fields that are not set are written as null, not left out, so the text has all eight keys.
  EXPECT_EQ(generation_metadata_json(GenerationMetadata{.seed = "5", .steps = 3}).dump(),
            R"({"prompt":null,"negative_prompt":null,"model_name":null,"sampler":null,"seed":"5","steps":3,)"
            R"("cfg_scale":null,"source_format":null})");
  // Read back in any order, unknown keys skipped, null as absent.
  EXPECT_EQ(generation_metadata_from_json(nlohmann::json::parse(R"({"steps":-3,"x":[1],"prompt":null,"cfg_scale":7})")),
            (GenerationMetadata{.steps = -3, .cfg_scale = 7.0}));
  // One known key of the wrong type rejects the whole record, while unknown keys may hold
  // anything.
  EXPECT_EQ(generation_metadata_from_json(nlohmann::json::parse(R"({"source_format":1})")), std::nullopt);
  EXPECT_EQ(generation_metadata_from_json(nlohmann::json::parse("[]")), std::nullopt);
}
