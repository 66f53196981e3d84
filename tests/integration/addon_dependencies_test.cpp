// Real environments installing from the stand-in index: pip's failures as
// the program reports them, the install gate ending a pip that waits, and
// the Auto Tagger's inference runtime across the stand-in scenarios.
#include "addons/catalog.h"
#include "addons/files.h"
#include "addons/sidecar.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/package_index.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/types.h>

namespace quillmarsh::addons::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LogCapture;
using test::PackageIndex;
using test::PipEnvironment;
using test::TempDir;

// The stand-in runtime reads these when the probe imports it.
void set_standin(bool cuda, bool preload_fails) {
  if (cuda)
    ::setenv("STANDIN_ORT_CUDA", "1", 1);
  else
    ::unsetenv("STANDIN_ORT_CUDA");
  if (preload_fails)
    ::setenv("STANDIN_ORT_PRELOAD_FAIL", "1", 1);
  else
    ::unsetenv("STANDIN_ORT_PRELOAD_FAIL");
}

std::vector<std::string> tagger_list() {
  return addon_requirements("auto-tagger", manager::find_addon("auto-tagger")->requirements);
}

// The pids of the processes whose command line names `fragment`.
std::vector<pid_t> processes_naming(const std::string& fragment) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(fragment) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

bool group_exists(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

TEST(AddonDependencies, PipFailuresAndTheClosedGate) {
  PackageIndex index;
  index.add(test::sidecar_base_packages());
  index.stall("stand-in-stall");
  PipEnvironment pip_env(index);
  TempDir data;
  const fs::path venv = data.path() / "addons" / "cast" / "venv";
  fs::create_directories(venv.parent_path());
  InstallGate gate;
  LogCapture log;

  ASSERT_EQ(create_venv("python3", venv, gate), std::nullopt);
  EXPECT_TRUE(log.contains("[Addon] Creating venv at " + venv.string() + " using python3"));
  EXPECT_TRUE(log.contains("[Addon] venv created successfully at " + venv.string()));
  for (const auto& line : log.matching("[Addon]")) EXPECT_EQ(line.target, "quillmarsh_lib::addons::sidecar");

  ASSERT_EQ(install_addon_requirements("cast", std::span<const std::string_view>{}, venv, gate), std::nullopt);
  EXPECT_TRUE(log.contains("[Addon] Installing deps via " + venv_python(venv).string() +
                           ": [\"uvicorn[standard]\", \"fastapi\"]"));
  EXPECT_TRUE(log.contains("[Addon] Dependencies installed successfully"));

  const auto missing = pip_install_requirements(venv, {"fastapi", "no-such-package==1.0"}, gate);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("pip install failed: ERROR: ")) << *missing;
  EXPECT_NE(missing->find("no-such-package"), std::string::npos) << *missing;
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(missing->back()))) << *missing;

  EXPECT_EQ(pip_uninstall_packages(venv, {"fastapi"}, gate), std::nullopt);
  const auto bad_uninstall = pip_uninstall_packages(venv, {"not a name!"}, gate);
  ASSERT_TRUE(bad_uninstall);
  EXPECT_TRUE(bad_uninstall->starts_with("pip uninstall failed: ")) << *bad_uninstall;

  // A pip that waits on the index ends with the gate, group and all.
  auto waiting =
      std::async(std::launch::async, [&] { return pip_install_requirements(venv, {"stand-in-stall"}, gate); });
  ASSERT_TRUE(
      test::eventually([&] { return index.stalled_requests("stand-in-stall") == 1; }, std::chrono::seconds(60)));
  const auto pips = processes_naming(venv_python(venv).string());
  ASSERT_EQ(pips.size(), 1u);
  const pid_t group = ::getpgid(pips.front());
  ASSERT_EQ(group, pips.front());
  gate.close();
  EXPECT_EQ(waiting.get(), SHUTDOWN_TEXT);
  EXPECT_TRUE(test::eventually([&] { return !group_exists(group); }));
  // Later children are refused at once.
  EXPECT_EQ(pip_install_requirements(venv, {"fastapi"}, gate), SHUTDOWN_TEXT);
  EXPECT_EQ(probe_onnx_runtime(venv, "onnxruntime", gate).error, SHUTDOWN_TEXT);
}

