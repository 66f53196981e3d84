// Fixture add-ons: a real Python virtual environment at
// <data>/addons/<id>/venv (python3 -m venv --without-pip) whose `uvicorn`
// package is the test sidecar (tests/support/fixture_sidecar), so the
// program's own command line `<venv>/bin/python -m uvicorn app:app --port P
// --host 127.0.0.1` runs it. Its behaviour comes from <addon>/fixture.json
// (see the sidecar's docstring).
//
// Tests that start sidecars use the catalogue's fixed ports: put
// "SidecarPorts" in the suite or test name, and tests/CMakeLists.txt gives
// them the CTest resource lock "addon_ports", so they never overlap.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace quillmarsh::test {

// Makes the add-on folder with its environment, installed.json and
// fixture.json (`behaviour`, {} by default). Returns the add-on folder.
std::filesystem::path make_fixture_addon(const std::filesystem::path& data_dir, std::string_view id,
                                         const nlohmann::json& behaviour = nlohmann::json::object());

// Replaces fixture.json of an existing fixture add-on.
void set_fixture_behaviour(const std::filesystem::path& data_dir, std::string_view id,
                           const nlohmann::json& behaviour);

// The folder holding the test sidecar's sources (its `uvicorn` package).
std::filesystem::path fixture_sidecar_source();

}  // namespace quillmarsh::test
