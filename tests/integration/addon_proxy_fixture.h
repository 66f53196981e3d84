// The add-on proxy in front of the fixture sidecar (tests/support/fixture_sidecar)
// started by the program as "cast", and as "tarvo-create" when asked, each on
// a port found free for each start rather than the catalogue's. What a
// sidecar saw of its connections and of the bodies it read comes from its
// GET /connections, asked straight (with the start's secret) on a
// connection of the test's own.
#pragma once

#include "support/addon_fixture.h"
#include "support/test_server.h"

#include "addons/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::test {

inline constexpr std::chrono::seconds ANSWER_WAIT{30};
inline constexpr std::string_view CREATION_ADDON = "tarvo-create";

class AddonProxyFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  struct Setup {
    json behaviour = json::object();
    // settings.json, for the server's time limits.
    std::optional<std::string> settings_json{};
    // The creation add-on as a second fixture sidecar.
    bool with_creation_addon = false;
  };

  // Serves the program with the fixture add-on "cast" behaving as
  // `behaviour` and starts it.
  void serve(json behaviour = json::object()) { serve_with(Setup{.behaviour = std::move(behaviour)}); }

  void serve_with(Setup setup) {
    port_ = free_port();
    if (setup.with_creation_addon) {
      creation_port_ = free_port();
      while (creation_port_.load() == port_.load()) creation_port_ = free_port();
    }
    const bool creation = setup.with_creation_addon;
    server_ = std::make_unique<TestServer>(TestServer::Options{
        .settings_json = std::move(setup.settings_json),
        .prepare =
            [behaviour = setup.behaviour, creation](const std::filesystem::path& data_dir) {
              make_fixture_addon(data_dir, "cast", behaviour);
              if (creation) make_fixture_addon(data_dir, CREATION_ADDON, behaviour);
            },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              options.sidecar_port = [this](std::string_view id) {
                return id == CREATION_ADDON ? creation_port_.load() : port_.load();
              };
            }});
    start();
    if (creation) start(CREATION_ADDON);
  }

  void TearDown() override {
    if (!server_) return;
    server_->request("POST", "/api/addons/cast/stop");
    if (creation_port_.load() != 0) server_->request("POST", fmt::format("/api/addons/{}/stop", CREATION_ADDON));
  }

  void start(std::string_view id = "cast") {
    const auto started = server_->request("POST", fmt::format("/api/addons/{}/start", id));
    ASSERT_EQ(started.status, 200) << id << ": " << started.body;
  }

  std::optional<addons::manager::SidecarEndpoint> endpoint(std::string_view id = "cast") {
    return addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, std::string(id));
  }

  // What the running sidecar of `id` saw of its connections and bodies.
  json connections(std::string_view id = "cast") {
    const auto running = endpoint(id);
    if (!running) return json{{"error", "not running"}};
    const auto port = id == CREATION_ADDON ? creation_port_.load() : port_.load();
    const auto answer = http_request(port, "GET", "/connections",
                                     {{std::string(addons::manager::SIDECAR_TOKEN_HEADER), running->token}});
    if (answer.status != 200) return json{{"error", answer.status}};
    return answer.json();
  }

  HttpResponse proxied(const std::string& method, const std::string& path, std::string body = {}) {
    return server_->request(method, "/api/addons/cast/api" + path, {}, std::move(body));
  }

  // A proxied request that the sidecar must have echoed whole.
  void expect_echoed(const std::string& method, const std::string& path, std::size_t body_size) {
    SCOPED_TRACE(fmt::format("{} {} with {} body bytes", method, path, body_size));
    const auto answer = proxied(method, path, std::string(body_size, 'b'));
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (method == "HEAD") return;
    const auto echo = answer.json();
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echo["raw_target"], path);
    EXPECT_EQ(echo["body_length"], body_size);
  }

  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint16_t> creation_port_{0};
  std::unique_ptr<TestServer> server_;
};

}  // namespace quillmarsh::test
