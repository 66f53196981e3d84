/*
 * Checks how the tagger's Python packages are listed, probed, recorded and installed.
 * cuda_report() and cpu_report() build probe reports that pass; the cases alter copies of them and
 * compare the verdict or the exact error text. The same reports go into deployment records, which
 * are written as text, parsed back and judged against the revisions computed from TAGGER_LIST. The
 * verification and installation tests use a closed InstallGate to tell whether a child process
 * would have been started, and a small script stands in for a Python that fails to create an
 * environment.
 */
#include "addons/sidecar.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace quillmarsh::addons::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// The two GPU entries come from the constants of the code under test because entries are
// recognised by their exact text. A version written by hand here could drift and then be treated
// as an ordinary package.
const std::vector<std::string> TAGGER_LIST = {"uvicorn[standard]", "fastapi", "numpy",
                                              std::string(GPU_RUNTIME_REQUIREMENT), std::string(CUDNN_REQUIREMENT)};

// A report that passes both validation and matching for "cuda". It needs the three nvidia
// packages, the CUDA provider and a preload that succeeded. It is returned by value, so each case
// can alter its own copy.
json cuda_report() {
  return {{"onnxruntime", "1.23.2"},
          {"available_providers", {"CUDAExecutionProvider", "CPUExecutionProvider"}},
          {"packages",
           {{"onnxruntime-gpu", "1.23.2"},
            {"nvidia-cublas-cu12", "12.6.4.1"},
            {"nvidia-cuda-runtime-cu12", "12.6.77"},
            {"nvidia-cudnn-cu12", "9.24.0.43"}}},
          {"preload", {{"attempted", true}, {"succeeded", true}, {"error", nullptr}}}};
}

