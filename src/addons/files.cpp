// Placeholder until the add-on files land.
#include "addons/files.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::addons {

std::filesystem::path addon_dir(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / "addons" / std::string(id);
}
std::filesystem::path addon_venv_dir(const std::filesystem::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "venv";
}
std::filesystem::path venv_python(const std::filesystem::path& venv_dir) { return venv_dir / "bin" / "python"; }
std::filesystem::path addon_marker_path(const std::filesystem::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "installed.json";
}
std::filesystem::path addon_state_path(const std::filesystem::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "state.json";
}
const SidecarFileSets& compiled_sidecar_files() {
  static const SidecarFileSets sets;
  return sets;
}
std::span<const SidecarFile> embedded_sidecar_files(std::string_view id, const SidecarFileSets& sets) {
  auto found = sets.find(id);
  if (found == sets.end()) return {};
  return found->second;
}
std::optional<std::string> write_sidecar_file(const std::filesystem::path&, std::string_view, std::string_view) {
  return "not implemented";
}
std::string persisted_state_bytes(bool enabled) {
  return enabled ? "{\n  \"enabled\": true\n}" : "{\n  \"enabled\": false\n}";
}
void write_persisted_state(const std::filesystem::path&, std::string_view, bool) {}
bool read_persisted_enabled(const std::filesystem::path&, std::string_view) { return false; }
std::optional<PythonVersion> parse_python_version(std::string_view) { return std::nullopt; }
std::optional<std::string> check_tagger_python(const std::filesystem::path&) { return std::nullopt; }
std::vector<std::string> addon_requirements(std::string_view, std::span<const std::string_view>) { return {}; }
std::string decimal_text(double value) { return std::to_string(value); }
TaggerSettings read_tagger_settings(const nlohmann::json&) { return {}; }

}  // namespace quillmarsh::addons
