// The LADA release manifest: its exact file form, the strict reader's rules
// (unknown keys, repeated and missing fields, number bounds, defaults, the
// package map) and the compiled model table.
#include "addons/lada_install/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace quillmarsh::addons::lada_install {
namespace {

using nlohmann::ordered_json;

// Both revisions are 40 hex digits long but differ, so a reader or writer that mixed up the
// upstream and model identities would fail the comparisons below.
const std::string UPSTREAM = "0123456789abcdef0123456789abcdef01234567";
const std::string MODELS = "89abcdef0123456789abcdef0123456789abcdef";
// The parentheses matter: this form repeats one character 64 times, while braces would build a
// two-character string. A different letter for each digest shows which record a digest came from.
const std::string DIGEST_A = std::string(64, 'a');
const std::string DIGEST_B = std::string(64, 'b');
const std::string DIGEST_C = std::string(64, 'c');
const std::string DIGEST_D = std::string(64, 'd');

// Gives the value of a successful read. An error is recorded without stopping the test, and a
// default-built T is returned so that the caller's comparison can still run. T has to be
// default-constructible and can't be std::string, because the lookup by type needs the error to be
// the one string alternative.
template <class T>
T value_of(const lada::Read<T>& read) {
  if (const std::string* error = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << "unexpected error: " << *error;
    return T{};
  }
  return std::get<T>(read);
}

// The mirror of value_of: a read that succeeded gives a marker text, so a comparison with an
// expected error fails with a readable message instead of throwing.
template <class T>
std::string error_of(const lada::Read<T>& read) {
  if (const std::string* error = std::get_if<std::string>(&read)) return *error;
  return "<no error>";
}

// The in-memory twin of SAMPLE_FILE. The two must be changed together, since the tests compare
// them in both directions and the reader cases start from one and check against the other.
LadaReleaseManifest sample_manifest() {
  LadaReleaseManifest manifest;
  manifest.schema_version = 1;
  manifest.addon_id = "lada";
  manifest.version = "0.1.0";
  manifest.protocol_version = 1;
  manifest.license = "AGPL-3.0-only";
  manifest.source_url = "https://source.example.test/lada/tree/v0.1.0";
  manifest.upstream = {"https://code.example.test/lada", UPSTREAM, "AGPL-3.0-only"};
  manifest.model_repository = {"https://models.example.test/lada", MODELS, "AGPL-3.0-only"};
  // The first model is the default and the second is not, so both values of the flag pass through
  // the reader and the writer.
  manifest.models = {
      {"lada_mosaic_restoration_model_generic_v1.2.pth", "restoration", "basicvsrpp-v1.2", true, 78441770, DIGEST_A,
       "https://models.example.test/lada/resolve/" + MODELS + "/lada_mosaic_restoration_model_generic_v1.2.pth"},
      {"lada_mosaic_detection_model_v2.pt", "detection", "v2", false, 45153839, DIGEST_B,
       "https://models.example.test/lada/resolve/" + MODELS + "/lada_mosaic_detection_model_v2.pt"},
  };
  manifest.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  manifest.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  // Filled with model_bundle first, although SAMPLE_FILE lists linux_x86_64_common first, so the
  // exact-form test also covers the ordering of packages.
  manifest.packages["model_bundle"] = {"https://releases.example.test/v0.1.0/models.tar.zst", DIGEST_C, 1000, 2000};
  // The size is 2^64 - 1, the largest value an unsigned 64-bit field holds; a path through a
  // signed integer or a double would change it.
  manifest.packages["linux_x86_64_common"] = {"https://releases.example.test/v0.1.0/linux-x86_64-common.tar.zst",
                                              DIGEST_D, 18446744073709551615ULL, 1};
  // Without an installed size the file must hold an explicit null, as the end of SAMPLE_FILE
  // shows.
  manifest.corresponding_source = {"https://releases.example.test/v0.1.0/source.tar.zst", DIGEST_A, 5, std::nullopt};
  return manifest;
}

// Key order, two-space indentation and the lack of a final newline are all part of the expected
// form. The text_edit cases search this text literally, so a change of spacing here can leave them
// without a match. The constants joined in must be defined above it, because objects in one source
// file are initialised in order of definition.
const std::string SAMPLE_FILE = R"({
  "schema_version": 1,
  "addon_id": "lada",
  "version": "0.1.0",
  "protocol_version": 1,
  "license": "AGPL-3.0-only",
  "source_url": "https://source.example.test/lada/tree/v0.1.0",
  "upstream": {
    "repository": "https://code.example.test/lada",
    "revision": ")" + UPSTREAM + R"(",
    "license": "AGPL-3.0-only"
  },
  "model_repository": {
    "repository": "https://models.example.test/lada",
    "revision": ")" + MODELS + R"(",
    "license": "AGPL-3.0-only"
  },
  "models": [
    {
      "name": "lada_mosaic_restoration_model_generic_v1.2.pth",
      "role": "restoration",
      "variant": "basicvsrpp-v1.2",
      "default": true,
      "size": 78441770,
      "sha256": ")" + DIGEST_A + R"(",
      "source_url": "https://models.example.test/lada/resolve/)" + MODELS + R"(/lada_mosaic_restoration_model_generic_v1.2.pth"
    },
    {
      "name": "lada_mosaic_detection_model_v2.pt",
      "role": "detection",
      "variant": "v2",
      "default": false,
      "size": 45153839,
      "sha256": ")" + DIGEST_B + R"(",
      "source_url": "https://models.example.test/lada/resolve/)" + MODELS + R"(/lada_mosaic_detection_model_v2.pt"
    }
  ],
  "backend_compatibility": {
    "cuda": {
      "package": "linux_x86_64_cuda",
      "variant": "cu128",
      "minimum_driver_major": 570
    },
    "xpu": {
      "package": "linux_x86_64_xpu",
      "kernel_drivers": [
        "i915",
        "xe"
      ],
      "requires_render_node": true
    }
  },
  "packages": {
    "linux_x86_64_common": {
      "url": "https://releases.example.test/v0.1.0/linux-x86_64-common.tar.zst",
      "sha256": ")" + DIGEST_D + R"(",
      "size": 18446744073709551615,
      "installed_size": 1
    },
    "model_bundle": {
      "url": "https://releases.example.test/v0.1.0/models.tar.zst",
      "sha256": ")" + DIGEST_C + R"(",
      "size": 1000,
      "installed_size": 2000
    }
  },
  "corresponding_source": {
    "url": "https://releases.example.test/v0.1.0/source.tar.zst",
    "sha256": ")" + DIGEST_A + R"(",
    "size": 5,
    "installed_size": null
  }
})";