// The passing counterpart for "cpu": the plain onnxruntime package and no GPU package. Here the
// preload was not attempted, so its result is null, and that is no failure.
json cpu_report() {
  return {{"onnxruntime", "1.23.2"},
          {"available_providers", {"CPUExecutionProvider"}},
          {"packages", {{"onnxruntime", "1.23.2"}}},
          {"preload", {{"attempted", false}, {"succeeded", nullptr}, {"error", nullptr}}}};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns. An existing file is replaced.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(SidecarRevisions, CpuVariantAndDesiredRevisions) {
  // Five entries become four: both GPU entries go, the pinned CPU package is added at the end, and
  // the rest keep their order.
  EXPECT_EQ(cpu_runtime_requirements(TAGGER_LIST),
            (std::vector<std::string>{"uvicorn[standard]", "fastapi", "numpy", "onnxruntime==1.23.2"}));
  // Entries compare by exact text: near misses stay as they are.
  const std::vector<std::string> near = {"onnxruntime-gpu==1.23.2", "nvidia-cudnn-cu12", "x"};
  // With no exact match the list comes back unchanged, and no CPU package is added either.
  EXPECT_EQ(cpu_runtime_requirements(near), near);
  // A revision is a fixed prefix, the platform and the requirements joined with "|", so any change
  // to the list gives another revision. An empty list leaves the part after the last colon blank.
  EXPECT_EQ(desired_revision({"fastapi", "onnxruntime==1.23.2"}),
            "2026-07-21-cudnn-9.24.0.43:linux:fastapi|onnxruntime==1.23.2");
  EXPECT_EQ(desired_revision({}), "2026-07-21-cudnn-9.24.0.43:linux:");
  // The staleness rules tell a CPU install from a GPU install by comparing these two, so they must
  // differ.
  EXPECT_NE(desired_revision(TAGGER_LIST), desired_revision(cpu_runtime_requirements(TAGGER_LIST)));
}

// The order shows where a report has several faults. An empty object lacks the module version too,
// but the missing packages are reported. A CPU report judged as onnxruntime-gpu also lacks the
// nvidia packages and the CUDA provider, yet the absent main package is named first.
TEST(SidecarProbeReport, ValidationTakesTheFirstFailureInOrder) {
  struct Case {
    const char* what;
    json report;
    // The distribution the report is judged against. It also decides whether the CPU or the GPU
    // rules apply.
    std::string package;
    std::optional<std::string> error;
  };
  // Works on its own copy of the report. Writing through a JSON pointer creates a missing key,
  // which is how the conflict rows add a second distribution.
  auto with = [](json report, const json::json_pointer& at, json value) {
    report[at] = std::move(value);
    return report;
  };
  // Erases a key of the report itself or, when an object is named, a key inside that object. Calls
  // can be nested to remove two.
  auto without = [](json report, const std::string& object, const std::string& key) {
    if (object.empty())
      report.erase(key);
    else
      report[object].erase(key);
    return report;
  };
  // The messages tell an absent value, None, from one that is present but null, Some(Null), and
  // they show the JSON type, as in Some(Number(1)). A failed preload counts only if it was
  // attempted: with attempted and succeeded both false the report passes. In "first missing wins"
  // cudnn is removed as well, but the CUDA runtime is checked before it.
  const std::vector<Case> cases = {
      {"cuda passes", cuda_report(), "onnxruntime-gpu", std::nullopt},
      {"cpu passes", cpu_report(), "onnxruntime", std::nullopt},
      {"empty object", json::object(), "onnxruntime", "ONNX Runtime probe omitted package versions"},
      {"not an object", json::array(), "onnxruntime", "ONNX Runtime probe omitted package versions"},
      {"packages not an object", with(cpu_report(), "/packages"_json_pointer, json::array()), "onnxruntime",
       "ONNX Runtime probe omitted package versions"},
      {"no packages", without(cpu_report(), "", "packages"), "onnxruntime",
       "ONNX Runtime probe omitted package versions"},
      {"other module version", with(cpu_report(), "/onnxruntime"_json_pointer, "1.22.0"), "onnxruntime",
       "ONNX Runtime probe imported version Some(String(\"1.22.0\")), expected 1.23.2"},
      {"module version absent", without(cpu_report(), "", "onnxruntime"), "onnxruntime",
       "ONNX Runtime probe imported version None, expected 1.23.2"},
      {"module version a number", with(cpu_report(), "/onnxruntime"_json_pointer, 1), "onnxruntime",
       "ONNX Runtime probe imported version Some(Number(1)), expected 1.23.2"},
      {"package absent", cpu_report(), "onnxruntime-gpu",
       "ONNX Runtime probe expected onnxruntime-gpu 1.23.2, got None"},
      {"package version null", with(cpu_report(), "/packages/onnxruntime"_json_pointer, nullptr), "onnxruntime",
       "ONNX Runtime probe expected onnxruntime 1.23.2, got Some(Null)"},
      {"package version list", with(cpu_report(), "/packages/onnxruntime"_json_pointer, json{"1.23.2", true}),
       "onnxruntime",
       "ONNX Runtime probe expected onnxruntime 1.23.2, got Some(Array [String(\"1.23.2\"), Bool(true)])"},
      {"cpu beside gpu", with(cpu_report(), "/packages/onnxruntime-gpu"_json_pointer, "1.23.2"), "onnxruntime",
       "ONNX Runtime CPU probe found a conflicting GPU distribution"},
      {"gpu beside cpu", with(cuda_report(), "/packages/onnxruntime"_json_pointer, "1.23.2"), "onnxruntime-gpu",
       "ONNX Runtime GPU probe found a conflicting CPU distribution"},
      {"preload failed",
       with(with(cuda_report(), "/preload/succeeded"_json_pointer, false), "/preload/error"_json_pointer,
            "libcudnn.so.9: nope"),
       "onnxruntime-gpu", "ONNX Runtime GPU preload failed: libcudnn.so.9: nope"},
      {"preload failed without text", with(cuda_report(), "/preload/succeeded"_json_pointer, false), "onnxruntime-gpu",
       "ONNX Runtime GPU preload failed: unknown native library error"},
      {"preload not attempted",
       with(with(cuda_report(), "/preload/attempted"_json_pointer, false), "/preload/succeeded"_json_pointer, false),
       "onnxruntime-gpu", std::nullopt},
      {"cublas missing", without(cuda_report(), "packages", "nvidia-cublas-cu12"), "onnxruntime-gpu",
       "ONNX Runtime GPU probe is missing nvidia-cublas-cu12"},
      {"first missing wins",
       without(without(cuda_report(), "packages", "nvidia-cudnn-cu12"), "packages", "nvidia-cuda-runtime-cu12"),
       "onnxruntime-gpu", "ONNX Runtime GPU probe is missing nvidia-cuda-runtime-cu12"},
      {"no cuda provider", with(cuda_report(), "/available_providers"_json_pointer, json{"CPUExecutionProvider"}),
       "onnxruntime-gpu", "ONNX Runtime GPU probe could not load CUDAExecutionProvider"},
      {"providers not a list", with(cuda_report(), "/available_providers"_json_pointer, "CUDAExecutionProvider"),
       "onnxruntime-gpu", "ONNX Runtime GPU probe could not load CUDAExecutionProvider"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_probe_report(c.report, c.package), c.error) << c.what;
}

TEST(SidecarProbeReport, MatchesOnlyThePinnedRuntime) {
  // The package is present, but in another version than the pinned one, and that is enough for no
  // match.
  json other_cudnn = cuda_report();
  other_cudnn["packages"]["nvidia-cudnn-cu12"] = "9.1.0";
  // Only the version of the imported module differs; the installed package still says 1.23.2. Both
  // have to be right.
  json old_module = cpu_report();
  old_module["onnxruntime"] = "1.22.0";
  EXPECT_TRUE(probe_matches_runtime("cuda", cuda_report()));
  EXPECT_TRUE(probe_matches_runtime("cpu", cpu_report()));
  EXPECT_FALSE(probe_matches_runtime("cuda", cpu_report()));
  EXPECT_FALSE(probe_matches_runtime("cpu", cuda_report()));
  EXPECT_FALSE(probe_matches_runtime("cuda", other_cudnn));
  EXPECT_FALSE(probe_matches_runtime("cpu", old_module));
  // An unknown runtime name gives false even with a report that passes for "cuda". A report that
  // is no object gives false as well, not an exception.
  EXPECT_FALSE(probe_matches_runtime("rocm", cuda_report()));
  EXPECT_FALSE(probe_matches_runtime("cpu", json::array()));
}

TEST(SidecarDeploymentRecord, TextHasItsKeysInOrderAndNoFinalLineFeed) {
  // The outer keys keep the order of the record's fields, while the keys inside the probe are
  // sorted: "b" is given first here and "a" is written first.
  const AddonDependencyDeployment record{"d", "i", "cpu", json{{"b", 1}, {"a", "x"}}, "why"};
  EXPECT_EQ(deployment_text(record),
            "{\n  \"desired_revision\": \"d\",\n  \"installed_revision\": \"i\",\n  \"runtime\": \"cpu\",\n"
            "  \"probe\": {\n    \"a\": \"x\",\n    \"b\": 1\n  },\n  \"warning\": \"why\"\n}");
  const AddonDependencyDeployment cuda{"d", "d", "cuda", cuda_report(), std::nullopt};
  const std::string text = deployment_text(cuda);
  // A missing warning is written as null and not left out. Reading depends on that, since a record
  // without the key is refused.
  EXPECT_NE(text.find("\"warning\": null\n}"), std::string::npos);
  const auto back = parse_dependency_deployment(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->desired_revision, "d");
  EXPECT_EQ(back->runtime, "cuda");
  EXPECT_EQ(back->probe, cuda_report());
  EXPECT_EQ(back->warning, std::nullopt);
}

TEST(SidecarDeploymentRecord, ReadingIsStrict) {
  const std::string good = deployment_text({"d", "i", "cpu", cpu_report(), "why"});
  // The good text has to parse first, or the refusals below would prove nothing about their own
  // faults.
  ASSERT_TRUE(parse_dependency_deployment(good));
  EXPECT_TRUE(parse_dependency_deployment(" \n" + good + "\n\t "));
  // Surrounding white space is allowed, anything else after the object is not. The repeated key
  // needs a check of its own, because a plain nlohmann parse accepts it. All five keys must be
  // present, and just the warning may be null.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"trailing text", good + "x"},
      {"a second object", good + "{}"},
      {"not json", "{"},
      {"empty", ""},
      {"an array", "[]"},
      {"repeated key",
       R"({"desired_revision":"d","desired_revision":"e","installed_revision":"i","runtime":"cpu","probe":{},"warning":null})"},
      {"missing warning", R"({"desired_revision":"d","installed_revision":"i","runtime":"cpu","probe":{}})"},
      {"warning a number",
       R"({"desired_revision":"d","installed_revision":"i","runtime":"cpu","probe":{},"warning":1})"},
      {"runtime null", R"({"desired_revision":"d","installed_revision":"i","runtime":null,"probe":{},"warning":null})"},
      {"probe a list",
       R"({"desired_revision":"d","installed_revision":"i","runtime":"cpu","probe":[],"warning":null})"},
      {"revision a number",
       R"({"desired_revision":1,"installed_revision":"i","runtime":"cpu","probe":{},"warning":null})"},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(parse_dependency_deployment(text)) << what;
}

TEST(SidecarDeploymentRecord, StalenessRules) {
  TempDir dir;
  // A CPU install made in place of the GPU one records both: desired_revision stays that of the
  // full list, while installed_revision is that of the CPU list. A record for "cuda" has the full
  // revision in both.
  const std::string desired = desired_revision(TAGGER_LIST);
  const std::string cpu_desired = desired_revision(cpu_runtime_requirements(TAGGER_LIST));
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    bool stale;
  };
  json cuda_without_cudnn = cuda_report();
  cuda_without_cudnn["packages"].erase("nvidia-cudnn-cu12");
  // The two records that are current differ in more than the runtime: a CPU record also needs a
  // warning. "List changed" appends "|x", which is what one more requirement "x" would add to the
  // revision. The last row shows that an unreadable record counts as stale rather than as an
  // error.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, true},
      {"current cuda", deployment_text({desired, desired, "cuda", cuda_report(), std::nullopt}), false},
      {"current cpu", deployment_text({desired, cpu_desired, "cpu", cpu_report(), "why"}), false},
      {"cpu without a warning", deployment_text({desired, cpu_desired, "cpu", cpu_report(), std::nullopt}), true},
      {"cpu with the full revision", deployment_text({desired, desired, "cpu", cpu_report(), "why"}), true},
      {"cuda with the cpu revision", deployment_text({desired, cpu_desired, "cuda", cuda_report(), std::nullopt}),
       true},
      {"list changed", deployment_text({desired + "|x", desired, "cuda", cuda_report(), std::nullopt}), true},
      {"report of another build", deployment_text({desired, desired, "cuda", cpu_report(), std::nullopt}), true},
      {"cuda without cudnn", deployment_text({desired, desired, "cuda", cuda_without_cudnn, std::nullopt}), true},
      {"unknown runtime", deployment_text({desired, desired, "rocm", cuda_report(), std::nullopt}), true},
      {"trailing text", deployment_text({desired, desired, "cuda", cuda_report(), std::nullopt}) + ",", true},
  };
  for (const Case& c : cases) {
    // Clears the record of the previous row so that a row without text really runs without a file.
    // Removing a file that is not there is no error.
    fs::remove(dir.path() / DEPLOYMENT_FILE);
    if (c.text) write(dir.path() / DEPLOYMENT_FILE, *c.text);
    EXPECT_EQ(deployment_needs_reconcile(dir.path(), desired, cpu_desired), c.stale) << c.what;
  }
}

