/*
 * Sets up an add-on whose server module and app.py are replaced by a fake, starts and stops it
 * through the program's own routes, and reads what the fake logged. The add-on folder and the
 * manager options must both be in place before the start, which fake_controller_options()
 * arranges. The log calls go straight to the fake's fixed port and not through the program, so
 * they need a running fake.
 */
#include "support/fake_controller/fake_controller.h"

#include "support/addon_fixture.h"
#include "util/process.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

fs::path fake_controller_source() { return fixture_sidecar_source().parent_path() / "fake_controller"; }

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The folder under lib carries the Python version in its name, such as lib/python3.11, so it is
// searched for by its prefix.
fs::path site_packages(const fs::path& venv) {
  for (const auto& entry : fs::directory_iterator(venv / "lib"))
    if (entry.path().filename().string().starts_with("python")) return entry.path() / "site-packages";
  throw std::runtime_error("no site-packages in " + venv.string());
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void make_fake_controller_addon(const fs::path& data_dir) {
  const fs::path dir = data_dir / "addons" / "tarvo-create";
  fs::create_directories(dir);
  const fs::path venv = dir / "venv";
  auto made = util::process::run({.argv = {"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()},
                                  .timeout = std::chrono::seconds(120)});
  if (!made.success()) throw std::runtime_error("python3 -m venv failed: " + made.start_error + made.err);
  // Copied, never imported from the source tree: no byte code lands there.
  fs::copy(fake_controller_source() / "uvicorn", site_packages(venv) / "uvicorn",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // A failed environment or copy has thrown by now, so the add-on is marked as installed only once
  // its files are in place.
  std::ofstream marker(dir / "installed.json", std::ios::binary | std::ios::trunc);
  marker << "{\"installed\":true}\n";
  if (!marker) throw std::runtime_error("cannot write installed.json");
}

void use_fake_controller(addons::manager::ManagerOptions& options) {
  // The assignment replaces the add-on's whole file set with this single app.py. The source is
  // read here, so a missing fake throws while the options are being filled.
  options.sidecar_files["tarvo-create"] = {
      addons::SidecarFile{"app.py", read_text(fake_controller_source() / "fake_controller.py")}};
}

TestServer::Options fake_controller_options() {
  TestServer::Options options;
  options.prepare = [](const fs::path& data_dir) { make_fake_controller_addon(data_dir); };
  options.addon_options = use_fake_controller;
  return options;
}

void start_fake_controller(TestServer& server) {
  // Any status but 200 throws with the response body, so a test stops here with the cause instead
  // of failing later on a dead port.
  const auto started = server.request("POST", "/api/addons/tarvo-create/start");
  if (started.status != 200)
    throw std::runtime_error(fmt::format("the fake controller did not start: {} {}", started.status, started.body));
}

// The response is ignored, so stopping an add-on that does not run is no error for the caller.
void stop_fake_controller(TestServer& server) { server.request("POST", "/api/addons/tarvo-create/stop"); }

nlohmann::json fake_controller_log() {
  const auto answer = http_request(FAKE_CONTROLLER_PORT, "GET", "/__fake/log");
  if (answer.status != 200)
    throw std::runtime_error(fmt::format("reading the fake's log failed: {} {}", answer.status, answer.body));
  return answer.json();
}

void reset_fake_controller_log() { http_request(FAKE_CONTROLLER_PORT, "POST", "/__fake/reset"); }

// Filters a fresh copy of the log and keeps its order; without a match the result is an empty
// array, not null.
nlohmann::json fake_controller_events(const std::string& kind) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& entry : fake_controller_log()) {
    if (entry.at("kind") != kind) continue;
    // The test's own look at the log is not one of the program's requests.
    if (kind == "http" && entry.at("target").get<std::string>().starts_with("/__fake/")) continue;
    events.push_back(entry);
  }
  return events;
}

// Headers are logged as name and value pairs, so a repeated header keeps all its entries; this
// returns the first. An absent header and one with an empty value look the same here, and
// logged_header_names tells them apart.
std::string logged_header(const nlohmann::json& entry, const std::string& name) {
  for (const auto& pair : entry.at("headers"))
    if (lower(pair[0].get<std::string>()) == lower(name)) return pair[1].get<std::string>();
  return {};
}

std::vector<std::string> logged_header_names(const nlohmann::json& entry) {
  std::vector<std::string> names;
  for (const auto& pair : entry.at("headers")) names.push_back(lower(pair[0].get<std::string>()));
  return names;
}

}  // namespace quillmarsh::test
