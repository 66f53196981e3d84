#include "support/lada_fixture.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef QUILLMARSH_FAKE_LADA_RUNTIME
#error "QUILLMARSH_FAKE_LADA_RUNTIME must name the stand-in runtime's source"
#endif

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using addons::lada::LadaBackend;

fs::path bin_dir(const fs::path& dir) { return dir / "runtime" / "bin"; }

void write_whole(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
  // caught by the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The runtime may be reading its control file while a test switches it:
// it sees the old whole file or the new one.
void replace_whole(const fs::path& path, const std::string& content) {
  // The temporary file lies in the same folder, so the rename stays within one file system, where
  // it replaces the target in one step. For fake.json it is .fake.json.tmp.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  write_whole(temporary, content);
  fs::rename(temporary, path);
}

}  // namespace

addons::lada::LadaTrustedRelease test_lada_release() {
  addons::lada::LadaTrustedRelease release;
  // The deployment and probe.json both take their revisions from here, so they agree unless a test
  // changes one.
  release.upstream_revision = "0123456789abcdef0123456789abcdef01234567";
  release.model_revision = "89abcdef0123456789abcdef0123456789abcdef";
  return release;
}

addons::lada::LadaDeployment test_lada_deployment(const fs::path& dir, LadaBackend backend) {
  addons::lada::LadaDeployment deployment;
  const auto release = test_lada_release();
  deployment.addon_version = std::string(addons::lada::REQUIRED_ADDON_VERSION);
  deployment.protocol_version = addons::lada::REQUIRED_PROTOCOL_VERSION;
  deployment.upstream_revision = release.upstream_revision;
  deployment.model_revision = release.model_revision;
  deployment.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  deployment.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  // Any value but Xpu becomes Cuda, so the package chosen next always belongs to one of the two.
  deployment.selected_backend = backend == LadaBackend::Xpu ? LadaBackend::Xpu : LadaBackend::Cuda;
  deployment.selected_package = deployment.selected_backend == LadaBackend::Xpu ? deployment.backend_compatibility.xpu.package
                                                                               : deployment.backend_compatibility.cuda.package;
  // Keyed by package name, so the middle entry follows the backend: Cuda gives linux_x86_64_cuda.
  // The digests have the length of a SHA-256 in hex but are computed from no file.
  deployment.artifact_sha256 = {
      {std::string(addons::lada::COMMON_PACKAGE_KEY), std::string(64, 'a')},
      {deployment.selected_package, std::string(64, 'b')},
      {std::string(addons::lada::MODEL_PACKAGE_KEY), std::string(64, 'c')},
  };
  // Must stay the path to which plant_lada_deployment copies the runtime.
  deployment.executable = dir / "runtime" / "bin" / "quillmarsh-lada-sidecar";
  deployment.probe_config = dir / "probe.json";
  return deployment;
}

void plant_lada_deployment(const fs::path& dir, const addons::lada::LadaDeployment& deployment,
                           const nlohmann::json& fake) {
  fs::create_directories(dir);
  if (auto failure = addons::lada::write_deployment(dir, deployment))
    throw std::runtime_error("cannot plant deployment.json: " + *failure);

  const auto release = test_lada_release();
  // The revisions come from test_lada_release and not from `deployment`, so a test that alters
  // them there leaves probe.json as it was.
  const nlohmann::json probe_config = {
      {"expected_upstream_revision", release.upstream_revision},
      {"fp16", true},
      {"max_probe_seconds", 90.0},
      {"model_probe_frames", 2},
      {"model_probe_size", 256},
      {"model_revision", release.model_revision},
      {"models", nlohmann::json::array()},
      {"protocol_version", 1},
      {"requested_backend", "auto"},
      {"upstream_revision", release.upstream_revision},
  };
  write_whole(dir / "probe.json", probe_config.dump(2));

  const fs::path runtime = bin_dir(dir) / "quillmarsh-lada-sidecar";
  fs::create_directories(runtime.parent_path());
  fs::copy_file(QUILLMARSH_FAKE_LADA_RUNTIME, runtime, fs::copy_options::overwrite_existing);
  // The copy takes over the source's mode, which need not be executable, so the mode is set
  // outright to 0755.
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  set_fake_lada_mode(dir, fake);
}

void set_fake_lada_mode(const fs::path& dir, const nlohmann::json& fake) {
  replace_whole(bin_dir(dir) / "fake.json", fake.dump());
}

fs::path fake_lada_runs_path(const fs::path& dir) { return bin_dir(dir) / "runs.jsonl"; }

std::vector<nlohmann::json> fake_lada_runs(const fs::path& dir) {
  std::vector<nlohmann::json> runs;
  // Before the first run there is no file; the stream then fails to open, the loop ends at once
  // and the list is empty.
  std::ifstream in(fake_lada_runs_path(dir));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A line still being written is not a run yet.
    auto run = nlohmann::json::parse(line, nullptr, false);
    if (!run.is_discarded()) runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace quillmarsh::test
