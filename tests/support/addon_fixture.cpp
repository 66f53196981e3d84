#include "support/addon_fixture.h"

#include "util/process.h"

#include <fstream>
#include <stdexcept>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path site_packages(const fs::path& venv) {
  for (const auto& entry : fs::directory_iterator(venv / "lib"))
    if (entry.path().filename().string().starts_with("python")) return entry.path() / "site-packages";
  throw std::runtime_error("no site-packages in " + venv.string());
}

}  // namespace

fs::path fixture_sidecar_source() { return fs::path(QUILLMARSH_TEST_SOURCE_DIR) / "support" / "fixture_sidecar"; }

fs::path make_fixture_addon(const fs::path& data_dir, std::string_view id, const nlohmann::json& behaviour) {
  const fs::path dir = data_dir / "addons" / std::string(id);
  fs::create_directories(dir);
  const fs::path venv = dir / "venv";
  auto made = util::process::run({.argv = {"python3", "-m", "venv", "--without-pip", venv.string()},
                                  .timeout = std::chrono::seconds(60)});
  if (!made.success()) throw std::runtime_error("python3 -m venv failed: " + made.start_error + made.err);
  fs::copy(fixture_sidecar_source() / "uvicorn", site_packages(venv) / "uvicorn",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_text(dir / "installed.json", "{\"installed\":true}\n");
  set_fixture_behaviour(data_dir, id, behaviour);
  return dir;
}

void set_fixture_behaviour(const fs::path& data_dir, std::string_view id, const nlohmann::json& behaviour) {
  write_text(data_dir / "addons" / std::string(id) / "fixture.json", behaviour.dump());
}

}  // namespace quillmarsh::test