// The serialiser returns a text only when it fails. The failure is recorded and whatever is in
// `out` is still returned, so the calling test goes on.
std::string written(const LadaReleaseManifest& manifest) {
  std::string out;
  if (auto failure = serialise_release_manifest(manifest, out)) ADD_FAILURE() << "cannot write: " << *failure;
  return out;
}

// `text` with the first occurrence of `from` replaced by `to`; the test
// fails when `from` is not there.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is edited, so `from` must be long enough to hit the right place. For
  // example, `"size": 5,` occurs just in corresponding_source: the quote before size keeps
  // installed_size out, and 45153839 begins with another digit.
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from << " in the document";
    // The unchanged text lets the case run on, with the failure already recorded.
    return text;
  }
  return text.replace(at, from.size(), to);
}

// A comparison of whole texts, so a change in key order, indentation, number form or null handling
// shows up here.
TEST(LadaManifest, WriterGivesTheExactFileForm) {
  EXPECT_EQ(written(sample_manifest()), SAMPLE_FILE);
}

// Reading the fixed text rather than the writer's output keeps this check independent of the
// writer; the second half then goes through both.
TEST(LadaManifest, WrittenManifestReadsBackEqual) {
  EXPECT_EQ(value_of(parse_release_manifest(SAMPLE_FILE)), sample_manifest());
  LadaReleaseManifest empty_lists = sample_manifest();
  // Empty collections must be written as an empty list or object and read back as empty. If the
  // writer dropped them, the reader would find fields missing.
  empty_lists.models.clear();
  empty_lists.packages.clear();
  empty_lists.backend_compatibility.xpu.kernel_drivers.clear();
  EXPECT_EQ(value_of(parse_release_manifest(written(empty_lists))), empty_lists);
}

