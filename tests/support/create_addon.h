// The image-generation add-on as the program runs it, for tests that go
// through the program: a hand-made `tarvo-create` at <data>/addons/
// tarvo-create (Debian's Python in a virtual environment that sees the
// system's fastapi, uvicorn, httpx and websockets, plus installed.json), so
// the program's real start writes the carried files and runs the real
// controller on the catalogue's port 18009. Tests that start it put
// "SidecarPorts" in their suite name (tests/CMakeLists.txt then gives them
// the "addon_ports" lock).
//
// The backend is always the stand-in ComfyUI of tests/support/fake_comfy,
// run here as a process of its own on a free loopback port.
#pragma once

#include "support/temp_dir.h"
#include "support/test_server.h"

#include "util/process.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

inline constexpr std::uint16_t CREATE_CONTROLLER_PORT = 18009;

// Makes <data>/addons/tarvo-create/venv (`/usr/bin/python3 -m venv
// --system-site-packages --without-pip`) and installed.json. Returns the
// add-on folder.
std::filesystem::path make_create_addon(const std::filesystem::path& data_dir);

// tests/support of the source tree.
std::filesystem::path test_support_source();
// The controller's carried files in the source tree
// (src/addons/sidecars/tarvo-create).
std::filesystem::path create_controller_source();

// The stand-in ComfyUI as a process (`python3 -m fake_comfy --listen
// 127.0.0.1 --port 0`), answering on the free loopback port it bound once
// constructed; its whole process group is killed on destruction.
class FakeComfyProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // `extra_env`: more variables for the fake (FAKE_COMFY_IGNORE_TERM, say).
  explicit FakeComfyProcess(Env extra_env = {});
  ~FakeComfyProcess();
  FakeComfyProcess(const FakeComfyProcess&) = delete;
  FakeComfyProcess& operator=(const FakeComfyProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the backend origin a controller is given.
  std::string origin() const;
  pid_t pid() const { return child_.pid(); }

  // One request straight to the fake.
  HttpResponse request(const std::string& method, const std::string& target, Headers headers = {},
                       std::string body = {}) const;
  // Changes the fake's scriptable state (POST /__fake/script): members are
  // merged or replaced; "files" and "complete" are lists, see fake_comfy.py.
  void script(const nlohmann::json& state) const;
  // The fake's log of every request it served (`log` of GET /__fake/log): a
  // list of {"method", "path", "route", "query", "headers", "body", ...}.
  nlohmann::json requests() const;
  // The whole of GET /__fake/log: also "ws_log", "prompts", "queue_pending",
  // "queue_running" and "history".
  nlohmann::json log() const;

 private:
  TempDir record_dir_;
  util::process::Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace quillmarsh::test
