/*
 * Checks the file side of the add-ons: where their folders and files lie, how sidecar sources and
 * the enabled flag are written and read back, and how Python versions, requirement lists, numbers
 * and tagger settings are interpreted. Tests that touch the disk work in a temporary folder of
 * their own, and interpreters are played by small shell scripts, so no real Python is needed. Many
 * tests walk a table of inputs and expected results and print the input on failure, which tells
 * the rows apart.
 */
#include "addons/catalog.h"
#include "addons/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>

namespace quillmarsh::addons {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(AddonFiles, PathsAreJoinsBelowTheDataFolder) {
  const fs::path data = "/data";
  EXPECT_EQ(addon_dir(data, "cast"), "/data/addons/cast");
  EXPECT_EQ(addon_venv_dir(data, "cast"), "/data/addons/cast/venv");
  EXPECT_EQ(venv_python(addon_venv_dir(data, "cast")), "/data/addons/cast/venv/bin/python");
  EXPECT_EQ(addon_marker_path(data, "curation-game"), "/data/addons/curation-game/installed.json");
  EXPECT_EQ(addon_state_path(data, "cast"), "/data/addons/cast/state.json");
}

// The one line a build with download pins rewrites in a sidecar's source.
std::string without_build_pins(const std::string& text) {
  // Matches a double-quoted string with backslash escapes that stays on one line, together with
  // its marker comment. A line such as _BUILD_PINS_JSON = "{\"a\":1}" followed by the marker
  // becomes _BUILD_PINS_JSON = (pins), so two texts that differ only in their pins compare equal.
  static const std::regex pins_line(R"re(_BUILD_PINS_JSON = "(?:[^"\\\n]|\\.)*"  # quillmarsh:build-pins)re");
  return std::regex_replace(text, pins_line, "_BUILD_PINS_JSON = (pins)");
}

TEST(AddonFiles, CompiledSetsMatchTheSidecarFolder) {
  // Each compiled file has exactly the bytes of its source, apart from the
  // release's download pins, and an add-on without sources has an empty set.
  const fs::path root = fs::path(QUILLMARSH_SOURCE_ROOT) / "src/addons/sidecars";
  for (const auto& [id, files] : compiled_sidecar_files()) {
    for (const SidecarFile& file : files) {
      // Both sides are normalised, because the source file holds a pins line of its own that may
      // differ from the compiled one.
      EXPECT_EQ(without_build_pins(file.contents), without_build_pins(test::read_file(root / id / file.name)))
          << id << "/" << file.name;
    }
  }
  // An id that no add-on has gives an empty set just like an add-on without sources, not an error.
  for (const char* id : {"lada", "curation-game", "wd14-sidecar", "no-such-addon"})
    EXPECT_TRUE(embedded_sidecar_files(id).empty()) << id;
}

TEST(AddonFiles, WritingASetCreatesFoldersAndReplacesWholeFiles) {
  TempDir temp;
  const fs::path dir = temp / "addons/tarvo-create";
  // Only the add-on's own folder is made here. The assets folder below it has to come from
  // write_sidecar_file.
  fs::create_directories(dir);
  SidecarFileSets sets{{"tarvo-create",
                        {{"app.py", "print('a very long first version')\n"},
                         {"assets/tarvo-create.js", "js"},
                         {"assets/tarvo-create.css", ""}}}};
  // The writer returns an empty optional on success and the error text on failure, hence the
  // comparison with nullopt.
  for (const SidecarFile& file : embedded_sidecar_files("tarvo-create", sets))
    ASSERT_EQ(write_sidecar_file(dir, file.name, file.contents), std::nullopt) << file.name;
  EXPECT_EQ(test::read_file(dir / "assets/tarvo-create.js"), "js");
  // Empty contents must still produce a file, not be skipped as nothing to write.
  EXPECT_TRUE(fs::is_regular_file(dir / "assets/tarvo-create.css"));
  EXPECT_EQ(fs::file_size(dir / "assets/tarvo-create.css"), 0U);

  // A shorter second version leaves none of the first one's tail.
  ASSERT_EQ(write_sidecar_file(dir, "app.py", "short\n"), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "app.py"), "short\n");
}

TEST(AddonFiles, WritingASidecarFileReportsTheSystemError) {
  TempDir temp;
  test::write_file(temp / "blocker", "a file where a folder should be");
  // The parent path is a regular file, so the assets folder cannot be created below it. The test
  // asks only for some error text, not a particular one.
  auto under_file = write_sidecar_file(temp / "blocker", "assets/x.js", "x");
  ASSERT_TRUE(under_file.has_value());
  EXPECT_FALSE(under_file->empty());

  // This makes app.py itself a folder, so the write fails at its target and must report the
  // system's own message for that.
  fs::create_directories(temp / "dir/app.py");
  auto onto_folder = write_sidecar_file(temp / "dir", "app.py", "x");
  ASSERT_TRUE(onto_folder.has_value());
  EXPECT_EQ(*onto_folder, std::make_error_code(std::errc::is_a_directory).message());
}

TEST(AddonFiles, StateFileHasItsExactBytesAndReadsBack) {
  TempDir temp;
  // The folder has to exist first: write_persisted_state does not create it, as the test for a
  // removed folder shows.
  fs::create_directories(addon_dir(temp.path(), "cast"));
  write_persisted_state(temp.path(), "cast", true);
  // Two-space indentation and no newline after the closing brace are part of the expected bytes.
  EXPECT_EQ(test::read_file(addon_state_path(temp.path(), "cast")), "{\n  \"enabled\": true\n}");
  EXPECT_TRUE(read_persisted_enabled(temp.path(), "cast"));
  write_persisted_state(temp.path(), "cast", false);
  EXPECT_EQ(test::read_file(addon_state_path(temp.path(), "cast")), "{\n  \"enabled\": false\n}");
  EXPECT_FALSE(read_persisted_enabled(temp.path(), "cast"));
  // Replaced through a temporary file: nothing else is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(addon_dir(temp.path(), "cast"))) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST(AddonFiles, StateOfARemovedFolderIsNotWrittenButLogged) {
  TempDir temp;
  // The capture is set up before the write, since the log line is the only sign of the failure:
  // the call returns nothing and must not throw.
  test::LogCapture log;
  write_persisted_state(temp.path(), "cast", true);
  // A late state write must not bring back the folder of an add-on that has been removed.
  EXPECT_FALSE(fs::exists(addon_dir(temp.path(), "cast")));
  auto lines = log.matching("[AddonManager] Failed to write state file for 'cast': ");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
}

TEST(AddonFiles, StateFileReaderCases) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // The flag counts as set only when the whole text is one JSON object with a single "enabled" key
  // holding the boolean true. Other keys and surrounding whitespace are fine. Truncated text,
  // trailing characters, the number 1, the string "true" and a different letter case all read as
  // disabled, and so does a repeated key, even when both values are true.
  const Case cases[] = {
      {"{\n  \"enabled\": true\n}", true},
      {"{\"enabled\":true}", true},
      {"  \t\n{\"enabled\": true, \"other\": [1, {\"x\": null}]}\n\n", true},
      {"{\"enabled\": false}", false},
      {"{\"enabled\": \"true\"}", false},
      {"{\"enabled\": 1}", false},
      {"{}", false},
      {"[true]", false},
      {"true", false},
      {"", false},
      {"{\"enabled\": true", false},
      {"{\"enabled\": true} x", false},
      {"{\"enabled\": false, \"enabled\": true}", false},
      {"{\"enabled\": true, \"enabled\": true}", false},
      {"{\"Enabled\": true}", false},
  };
  TempDir temp;
  fs::create_directories(addon_dir(temp.path(), "cast"));
  for (const Case& c : cases) {
    test::write_file(addon_state_path(temp.path(), "cast"), c.text);
    EXPECT_EQ(read_persisted_enabled(temp.path(), "cast"), c.enabled) << c.text;
  }
  EXPECT_FALSE(read_persisted_enabled(temp.path(), "svp"));  // no file
}

TEST(AddonFiles, PythonVersionTexts) {
  struct Case {
    const char* text;
    std::optional<PythonVersion> version;
  };
  // The first whitespace-separated word that begins with a digit is taken as the version, and
  // there is no second try if it is malformed: "3.x 3.11" fails, while "v3.11 3.12" skips the
  // first word and gives minor 12. The minor must be a number from 0 to 255, may carry a plus
  // sign, and ends at the next dot, so "3.11.2" gives 11 but "3.12rc1" gives nothing. Non-breaking
  // and em spaces separate words too.
  const Case cases[] = {
      {"Python 3.12.4", PythonVersion{true, 12}},
      {"3.9", PythonVersion{true, 9}},
      {"Python 2.7.18", PythonVersion{false, 7}},
      {"Python 3.12rc1", std::nullopt},
      {"Python", std::nullopt},
      {"", std::nullopt},
      {"Python three", std::nullopt},
      {"Python\u00a0\u20033.11.2 (main)", PythonVersion{true, 11}},
      {"Python 3", std::nullopt},
      {"Python 3.+10.1", PythonVersion{true, 10}},
      {"Python +3.10", std::nullopt},  // "+3.10" does not begin with a digit
      {"Python 3.256", std::nullopt},
      {"Python 3.255", PythonVersion{true, 255}},
      {"Python 3.", std::nullopt},
      {"Python 3.+", std::nullopt},
      {"Python 3.-1", std::nullopt},
      {"Python 3.x 3.11", std::nullopt},  // only the first word that begins with a digit counts
      {"v3.11 3.12", PythonVersion{true, 12}},
  };
  for (const Case& c : cases) {
    auto version = parse_python_version(c.text);
    // An assertion rather than an expectation, because the fields below are read through both
    // optionals.
    ASSERT_EQ(version.has_value(), c.version.has_value()) << c.text;
    if (!version) continue;
    EXPECT_EQ(version->major_is_3, c.version->major_is_3) << c.text;
    EXPECT_EQ(version->minor, c.version->minor) << c.text;
  }
}

// A stand-in interpreter: a shell script printing `out` and `err`.
fs::path fake_python(const fs::path& dir, const std::string& name, const std::string& out, const std::string& err) {
  fs::path path = dir / name;
  // Both texts are pasted into printf formats inside single quotes, so they may use printf escapes
  // but must not hold a single quote or a plain percent sign. The script exits with 3, so each
  // case that is accepted also shows that the exit status is not taken as a failure.
  test::write_file(path, "#!/bin/sh\nprintf '" + out + "'\nprintf '" + err + "' >&2\nexit 3\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(AddonFiles, TaggerInterpreterCheck) {
  TempDir temp;
  struct Case {
    std::string out, err;
    std::optional<std::string> error;  // "{path}" stands for the interpreter
  };
  // Standard output and standard error are joined in that order before parsing: "Python " and
  // "3.12rc1" are reported as "Python 3.12rc1". The reported text is trimmed at both ends. Python
  // 2.7.18 gets the parse message rather than the range message because its major is not 3. The
  // escape \377 prints a byte that is not valid UTF-8, which must show up as the replacement
  // character without hiding the 3.14 after it.
  const std::vector<Case> cases = {
      {"Python 3.12.4\\n", "", std::nullopt},
      {"", "Python 3.10.0\\n", std::nullopt},  // old interpreters print to stderr
      {"Python 3.13.1", "", std::nullopt},
      {"Python 3.14.0\\n", "",
       "Auto Tagger requires Python 3.10 through 3.13, but {path} reports Python 3.14.0"},
      {"  Python 3.9.18 \\n", "", "Auto Tagger requires Python 3.10 through 3.13, but {path} reports Python 3.9.18"},
      {"Python 2.7.18", "", "Could not parse Python version from Python 2.7.18"},
      {"", "", "Could not parse Python version from "},
      {"Python ", "3.12rc1", "Could not parse Python version from Python 3.12rc1"},
      {"\\377 3.14", "", "Auto Tagger requires Python 3.10 through 3.13, but {path} reports \ufffd 3.14"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The running index gives each case a script of its own, python0, python1 and so on.
    fs::path python = fake_python(temp.path(), "python" + std::to_string(index++), c.out, c.err);
    auto error = check_tagger_python(python);
    std::optional<std::string> expected = c.error;
    if (expected) {
      auto at = expected->find("{path}");
      // 6 is the length of "{path}". The real path is known only at run time, so the table cannot
      // hold it.
      if (at != std::string::npos) expected->replace(at, 6, python.string());
    }
    EXPECT_EQ(error, expected) << c.out << "|" << c.err;
  }
  auto missing = check_tagger_python(temp / "no-python");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->starts_with("Failed to inspect Python version: ")) << *missing;
}

TEST(AddonFiles, TaggerInterpreterCheckGetsNoTerminalInput) {
  TempDir temp;
  // An interpreter that read its input would wait here for ever.
  fs::path python = temp / "python";
  // With no input, read fails at once with status 1 and the script prints "Python 3.11.1", which
  // is in the accepted range. The version text would pass with status 0 as well, so what matters
  // is that the script ends at all.
  test::write_file(python, "#!/bin/sh\nread line\necho \"Python 3.11.$?\"\n");
  fs::permissions(python, fs::perms::owner_all);
  EXPECT_EQ(check_tagger_python(python), std::nullopt);
}

TEST(AddonFiles, RequirementLists) {
  using manager::find_addon;
  struct Case {
    const char* id;
    std::vector<std::string> list;
  };
  // The two web server packages come first in each list, followed by the add-on's own entries from
  // the catalog. The auto-tagger also gets its GPU packages at the end.
  const Case cases[] = {
      {"auto-tagger",
       {"uvicorn[standard]", "fastapi", "numpy", "Pillow", "huggingface-hub==1.18.0",
        "onnxruntime-gpu[cuda,cudnn]==1.23.2", "nvidia-cudnn-cu12==9.24.0.43"}},
      {"age-detector",
       {"uvicorn[standard]", "fastapi", "torch", "torchvision", "transformers", "ultralytics", "insightface",
        "onnxruntime", "numpy", "Pillow", "opencv-python-headless"}},
      {"whisper-subtitles", {"uvicorn[standard]", "fastapi", "faster-whisper==1.2.1", "numpy"}},
      {"cast", {"uvicorn[standard]", "fastapi", "pychromecast==14.0.10", "async-upnp-client", "aiohttp"}},
      {"svp", {"uvicorn[standard]", "fastapi", "vapoursynth"}},
      {"tarvo-create", {"uvicorn[standard]", "fastapi", "httpx==0.28.1", "websockets==15.0.1"}},
  };
  for (const Case& c : cases) {
    const auto* addon = find_addon(c.id);
    ASSERT_NE(addon, nullptr) << c.id;
    EXPECT_EQ(addon_requirements(c.id, addon->requirements), c.list) << c.id;
  }
  // Pinned CPU builds go too, the other entries keep their order, and the
  // GPU packages are added even when no CPU build was listed.
  const std::string_view pinned[] = {"a", "onnxruntime==1.2", "onnxruntime-extensions", "b", "onnxruntime"};
  // Entries are dropped by package name, not by prefix: "onnxruntime==1.2" and "onnxruntime" go,
  // while "onnxruntime-extensions" stays between "a" and "b".
  EXPECT_EQ(addon_requirements("auto-tagger", pinned),
            (std::vector<std::string>{"uvicorn[standard]", "fastapi", "a", "onnxruntime-extensions", "b",
                                      "onnxruntime-gpu[cuda,cudnn]==1.23.2", "nvidia-cudnn-cu12==9.24.0.43"}));
  EXPECT_EQ(addon_requirements("auto-tagger", {}),
            (std::vector<std::string>{"uvicorn[standard]", "fastapi", "onnxruntime-gpu[cuda,cudnn]==1.23.2",
                                      "nvidia-cudnn-cu12==9.24.0.43"}));
  // The same input passes through unchanged for another add-on, so the GPU replacement belongs to
  // the auto-tagger alone.
  EXPECT_EQ(addon_requirements("age-detector", pinned),
            (std::vector<std::string>{"uvicorn[standard]", "fastapi", "a", "onnxruntime==1.2",
                                      "onnxruntime-extensions", "b", "onnxruntime"}));
}

TEST(AddonFiles, DecimalTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // The text is plain decimal notation with no exponent, no trailing ".0" and no sign on negative
  // zero: 1e-7 is written out as 0.0000001 and 1e21 with all of its 22 digits.
  const Case cases[] = {
      {0.35, "0.35"}, {1.0, "1"},       {0.75, "0.75"},         {0.0, "0"},         {-0.0, "0"},
      {0.1, "0.1"},   {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_text(c.value), c.text) << c.value;
  // Every text reads back as the same double.
  for (double value : {0.35, 1.0 / 3.0, 1e-7, 123.456, std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::denorm_min()})
    EXPECT_EQ(std::strtod(decimal_text(value).c_str(), nullptr), value) << decimal_text(value);
}

TEST(AddonFiles, TaggerSettingsTakeDefaultsForMissingOrMistypedKeys) {
  struct Case {
    nlohmann::json section;
    TaggerSettings settings;
  };
  // Each key falls back on its own, so one bad value does not discard the others. A section that
  // is null or an array gives all the defaults. The integer 1 is accepted as a threshold, but the
  // string "0.2" and the boolean true are not, and unknown keys are ignored.
  const Case cases[] = {
      {nlohmann::json(), {"vit-v3", "auto", 0.35, 0.75}},
      {nlohmann::json::array({1}), {"vit-v3", "auto", 0.35, 0.75}},
      {nlohmann::json::object(), {"vit-v3", "auto", 0.35, 0.75}},
      {{{"model", "eva02"}, {"device", "cuda"}, {"general_threshold", 1}, {"character_threshold", 0.5}},
       {"eva02", "cuda", 1.0, 0.5}},
      {{{"model", 3}, {"device", nullptr}, {"general_threshold", "0.2"}, {"character_threshold", true}},
       {"vit-v3", "auto", 0.35, 0.75}},
      {{{"general_threshold", 0.2}, {"extra", "x"}}, {"vit-v3", "auto", 0.2, 0.75}},
  };
  for (const Case& c : cases) {
    TaggerSettings got = read_tagger_settings(c.section);
    EXPECT_EQ(got.model, c.settings.model) << c.section;
    EXPECT_EQ(got.device, c.settings.device) << c.section;
    EXPECT_EQ(got.general_threshold, c.settings.general_threshold) << c.section;
    EXPECT_EQ(got.character_threshold, c.settings.character_threshold) << c.section;
  }
  // The integer ends up as the double 1.0 and is written as "1". The default of 0.35 would give a
  // different text, so the value must have come from the key.
  EXPECT_EQ(decimal_text(read_tagger_settings({{"general_threshold", 1}}).general_threshold), "1");
}

}  // namespace
}  // namespace quillmarsh::addons