TEST(LadaManifest, WriterRefusesTextThatIsNotUtf8) {
  LadaReleaseManifest manifest = sample_manifest();
  // The byte 0xff cannot occur anywhere in valid UTF-8, so this version has no JSON form. The
  // writer must report that through its return value, since an exception would end the test.
  manifest.version = "0.1.\xff";
  std::string out;
  const auto failure = serialise_release_manifest(manifest, out);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("UTF-8"), std::string::npos) << *failure;
}

// One document, made from the sample's text by `edit`, and what it reads as:
// `error` when set, else the sample changed by `expect` (nothing: the sample).
struct ReaderCase {
  std::string name;
  // A null `edit` leaves the sample's text as it is.
  std::function<std::string(const std::string&)> edit;
  // An empty text means that the read must succeed, so `expect` plays no part in a case that names
  // an error.
  std::string error;
  std::function<void(LadaReleaseManifest&)> expect;
};

// The sample's JSON form changed by `change`, pretty again.
std::function<std::string(const std::string&)> json_edit(std::function<void(ordered_json&)> change) {
  // The lambda holds its own copy of `change`, as it runs long after json_edit has returned. The
  // ordered type keeps the keys in file order. A parsed object holds a key just once, so repeated
  // fields cannot be made this way and need text_edit.
  return [change](const std::string& text) {
    ordered_json document = ordered_json::parse(text);
    change(document);
    return document.dump(2);
  };
}

// For documents that a parsed JSON value cannot carry, such as a key given twice or
// 18446744073709551616, which would turn into a double before it was written out again.
std::function<std::string(const std::string&)> text_edit(std::string from, std::string to) {
  return [from, to](const std::string& text) { return replaced(text, from, to); };
}

// It has the URL of the sample's common package but another digest and the sizes 7 and 8, so the
// result tells which of two entries under the same key was kept.
const std::string COMMON_ARTIFACT = R"({"url": "https://releases.example.test/v0.1.0/linux-x86_64-common.tar.zst", "sha256": ")" +
                                    DIGEST_B + R"(", "size": 7, "installed_size": 8})";

