/*
 * Lays out an add-on folder for tarvo-create and runs the fake ComfyUI as a child process. The
 * child is started with port 0, picks a port itself and writes it to a record file, which the
 * constructor waits for and reads. From then on everything goes over HTTP to that port: script
 * sets the fake's state, and log and requests read back what reached it.
 */
#include "support/create_addon.h"

#include "support/addon_fixture.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

// Under full load a Python start with Starlette and uvicorn takes a few seconds.
constexpr auto FAKE_START_LIMIT = std::chrono::seconds(60);

}  // namespace

fs::path test_support_source() { return fixture_sidecar_source().parent_path(); }

// Two steps up from tests/support is the root of the source tree, so this holds only while that
// folder stays two levels deep.
fs::path create_controller_source() {
  return test_support_source().parent_path().parent_path() / "src" / "addons" / "sidecars" / "tarvo-create";
}

fs::path make_create_addon(const fs::path& data_dir) {
  const fs::path dir = data_dir / "addons" / "tarvo-create";
  fs::create_directories(dir);
  const fs::path venv = dir / "venv";
  auto made = util::process::run({.argv = {"/usr/bin/python3", "-m", "venv", "--system-site-packages",
                                           "--without-pip", venv.string()},
                                  .timeout = std::chrono::seconds(120)});
  if (!made.success()) throw std::runtime_error("python3 -m venv failed: " + made.start_error + made.err);
  // Written last, so a failed venv throws before the folder carries its installed.json.
  std::ofstream marker(dir / "installed.json", std::ios::binary | std::ios::trunc);
  marker << "{\"installed\":true}\n";
  if (!marker) throw std::runtime_error("cannot write installed.json");
  return dir;
}

// Returns only when the fake has bound its port, so a test can send requests at once. It throws if
// the process ends early or the time limit passes.
FakeComfyProcess::FakeComfyProcess(Env extra_env) {
  const fs::path package_dir = test_support_source() / "fake_comfy";
  // The fake binds a free port itself and names it in its record.
  const fs::path record = record_dir_.path() / "fake.json";
  util::process::Options options;
  options.argv = {"/usr/bin/python3", "-B", "-m", "fake_comfy", "--listen", "127.0.0.1", "--port", "0"};
  options.cwd = package_dir;
  options.stdout_mode = util::process::Output::Discard;
  // Kept so that the exceptions below can quote what Python printed.
  options.stderr_mode = util::process::Output::Capture;
  options.kill_on_drop = true;
  // PYTHONDONTWRITEBYTECODE says the same as -B, but is also inherited by any Python the fake
  // starts; together they keep __pycache__ out of the source tree, where the package is run from.
  options.env = {{"PYTHONPATH", package_dir.string()},
                 {"PYTHONDONTWRITEBYTECODE", "1"},
                 {"PYTHONUNBUFFERED", "1"},
                 {"QUILLMARSH_CREATE_SOURCE", create_controller_source().string()},
                 {"QUILLMARSH_TEST_SUPPORT", test_support_source().string()}};
  for (auto& variable : extra_env) options.env.push_back(std::move(variable));
  options.env.emplace_back("FAKE_COMFY_RECORD", record.string());
  child_ = util::process::Child::spawn(options);

  const auto deadline = std::chrono::steady_clock::now() + FAKE_START_LIMIT;
  while (!fs::exists(record)) {
    // Checked on every round, so a fake that dies on an import error is reported within about 20
    // ms and not after the full minute.
    if (!child_.running())
      throw std::runtime_error("the fake ComfyUI ended at its start (" + child_.exit_description() +
                               "): " + child_.stderr_tail());
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run for an object whose constructor throws, so the group is ended
      // and reaped here.
      child_.kill_group();
      child_.wait();
      throw std::runtime_error("the fake ComfyUI did not start within 60 s: " + child_.stderr_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Written to a temporary name and moved: whole once it exists.
  port_ = nlohmann::json::parse(read_file(record)).at("port").get<std::uint16_t>();
}

FakeComfyProcess::~FakeComfyProcess() {
  // A fake that a test has already ended is left alone. Otherwise the wait after the kill reaps
  // it, so no zombie outlives the object.
  if (child_.pid() > 0 && child_.running()) {
    child_.kill_group();
    child_.wait();
  }
}

std::string FakeComfyProcess::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

HttpResponse FakeComfyProcess::request(const std::string& method, const std::string& target, Headers headers,
                                       std::string body) const {
  return http_request(port_, method, target, std::move(headers), std::move(body));
}

// Throws on any answer but 200, so a test does not go on against a fake that never took its
// script.
void FakeComfyProcess::script(const nlohmann::json& state) const {
  const auto answer = request("POST", "/__fake/script", {{"Content-Type", "application/json"}}, state.dump());
  if (answer.status != 200)
    throw std::runtime_error(fmt::format("scripting the fake failed: {} {}", answer.status, answer.body));
}

nlohmann::json FakeComfyProcess::log() const {
  const auto answer = request("GET", "/__fake/log");
  if (answer.status != 200)
    throw std::runtime_error(fmt::format("reading the fake's log failed: {} {}", answer.status, answer.body));
  return answer.json();
}

nlohmann::json FakeComfyProcess::requests() const { return log().at("log"); }

}  // namespace quillmarsh::test
