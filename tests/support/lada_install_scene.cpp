/*
 * Builds the surroundings of an installation test in one work folder: an accelerator tree, a
 * served folder with release files, and the path of a control file for the release's runtime.
 * configure passes the release and the accelerator root to the manager's options; set_runtime and
 * clear_runtime then change what later runs do. The two free functions examine the result on disk.
 */
#include "support/lada_install_scene.h"

#include "support/lada_fixture.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

// Creates and returns the folder in one expression, so the constructor can use it in its
// initialiser list.
fs::path made(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Members are initialised in the header's declaration order, which this relies on: work_ comes
// before the paths below it, and server_ before release_, because the release is made with the
// server's address in it.
LadaInstallScene::LadaInstallScene(const std::string& variant)
    : accelerators_(made(work_.path() / "machine")),
      served_(made(work_.path() / "served")),
      control_file_(work_.path() / "runtime-control.json"),
      server_(served_),
      release_(make_lada_release(served_ / "v0.1.0", server_.url("/v0.1.0"), variant, control_file_)) {
  write_nvidia_card(accelerators_, "card0", "570.86.15", true);
}

LadaFixtureRelease LadaInstallScene::add_release(const std::string& name, const std::string& variant) const {
  return make_lada_release(served_ / name, server_.url("/" + name), variant, control_file_);
}

void LadaInstallScene::configure(addons::manager::ManagerOptions& options, const LadaFixtureRelease& release) const {
  options.lada_release = release.release;
  options.accelerator_root = accelerators_;
}

std::string LadaInstallScene::package_path(std::string_view key) const {
  return "/v0.1.0/" + release_.archive_file(key);
}

void LadaInstallScene::set_runtime(const nlohmann::json& control) const {
  // The runtime may read it at any moment: it sees the old file or the new.
  const fs::path temporary = control_file_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << control.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, control_file_);
}

void LadaInstallScene::clear_runtime() const {
  std::error_code ignored;
  fs::remove(control_file_, ignored);
}

std::vector<std::string> lada_leftovers(const fs::path& data_dir) {
  std::vector<std::string> found;
  std::error_code error;
  // A missing addons folder sets the error and gives an empty range, so the answer is an empty
  // list.
  for (const auto& entry : fs::directory_iterator(data_dir / "addons", error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".lada-staging-") || name.starts_with(".lada-backup-")) found.push_back(name);
  }
  return found;
}

std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = fs::relative(path, dir).string();
    // Looks at the entry itself rather than at a link's target, so a dangling link is still
    // recognised as a link. A file holding abc with mode 0755 gets the value "abc [755]".
    const auto status = fs::symlink_status(path);
    const auto mode = fmt::format(" [{:o}]", static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) entries[name] = "-> " + fs::read_symlink(path).string();
    else if (fs::is_directory(status)) entries[name] = "<dir>" + mode;
    else entries[name] = read_bytes(path) + mode;
  }
  return entries;
}

}  // namespace quillmarsh::test