// Accepted documents come first, then repeated fields, missing fields, bad numbers and wrong
// types. The refusals pin the whole message, including the path to the field with a zero-based
// index: the second model's variant is `models[1].variant`. Repeated names are treated in three
// ways: unknown keys are skipped, package keys keep the later value, and known fields are refused.
TEST(LadaManifest, ReaderRules) {
  const std::vector<ReaderCase> cases = {
      {"the sample", nullptr, "", nullptr},
      {"an unknown top-level key is skipped", json_edit([](ordered_json& d) {
         // The nested braces make an object that holds an array that in turn holds an object, so
         // the reader has to skip a whole subtree and not just a single value.
         d["signed_by"] = {{"nested", {1, 2, {{"deep", nullptr}}}}};
       }),
       "", nullptr},
      {"an unknown key inside a model is skipped", json_edit([](ordered_json& d) { d["models"][0]["licence_note"] = 3.5; }),
       "", nullptr},
      {"an unknown key given twice is skipped both times", text_edit("\"schema_version\": 1,", R"("x": 1, "x": [true], "schema_version": 1,)"),
       "", nullptr},
      {"a model without default is not default", json_edit([](ordered_json& d) { d["models"][0].erase("default"); }), "",
       [](LadaReleaseManifest& m) { m.models[0].is_default = false; }},
      {"an installed size left out is none", json_edit([](ordered_json& d) { d["packages"]["model_bundle"].erase("installed_size"); }),
       "", [](LadaReleaseManifest& m) { m.packages["model_bundle"].installed_size.reset(); }},
      {"an installed size null is none", json_edit([](ordered_json& d) { d["packages"]["model_bundle"]["installed_size"] = nullptr; }),
       "", [](LadaReleaseManifest& m) { m.packages["model_bundle"].installed_size.reset(); }},
      {"packages in another order are sorted", json_edit([](ordered_json& d) {
         // An ordered object keeps insertion order, so this really puts model_bundle first in the
         // text. The case has no `expect`, which means the result must equal the unchanged sample.
         ordered_json packages = ordered_json::object();
         packages["model_bundle"] = d["packages"]["model_bundle"];
         packages["linux_x86_64_common"] = d["packages"]["linux_x86_64_common"];
         d["packages"] = packages;
       }),
       "", nullptr},
      {"a package key given twice keeps the later value",
       text_edit("\"packages\": {", "\"packages\": {\"linux_x86_64_common\": " + COMMON_ARTIFACT + ","), "",
       nullptr},  // the sample's own common package comes later
      {"a later package key replaces an earlier one",
       text_edit("\"installed_size\": 2000\n    }", "\"installed_size\": 2000\n    }, \"linux_x86_64_common\": " + COMMON_ARTIFACT),
       "", [](LadaReleaseManifest& m) {
         // The appended entry comes after the sample's own, so its digest and sizes win, while the
         // case before it inserts the same entry first and expects it to lose.
         m.packages["linux_x86_64_common"] = {"https://releases.example.test/v0.1.0/linux-x86_64-common.tar.zst", DIGEST_B, 7, 8};
       }},
      {"size at the 64-bit maximum", nullptr, "", nullptr},  // the sample's common package
      {"schema_version at the 32-bit maximum", text_edit("\"schema_version\": 1", "\"schema_version\": 4294967295"), "",
       [](LadaReleaseManifest& m) { m.schema_version = 4294967295U; }},
      {"packages given twice", text_edit("\"corresponding_source\":", "\"packages\": {}, \"corresponding_source\":"),
       "duplicate field `packages`", nullptr},
      {"a model field given twice", text_edit("\"variant\": \"v2\",", "\"variant\": \"v2\", \"variant\": \"v2\","),
       "duplicate field `models[1].variant`", nullptr},
      {"an identity field given twice", text_edit("\"repository\": \"https://models", "\"license\": \"x\", \"repository\": \"https://models"),
       "duplicate field `model_repository.license`", nullptr},
      {"an artifact field given twice", text_edit("\"size\": 5,", "\"size\": 5, \"size\": 5,"),
       "duplicate field `corresponding_source.size`", nullptr},
      {"a compatibility field given twice", text_edit("\"minimum_driver_major\": 570", "\"minimum_driver_major\": 570, \"variant\": \"cu128\""),
       "duplicate field `backend_compatibility.cuda.variant`", nullptr},
      {"no corresponding_source", json_edit([](ordered_json& d) { d.erase("corresponding_source"); }),
       "missing field `corresponding_source`", nullptr},
      {"neither schema_version nor models names the first",
       json_edit([](ordered_json& d) {
         // Two fields are gone, and the error must name schema_version, which stands first in the
         // file form, whatever the order of removal here.
         d.erase("models");
         d.erase("schema_version");
       }),
       "missing field `schema_version`", nullptr},
      {"a missing field is named after a type error is not",
       json_edit([](ordered_json& d) {
         // The document has two faults. A wrong type shows as soon as the field is read, whereas a
         // field is known to be missing only when the object has ended, so the type error is the
         // one expected.
         d.erase("addon_id");
         d["version"] = 3;
       }),
       "invalid type: integer `3` for `version`, expected a string", nullptr},
      {"a model without sha256", json_edit([](ordered_json& d) { d["models"][1].erase("sha256"); }),
       "missing field `models[1].sha256`", nullptr},
      {"an artifact without url", json_edit([](ordered_json& d) { d["packages"]["model_bundle"].erase("url"); }),
       "missing field `packages.model_bundle.url`", nullptr},
      {"a compatibility record without its package", json_edit([](ordered_json& d) { d["backend_compatibility"]["xpu"].erase("package"); }),
       "missing field `backend_compatibility.xpu.package`", nullptr},
      {"schema_version above 32 bits", text_edit("\"schema_version\": 1", "\"schema_version\": 4294967296"),
       "invalid value: 4294967296 for `schema_version`, expected u32", nullptr},
      {"protocol_version negative", text_edit("\"protocol_version\": 1", "\"protocol_version\": -1"),
       "invalid value: -1 for `protocol_version`, expected u32", nullptr},
      {"a size above 64 bits", text_edit("18446744073709551615", "18446744073709551616"),
       "invalid value: 1.8446744073709552e+19 for `packages.linux_x86_64_common.size`, expected u64", nullptr},
      {"a fractional size", text_edit("\"size\": 1000", "\"size\": 1000.5"),
       "invalid value: 1000.5 for `packages.model_bundle.size`, expected u64", nullptr},
      {"a negative installed size", text_edit("\"installed_size\": 2000", "\"installed_size\": -2000"),
       "invalid value: -2000 for `packages.model_bundle.installed_size`, expected u64", nullptr},
      {"a size given as text", text_edit("\"size\": 5,", "\"size\": \"5\","),
       "invalid type: string \"5\" for `corresponding_source.size`, expected u64", nullptr},
      {"default given as text", json_edit([](ordered_json& d) { d["models"][0]["default"] = "yes"; }),
       "invalid type: string \"yes\" for `models[0].default`, expected a boolean", nullptr},
      {"default given as null", json_edit([](ordered_json& d) { d["models"][0]["default"] = nullptr; }),
       "invalid type: null for `models[0].default`, expected a boolean", nullptr},
      {"a driver major given as text", json_edit([](ordered_json& d) { d["backend_compatibility"]["cuda"]["minimum_driver_major"] = "570"; }),
       "invalid type: string \"570\" for `backend_compatibility.cuda.minimum_driver_major`, expected u32", nullptr},
      {"backend_compatibility not an object", json_edit([](ordered_json& d) { d["backend_compatibility"] = ordered_json::array(); }),
       "invalid type: array for `backend_compatibility`, expected backend compatibility records", nullptr},
      {"models not a list", json_edit([](ordered_json& d) { d["models"] = ordered_json::object(); }),
       "invalid type: object for `models`, expected a sequence of LADA models", nullptr},
      {"a model not an object", json_edit([](ordered_json& d) { d["models"][1] = "x"; }),
       "invalid type: string \"x\" for `models[1]`, expected a LADA model record", nullptr},
      {"packages not an object", json_edit([](ordered_json& d) { d["packages"] = 4; }),
       "invalid type: integer `4` for `packages`, expected a map of LADA artifacts", nullptr},
      {"an identity not an object", json_edit([](ordered_json& d) { d["upstream"] = nullptr; }),
       "invalid type: null for `upstream`, expected a LADA release identity record", nullptr},
      {"a manifest written as a list", [](const std::string&) { return std::string("[1, \"lada\"]"); },
       "invalid type: array, expected a LADA release manifest object", nullptr},
      {"a field name in another case is not the field", text_edit("\"addon_id\"", "\"Addon_Id\""),
       "missing field `addon_id`", nullptr},
  };
  for (const ReaderCase& c : cases) {
    // Adds the case's name to any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const std::string text = c.edit ? c.edit(SAMPLE_FILE) : SAMPLE_FILE;
    const auto read = parse_release_manifest(text);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(read), c.error);
      // A refused document has no value to compare with the sample.
      continue;
    }
    // Built anew for each case, so the changes made by one `expect` cannot reach the next.
    LadaReleaseManifest expected = sample_manifest();
    if (c.expect) c.expect(expected);
    EXPECT_EQ(value_of(read), expected);
  }
}

