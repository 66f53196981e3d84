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

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One row of the table the fixture sidecar answers POST /predict, POST
// /detect and any path a row names from: the first row whose path (and
// method, when given) is the request's and whose `body_contains` occurs in
// its body answers it.
struct FixtureAnswer {
  std::string path = "/detect";
  std::string body_contains{};  // empty: any body
  int status = 200;
  std::optional<nlohmann::json> json{};  // sent as application/json (null when neither is set)
  std::optional<std::string> text{};     // sent as text/plain
  std::chrono::milliseconds delay{0};
  std::size_t overlong_bytes = 0;  // non-zero: a 200 answer of this many bytes instead
  bool close_mid_answer = false;   // send half of the declared body, then close
  std::string method{};            // empty: any method
  // Non-empty: these JSON values in turn, one a request, the last repeated.
  std::vector<nlohmann::json> json_sequence{};
};

// Sets the answer table in fixture.json, keeping its other behaviour. The
// sidecar reads the table at every request, so this works while it runs.
void set_fixture_answers(const std::filesystem::path& data_dir, std::string_view id,
                         const std::vector<FixtureAnswer>& answers);

// A request the fixture sidecar received (all but GET /health), in order.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // its first MiB
  std::string raw_target;                                    // path and query as sent
  // The first value of `name` (lower case); empty when absent.
  std::string header(std::string_view name) const;
};
std::vector<RecordedRequest> recorded_requests(const std::filesystem::path& data_dir, std::string_view id);

// The Auto Tagger as a fixture add-on that starts with no pip and no package
// index: make_fixture_addon plus a stand-in CPU inference runtime in its
// environment and a current dependency-deployment record for it.
std::filesystem::path make_fixture_tagger(const std::filesystem::path& data_dir,
                                          const nlohmann::json& behaviour = nlohmann::json::object());

}  // namespace quillmarsh::test
