// An add-on's folder and the small files the platform keeps there, the
// sidecar sources the program carries, the Auto Tagger's interpreter check
// and the Python packages each sidecar needs.
//
//   <data>/addons/<id>                 the sidecar's working directory
//   <data>/addons/<id>/venv            its Python environment ("installed")
//   <data>/addons/<id>/state.json      {"enabled": bool}: resumed at the next start?
//   <data>/addons/<id>/installed.json  marker of an installed built-in add-on
#pragma once

#include "addons/install_gate.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::addons {

std::filesystem::path addon_dir(const std::filesystem::path& data_dir, std::string_view id);
std::filesystem::path addon_venv_dir(const std::filesystem::path& data_dir, std::string_view id);
std::filesystem::path venv_python(const std::filesystem::path& venv_dir);
std::filesystem::path addon_marker_path(const std::filesystem::path& data_dir, std::string_view id);
std::filesystem::path addon_state_path(const std::filesystem::path& data_dir, std::string_view id);

// One file of a sidecar's sources: a relative name (it may hold a folder,
// "assets/x.js") and its bytes.
struct SidecarFile {
  std::string name;
  std::string contents;
};
// The file sets by add-on id, each in its table order.
using SidecarFileSets = std::map<std::string, std::vector<SidecarFile>, std::less<>>;

// The sets compiled into the program (src/addons/sidecars/<id>/...).
const SidecarFileSets& compiled_sidecar_files();
// The files of `id` in `sets` (the compiled ones by default); empty for an
// add-on without files.
std::span<const SidecarFile> embedded_sidecar_files(std::string_view id,
                                                    const SidecarFileSets& sets = compiled_sidecar_files());

// Writes one file below `addon_dir`, creating missing folders, replacing
// what is there. The system's error text, or nothing.
std::optional<std::string> write_sidecar_file(const std::filesystem::path& addon_dir, std::string_view name,
                                              std::string_view contents);

// The exact bytes of state.json: "{\n  \"enabled\": true\n}".
std::string persisted_state_bytes(bool enabled);
// Writes state.json of the add-on (atomically; the folder must exist).
// Failures are logged, never reported.
void write_persisted_state(const std::filesystem::path& data_dir, std::string_view id, bool enabled);
// Whether state.json reads as an object whose boolean `enabled` is true;
// anything else (missing, unreadable, malformed, repeated key) is false.
bool read_persisted_enabled(const std::filesystem::path& data_dir, std::string_view id);

// "Python 3.12.4" -> {true, 12}: whether the major version is 3, and the minor.
struct PythonVersion {
  bool major_is_3 = false;
  unsigned minor = 0;
};
std::optional<PythonVersion> parse_python_version(std::string_view text);
// Runs `<interpreter> --version`; the error text when it is not 3.10 to 3.13.
// Blocking.
std::optional<std::string> check_tagger_python(const std::filesystem::path& interpreter);
// The same, as a child of installation: through `gate` (SHUTDOWN_TEXT once
// it is closed), run in `working_dir`.
std::optional<std::string> check_tagger_python(const std::filesystem::path& interpreter,
                                               const std::filesystem::path& working_dir, InstallGate& gate);

// "uvicorn[standard]", "fastapi", then the catalogue list (the Auto
// Tagger's with its onnxruntime entries replaced by the GPU build).
std::vector<std::string> addon_requirements(std::string_view id, std::span<const std::string_view> catalogue_list);

// The shortest decimal text that reads back as the same double, without
// exponent or trailing ".0": 0.35 -> "0.35", 1 -> "1".
std::string decimal_text(double value);

// The Auto Tagger's settings as its sidecar gets them, from the settings
// section `auto_tagger` (a missing key or one of another JSON type takes its
// default; a section that is not an object gives all defaults).
struct TaggerSettings {
  std::string model = "vit-v3";
  std::string device = "auto";
  double general_threshold = 0.35;
  double character_threshold = 0.75;
};
TaggerSettings read_tagger_settings(const nlohmann::json& section);

}  // namespace quillmarsh::addons