TEST(LadaManifest, TextThatIsNotOneJsonValueIsRefused) {
  // In order: no text, a second value after a complete manifest, a manifest cut off after 200
  // characters, a misspelt literal, and arrays nested 200 deep.
  for (const std::string& text : {std::string(""), SAMPLE_FILE + " {}", SAMPLE_FILE.substr(0, 200), std::string("{\"a\": tru}"),
                                 std::string(200, '[') + std::string(200, ']')}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_release_manifest(text)));
  }
  // The brackets balance, so this is well-formed JSON; it is refused for its depth alone, with a
  // message of its own.
  EXPECT_EQ(error_of(parse_release_manifest(std::string(200, '[') + std::string(200, ']'))), "recursion limit exceeded");
  EXPECT_NE(error_of(parse_release_manifest(SAMPLE_FILE + " {}")).find("syntax error"), std::string::npos);
}

TEST(LadaManifest, DefaultAndInstalledSizeAreAlwaysWritten) {
  std::string text = SAMPLE_FILE;
  ordered_json document = ordered_json::parse(text);
  // The three records reach the reader in different ways: `default` left out, one installed size
  // left out and another null. The corresponding source is already null in the sample.
  document["models"][1].erase("default");
  document["packages"]["model_bundle"].erase("installed_size");
  document["packages"]["linux_x86_64_common"]["installed_size"] = nullptr;
  // The compact dump also shows that the reader does not depend on the layout the writer uses.
  const LadaReleaseManifest manifest = value_of(parse_release_manifest(document.dump()));
  const ordered_json rewritten = ordered_json::parse(written(manifest));
  EXPECT_EQ(rewritten["models"][1]["default"], false);
  // The key itself must be present: a writer that omitted it would still read back as the same
  // manifest, so only a look at the written document tells the two apart.
  EXPECT_TRUE(rewritten["packages"]["model_bundle"].contains("installed_size"));
  EXPECT_TRUE(rewritten["packages"]["model_bundle"]["installed_size"].is_null());
  EXPECT_TRUE(rewritten["packages"]["linux_x86_64_common"]["installed_size"].is_null());
  EXPECT_TRUE(rewritten["corresponding_source"]["installed_size"].is_null());
}