TEST(SidecarDeploymentRecord, VerificationRefusesWhatItCannotProbe) {
  // Neither case reaches a child: the gate is closed, so a probe would fail
  // with the shutdown text instead.
  TempDir dir;
  InstallGate gate;
  gate.close();
  const fs::path venv = dir.path() / "venv";
  // The three messages mark how far verification gets: first the record must exist, then its
  // runtime must be known, and then a probe is started.
  EXPECT_EQ(verify_deployed_runtime(dir.path(), venv, gate).error, "Auto Tagger dependency deployment is missing");
  write(dir.path() / DEPLOYMENT_FILE, deployment_text({"d", "d", "rocm", cuda_report(), std::nullopt}));
  EXPECT_EQ(verify_deployed_runtime(dir.path(), venv, gate).error, "Unknown deployed inference runtime: rocm");
  // This record is in order and holds a passing report, yet the call still ends at the closed
  // gate. The stored report does not replace a new probe.
  write(dir.path() / DEPLOYMENT_FILE, deployment_text({"d", "d", "cuda", cuda_report(), std::nullopt}));
  EXPECT_EQ(verify_deployed_runtime(dir.path(), venv, gate).error, SHUTDOWN_TEXT);
}

TEST(SidecarInstall, EmptyListRunsNothing) {
  // A closed gate refuses every child, so success proves none was started.
  TempDir dir;
  InstallGate gate;
  gate.close();
  EXPECT_EQ(install_python_requirements("cast", {}, dir.path() / "venv", gate), std::nullopt);
  EXPECT_EQ(pip_install_requirements(dir.path() / "venv", {}, gate), std::nullopt);
  // The counterpart to the two calls above: a single requirement is enough to need a child, and
  // the closed gate then shows up in the result.
  EXPECT_EQ(pip_install_requirements(dir.path() / "venv", {"fastapi"}, gate), SHUTDOWN_TEXT);
}

