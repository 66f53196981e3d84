#include "support/addon_fixture.h"

#include "addons/catalog.h"
#include "addons/files.h"
#include "addons/sidecar.h"
#include "util/process.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A running sidecar reads fixture.json at any moment: it must never see half
// a file.
void replace_text(const fs::path& path, const std::string& text) {
  // The partial file lies beside the target, so the rename stays within one file system and
  // replaces the old file in a single step.
  const fs::path partial = path.string() + ".partial";
  write_text(partial, text);
  fs::rename(partial, path);
}

// A file that can't be opened reads as empty text. Callers depend on this: no request log gives no
// requests, and no fixture.json gives an empty behaviour.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder carries the interpreter's version, such as lib/python3.12, so it is searched for
// instead of being spelled out.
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
  // start_error is included beside the error output so that a python3 that could not be started is
  // reported too.
  if (!made.success()) throw std::runtime_error("python3 -m venv failed: " + made.start_error + made.err);
  fs::copy(fixture_sidecar_source() / "uvicorn", site_packages(venv) / "uvicorn",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_text(dir / "installed.json", "{\"installed\":true}\n");
  set_fixture_behaviour(data_dir, id, behaviour);
  return dir;
}

void set_fixture_behaviour(const fs::path& data_dir, std::string_view id, const nlohmann::json& behaviour) {
  replace_text(data_dir / "addons" / std::string(id) / "fixture.json", behaviour.dump());
}

void set_fixture_answers(const fs::path& data_dir, std::string_view id, const std::vector<FixtureAnswer>& answers) {
  const fs::path file = data_dir / "addons" / std::string(id) / "fixture.json";
  // Parsing without exceptions gives a discarded value for missing or broken text, which the next
  // line turns into an empty object.
  auto behaviour = nlohmann::json::parse(read_text(file), nullptr, false);
  if (!behaviour.is_object()) behaviour = nlohmann::json::object();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& answer : answers) {
    nlohmann::json row = {{"path", answer.path}, {"body_contains", answer.body_contains}, {"status", answer.status},
                          {"delay_ms", answer.delay.count()}, {"close_mid_answer", answer.close_mid_answer}};
    // Optional keys are written only when set, so the sidecar can tell an absent body from a JSON
    // null.
    if (answer.json) row["json"] = *answer.json;
    if (answer.text) row["text"] = *answer.text;
    if (answer.overlong_bytes > 0) row["overlong_bytes"] = answer.overlong_bytes;
    if (!answer.method.empty()) row["method"] = answer.method;
    if (!answer.json_sequence.empty()) row["json_sequence"] = answer.json_sequence;
    rows.push_back(std::move(row));
  }
  // Replaces the whole table, so rows from an earlier call don't survive and an empty list clears
  // it; the other keys stay.
  behaviour["answers"] = std::move(rows);
  set_fixture_behaviour(data_dir, id, behaviour);
}

std::string RecordedRequest::header(std::string_view name) const {
  // The comparison is exact, so a name with capitals finds nothing among the lower-cased ones.
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

std::vector<RecordedRequest> recorded_requests(const fs::path& data_dir, std::string_view id) {
  std::istringstream lines(read_text(data_dir / "addons" / std::string(id) / "requests.jsonl"));
  std::vector<RecordedRequest> requests;
  for (std::string line; std::getline(lines, line);) {
    // A half-written line such as {"method":"PO is discarded instead of throwing, and a later call
    // reads it once it is complete.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    // The sidecar may be writing the last line right now.
    if (!entry.is_object()) continue;
    RecordedRequest request{entry.value("method", ""), entry.value("path", ""), {}, entry.value("body", ""),
                            entry.value("raw_target", "")};
    // Headers are stored as pairs, which keeps their order and any repeated names.
    for (const auto& pair : entry.value("headers", nlohmann::json::array()))
      request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    requests.push_back(std::move(request));
  }
  return requests;
}

fs::path make_fixture_tagger(const fs::path& data_dir, const nlohmann::json& behaviour) {
  namespace sidecar = addons::sidecar;
  const fs::path dir = make_fixture_addon(data_dir, "auto-tagger", behaviour);
  // The start's probe imports the runtime and asks the package metadata for
  // its version; the stand-in says what a verified CPU build would.
  const fs::path packages = site_packages(dir / "venv");
  // The runtime must be found in two ways: the package folder serves the import and the dist-info
  // folder the version query. The version 1.23.2 has to agree in the module, the folder name,
  // METADATA and the probe record below.
  fs::create_directories(packages / "onnxruntime");
  write_text(packages / "onnxruntime" / "__init__.py",
             "__version__ = \"1.23.2\"\n\n\ndef get_available_providers():\n    return [\"CPUExecutionProvider\"]\n");
  fs::create_directories(packages / "onnxruntime-1.23.2.dist-info");
  write_text(packages / "onnxruntime-1.23.2.dist-info" / "METADATA",
             "Metadata-Version: 2.1\nName: onnxruntime\nVersion: 1.23.2\n");
  // A CPU deployment is current only with the warning of the GPU attempt
  // that fell back to it.
  const nlohmann::json probe = {{"onnxruntime", "1.23.2"}, {"packages", {{"onnxruntime", "1.23.2"}}}};
  // The requirements come from the program's own catalogue, so the revisions in the record follow
  // when the catalogue changes.
  const auto requirements =
      addons::addon_requirements("auto-tagger", addons::manager::find_addon("auto-tagger")->requirements);
  // Holds two revisions, one of the full requirements and one of their CPU variant, because this
  // deployment stands for a fallback from the first to the second.
  const sidecar::AddonDependencyDeployment record{sidecar::desired_revision(requirements),
                                                  sidecar::desired_revision(sidecar::cpu_runtime_requirements(requirements)),
                                                  "cpu", probe, std::string("GPU runtime probe failed: no CUDA here")};
  write_text(dir / std::string(sidecar::DEPLOYMENT_FILE), sidecar::deployment_text(record));
  return dir;
}

}  // namespace quillmarsh::test