TEST(LadaManifest, PackagesAreWrittenInKeyOrderWhateverOrderTheyArrived) {
  ordered_json document = ordered_json::parse(SAMPLE_FILE);
  ordered_json packages = ordered_json::object();
  packages["model_bundle"] = document["packages"]["model_bundle"];
  packages["linux_x86_64_common"] = document["packages"]["linux_x86_64_common"];
  document["packages"] = packages;
  const std::string text = document.dump(2);
  // Checks the input first: if the packages were already in key order, the rest would pass without
  // testing any sorting.
  ASSERT_LT(text.find("\"model_bundle\""), text.find("\"linux_x86_64_common\""));
  const std::string rewritten = written(value_of(parse_release_manifest(text)));
  EXPECT_LT(rewritten.find("\"linux_x86_64_common\""), rewritten.find("\"model_bundle\""));
  // Beyond the order of the two keys, the whole text must return to the sample's form.
  EXPECT_EQ(rewritten, SAMPLE_FILE);
}

// The compiled table's rows are the release's own; only the digests come
// from the build (empty in a build that pins no release).
TEST(LadaManifest, CompiledModelTableHoldsTheReleasesFourModels) {
  struct Row {
    std::string name, role, variant;
    std::uint64_t size;
    bool is_default;
  };
  // Listed in name order, the order in which the table is walked: detection sorts before
  // restoration, and v2 before v4_accurate before v4_fast. Each role has one default, the fast
  // detection model and the restoration model.
  const std::vector<Row> expected = {
      {"lada_mosaic_detection_model_v2.pt", "detection", "v2", 45153839, false},
      {"lada_mosaic_detection_model_v4_accurate.pt", "detection", "v4-accurate", 45136630, false},
      {"lada_mosaic_detection_model_v4_fast.pt", "detection", "v4-fast", 5981796, true},
      {"lada_mosaic_restoration_model_generic_v1.2.pth", "restoration", "basicvsrpp-v1.2", 78441770, true},
  };
  const auto table = pinned_models();
  // Has to stop the test on a mismatch, because the loop below moves `row` once per expected entry
  // without checking for the end of the table.
  ASSERT_EQ(table.size(), expected.size());
  auto row = table.begin();
  for (const Row& want : expected) {
    SCOPED_TRACE(want.name);
    // The key and the record's own name are stored separately and must agree.
    EXPECT_EQ(row->first, want.name);
    EXPECT_EQ(row->second.name, want.name);
    EXPECT_EQ(row->second.role, want.role);
    EXPECT_EQ(row->second.variant, want.variant);
    EXPECT_EQ(row->second.size, want.size);
    EXPECT_EQ(row->second.is_default, want.is_default);
    ++row;
  }
  // Built anew on each call: changing one copy leaves the next alone.
  auto copy = pinned_models();
  copy.erase(copy.begin());
  EXPECT_EQ(pinned_models().size(), 4U);
}

TEST(LadaManifest, ModelTableOfAGivenRelease) {
  lada::LadaTrustedRelease release;
  // Given with b.pt first, so finding a.pth at the front shows that the table is ordered by name
  // and not by the release's list.
  release.models = {{"b.pt", DIGEST_A, "detection", "v", 3, true}, {"a.pth", DIGEST_B, "restoration", "r", 4, true}};
  const auto table = pinned_models(release);
  ASSERT_EQ(table.size(), 2U);
  EXPECT_EQ(table.begin()->first, "a.pth");
  // Compares the whole record, digest included, which the compiled-table test leaves out.
  EXPECT_EQ(table.at("b.pt"), release.models[0]);
}

}  // namespace
}  // namespace quillmarsh::addons::lada_install