// One environment through the scenarios in turn, each starting from what the
// one before left, as a desktop's Auto Tagger would go through them.
TEST(AddonDependencies, TaggerRuntimeScenarios) {
  set_standin(true, false);
  PackageIndex index;
  index.add(test::sidecar_base_packages());
  index.add(test::catalogue_packages());
  auto runtime_packages = test::tagger_runtime_packages();
  // An older cuDNN that the pins never ask for, for a hand-made downgrade.
  runtime_packages.push_back({"nvidia-cudnn-cu12", "9.1.0", {{"nvidia_cudnn_standin/__init__.py", ""}}});
  index.add(runtime_packages);
  PipEnvironment pip_env(index);
  TempDir data;
  const fs::path addon = addon_dir(data.path(), "auto-tagger");
  const fs::path venv = addon / "venv";
  const fs::path record_file = addon / DEPLOYMENT_FILE;
  fs::create_directories(addon);
  InstallGate gate;
  LogCapture log;
  ASSERT_EQ(create_venv("python3", venv, gate), std::nullopt);

  const std::vector<std::string> list = tagger_list();
  ASSERT_EQ(list.back(), CUDNN_REQUIREMENT);
  const std::string desired = desired_revision(list);
  const std::string cpu_desired = desired_revision(cpu_runtime_requirements(list));
  const auto record_on_disk = [&] { return read_dependency_deployment(addon); };
  const auto installs_logged = [&] { return log.matching("[Addon] Installing deps via").size(); };

  // CUDA works: the CUDA build, no warning, and the file is the record's text.
  {
    SCOPED_TRACE("cuda works");
    const auto outcome = reconcile_dependency_deployment(addon, venv, list, true, gate);
    ASSERT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.record->runtime, "cuda");
    EXPECT_EQ(outcome.record->installed_revision, desired);
    EXPECT_EQ(outcome.record->warning, std::nullopt);
    EXPECT_EQ(outcome.record->probe["packages"].value("nvidia-cudnn-cu12", ""), "9.24.0.43");
    EXPECT_FALSE(outcome.record->probe["packages"].contains("onnxruntime"));
    EXPECT_EQ(test::read_file(record_file), deployment_text(*outcome.record));
    EXPECT_FALSE(fs::exists(addon / "dependency-deployment.json.tmp"));
    EXPECT_FALSE(deployment_needs_reconcile(addon, desired, cpu_desired));
  }
  // A current record costs a probe and no pip.
  {
    SCOPED_TRACE("current record");
    const auto before = installs_logged();
    EXPECT_EQ(ensure_tagger_deployment(list, addon, venv, gate), std::nullopt);
    const auto again = reconcile_dependency_deployment(addon, venv, list, false, gate);
    ASSERT_EQ(again.error, std::nullopt);
    EXPECT_EQ(deployment_text(*again.record), test::read_file(record_file));
    EXPECT_EQ(installs_logged(), before);
  }
  // The CPU build installed by hand beside the CUDA one: the record still
  // looks current, the fresh probe does not, and ensure starts over.
  {
    SCOPED_TRACE("cpu build added by hand");
    ASSERT_EQ(pip_install_requirements(venv, {std::string(CPU_RUNTIME_REQUIREMENT)}, gate), std::nullopt);
    EXPECT_FALSE(deployment_needs_reconcile(addon, desired, cpu_desired));
    EXPECT_EQ(verify_deployed_runtime(addon, venv, gate).error,
              "ONNX Runtime GPU probe found a conflicting CPU distribution");
    EXPECT_EQ(ensure_tagger_deployment(list, addon, venv, gate), std::nullopt);
    const auto record = record_on_disk();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->runtime, "cuda");
    EXPECT_FALSE(record->probe["packages"].contains("onnxruntime"));
    EXPECT_EQ(verify_deployed_runtime(addon, venv, gate).error, std::nullopt);
  }
  // cuDNN downgraded by hand: still a working CUDA build, no longer the pinned one.
  {
    SCOPED_TRACE("cudnn downgraded by hand");
    ASSERT_EQ(pip_install_requirements(venv, {"nvidia-cudnn-cu12==9.1.0"}, gate), std::nullopt);
    EXPECT_EQ(verify_deployed_runtime(addon, venv, gate).error,
              "Committed cuda; runtime no longer matches the exact managed dependency set");
  }
  // The list changed by one entry: stale, reconciled without force to the
  // new revision (which also brings the pinned cuDNN back).
  {
    SCOPED_TRACE("list changed");
    std::vector<std::string> changed = list;
    changed.erase(std::find(changed.begin(), changed.end(), "Pillow"));
    const std::string changed_desired = desired_revision(changed);
    EXPECT_TRUE(
        deployment_needs_reconcile(addon, changed_desired, desired_revision(cpu_runtime_requirements(changed))));
    const auto before = installs_logged();
    EXPECT_EQ(ensure_tagger_deployment(changed, addon, venv, gate), std::nullopt);
    EXPECT_EQ(installs_logged(), before + 1);
    const auto record = record_on_disk();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->desired_revision, changed_desired);
    EXPECT_EQ(record->runtime, "cuda");
    EXPECT_EQ(record->probe["packages"].value("nvidia-cudnn-cu12", ""), "9.24.0.43");
  }
  // The CUDA build installs but its preload fails: the verified CPU build.
  {
    SCOPED_TRACE("preload fails");
    set_standin(true, true);
    const auto outcome = reconcile_dependency_deployment(addon, venv, list, true, gate);
    ASSERT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.record->runtime, "cpu");
    EXPECT_EQ(outcome.record->installed_revision, cpu_desired);
    EXPECT_EQ(outcome.record->warning,
              "GPU runtime probe failed: ONNX Runtime GPU preload failed: libcudnn.so.9: cannot open shared object "
              "file; restored the verified CPU inference runtime; use Repair to retry CUDA");
    EXPECT_EQ(
        outcome.record->probe["packages"],
        (json{{"onnxruntime", "1.23.2"}, {"nvidia-cublas-cu12", "12.6.4.1"}, {"nvidia-cuda-runtime-cu12", "12.6.77"}}));
    EXPECT_EQ(test::read_file(record_file), deployment_text(*outcome.record));
    EXPECT_FALSE(deployment_needs_reconcile(addon, desired, cpu_desired));
    EXPECT_EQ(verify_deployed_runtime(addon, venv, gate).error, std::nullopt);
  }
  // The CUDA build cannot be installed, the CPU build can: its install
  // error is the warning. (cuDNN is what the index loses: the clean start
  // removes it, while the other NVIDIA packages stay installed from before.)
  {
    SCOPED_TRACE("cuda install fails");
    set_standin(true, false);
    index.remove("nvidia-cudnn-cu12");
    const auto outcome = reconcile_dependency_deployment(addon, venv, list, true, gate);
    ASSERT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.record->runtime, "cpu");
    ASSERT_TRUE(outcome.record->warning);
    EXPECT_TRUE(outcome.record->warning->starts_with("pip install failed: ")) << *outcome.record->warning;
    EXPECT_NE(outcome.record->warning->find("nvidia-cudnn-cu12"), std::string::npos) << *outcome.record->warning;
    EXPECT_TRUE(outcome.record->warning->ends_with("; restored the CPU inference runtime; use Repair to retry CUDA"))
        << *outcome.record->warning;
    EXPECT_TRUE(log.contains("[Addon:auto-tagger] GPU runtime installation failed; restoring CPU runtime"));
    EXPECT_EQ(test::read_file(record_file), deployment_text(*outcome.record));
  }
  // Neither build can be installed: the error, and no record at all.
  {
    SCOPED_TRACE("cpu restore fails");
    index.remove("onnxruntime");
    const auto outcome = reconcile_dependency_deployment(addon, venv, list, true, gate);
    EXPECT_EQ(outcome.record, std::nullopt);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->starts_with("pip install failed: ")) << *outcome.error;
    EXPECT_NE(outcome.error->find("; CPU runtime restoration also failed: pip install failed: "), std::string::npos)
        << *outcome.error;
    EXPECT_FALSE(fs::exists(record_file));
    EXPECT_EQ(verify_deployed_runtime(addon, venv, gate).error, "Auto Tagger dependency deployment is missing");
  }
  set_standin(false, false);
}

}  // namespace
}  // namespace quillmarsh::addons::sidecar