TEST(SidecarInstall, FailedCreationRemovesOnlyAFolderItMade) {
  TempDir dir;
  InstallGate gate;
  const fs::path fresh = dir.path() / "fresh";
  // The interpreter cannot be started at all, which has a message of its own, apart from that of a
  // venv run that starts and fails.
  const auto missing = create_venv("/nonexistent/python3", fresh, gate);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("Failed to run python -m venv: ")) << *missing;
  // An interpreter that makes the folder and then fails, as a broken -m venv does.
  const fs::path fake = dir.path() / "fake-python";
  // Called as `-m venv <folder>`, the script finds the folder in $3. It creates it, writes a line
  // with a byte that is not valid UTF-8 to standard error, and fails.
  write(fake, "#!/bin/sh\nmkdir -p \"$3/lib\"\necho ' \xff broken  ' >&2\nexit 1\n");
  // A file written through a stream is not executable, so the permission has to be added before
  // the script can be run.
  fs::permissions(fake, fs::perms::owner_all);
  // The outer spaces are trimmed and the byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD,
  // so the message is valid text.
  EXPECT_EQ(create_venv(fake.string(), fresh, gate), "venv creation failed: \xEF\xBF\xBD broken");
  EXPECT_FALSE(fs::exists(fresh));
  // This folder exists before the call, so the failure must not remove it or the bin folder in it,
  // although the same script fails in the same way.
  const fs::path kept = dir.path() / "kept";
  fs::create_directories(kept / "bin");
  EXPECT_TRUE(create_venv(fake.string(), kept, gate));
  EXPECT_TRUE(fs::exists(kept / "bin"));
  gate.close();
  // The folder was removed after the earlier failure, so its absence afterwards shows that the
  // script, which would have made it again, did not run.
  EXPECT_EQ(create_venv(fake.string(), fresh, gate), SHUTDOWN_TEXT);
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace quillmarsh::addons::sidecar
