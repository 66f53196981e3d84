// The image-generation add-on with a fake controller (fake_controller.py
// beside this file) in place of the real one, for tests of the program's
// /api/create routes: the program's own add-on manager starts it as the
// `tarvo-create` sidecar on the catalogue's port 18009, handed the fake as
// the add-on's file set. Suites that start it put "SidecarPorts" in their
// names (tests/CMakeLists.txt gives them the "addon_ports" lock).
#pragma once

#include "addons/manager.h"
#include "support/test_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::test {

inline constexpr std::uint16_t FAKE_CONTROLLER_PORT = 18009;

// Makes <data>/addons/tarvo-create: an environment (python3 -m venv
// --without-pip) whose `uvicorn` runs the add-on's app.py, and installed.json.
void make_fake_controller_addon(const std::filesystem::path& data_dir);

// The add-on's file set: the fake as app.py.
void use_fake_controller(addons::manager::ManagerOptions& options);

// Server options with the fake as the add-on (not yet started).
TestServer::Options fake_controller_options();

// Starts the add-on through the program (POST /api/addons/tarvo-create/start
// from this computer); throws when it does not start.
void start_fake_controller(TestServer& server);
// Stops it; waits until its port answers no more.
void stop_fake_controller(TestServer& server);

// What the fake saw (see fake_controller.py), and forgetting it.
nlohmann::json fake_controller_log();
void reset_fake_controller_log();

// The entries of the log of one kind ("http", "ws-open", "ws-message", ...).
nlohmann::json fake_controller_events(const std::string& kind);

// The value of the first header `name` (any letter case) of a logged
// request; empty when absent.
std::string logged_header(const nlohmann::json& entry, const std::string& name);
// The logged request's header names, lower-cased, in order.
std::vector<std::string> logged_header_names(const nlohmann::json& entry);

}  // namespace quillmarsh::test
