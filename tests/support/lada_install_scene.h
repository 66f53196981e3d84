// The machine of a LADA installation test: an NVIDIA card at 570.86.15
// with dev/nvidiactl below an accelerator root, the test certificate
// trusted through SSL_CERT_FILE, the loopback HTTPS release server
// (support/lada_https.h) serving the fixture release of make.py under
// /v0.1.0 (more releases may be added beside it), and the control file that
// the release's stand-in runtime reads at each run while it exists.
//
//   LadaInstallScene scene;
//   AddonManagerRig rig({}, [&](ManagerOptions& options) { scene.configure(options); });
//   scene.server().set_behaviour(scene.package_path("linux_x86_64_cuda"), {{"hold_after", 1048576}});
//   scene.set_runtime({{"mode", "hold"}, {"gate", scene.gate("probe").string()}});
#pragma once

#include "addons/manager.h"
#include "support/lada_https.h"
#include "support/lada_release_fixture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::test {

class LadaInstallScene {
 public:
  // The release at /v0.1.0 is made as `variant` (make.py's names).
  explicit LadaInstallScene(const std::string& variant = "good");

  LadaReleaseServer& server() { return server_; }
  // The release the manager is told to trust.
  const LadaFixtureRelease& release() const { return release_; }
  const std::filesystem::path& accelerator_root() const { return accelerators_; }
  // Another release on the same server, at /<name>.
  LadaFixtureRelease add_release(const std::string& name, const std::string& variant) const;

  // The manager trusts `release` (by default the scene's) and reads the
  // scene's accelerator root.
  void configure(addons::manager::ManagerOptions& options) const { configure(options, release_); }
  void configure(addons::manager::ManagerOptions& options, const LadaFixtureRelease& release) const;

  // Server paths of the scene's release.
  std::string manifest_path() const { return "/v0.1.0/release-manifest.json"; }
  std::string package_path(std::string_view key) const;

  // What every later run of the release's stand-in runtime does (its modes
  // in lada_fixture.h); nothing: the ready run on cuda.
  void set_runtime(const nlohmann::json& control) const;
  void clear_runtime() const;
  // A gate file (absolute) and its opening, for the server's and the
  // runtime's holds.
  std::filesystem::path gate(const std::string& name) const { return server_.gate(name); }
  void open_gate(const std::string& name) const { server_.open_gate(name); }

 private:
  TrustLadaCertificate trust_;
  TempDir work_;
  std::filesystem::path accelerators_;
  std::filesystem::path served_;
  std::filesystem::path control_file_;
  LadaReleaseServer server_;
  LadaFixtureRelease release_;
};

// Entries of <data>/addons named .lada-staging-* or .lada-backup-*.
std::vector<std::string> lada_leftovers(const std::filesystem::path& data_dir);

// Every entry below `dir` (relative path → bytes, "<dir>" for a folder,
// "-> target" for a link, plus the permission bits), for byte-for-byte
// comparisons of a deployment.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir);

}  // namespace quillmarsh::test
