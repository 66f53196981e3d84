// A harness server whose `tarvo-create` add-on is the stand-in creation
// controller (tests/support/fake_create_controller) in place of the fixture
// sidecar, run by the program's own add-on start on a port found free for
// each start. What reached the controller comes from its request log.
#pragma once

#include "support/test_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::test {

class FakeCreateControllerServer {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  static constexpr std::string_view ADDON_ID = "tarvo-create";

  // What the controller serves for one output id (any session): see the
  // stand-in's docstring for the answer words. Unset documents answer 404.
  struct StagedOutput {
    std::optional<std::string> body = std::nullopt;
    std::string body_answer = {};  // "", a status, "drop", "break", "hold", "generate N"
    std::optional<std::string> provenance = std::nullopt;
    std::string provenance_answer = {};  // "", a status, "drop", "not-json"
    std::optional<std::string> metadata = std::nullopt;
    std::string metadata_answer = {};
  };

  // Serves at once; the controller waits for start(). `options` are the
  // harness server's (its add-on options and fixture step are this class's
  // own, run after the given ones).
  explicit FakeCreateControllerServer(TestServer::Options options = {});
  // Stops the controller first when it was started.
  ~FakeCreateControllerServer();
  FakeCreateControllerServer(const FakeCreateControllerServer&) = delete;
  FakeCreateControllerServer& operator=(const FakeCreateControllerServer&) = delete;

  // The program's answer to starting the add-on.
  HttpResponse start();
  TestServer& server() { return *server_; }
  // The secret of the controller's current start ("" while stopped).
  std::string secret();
  // Every request the controller got, in order.
  std::vector<nlohmann::json> requests() const;
  // The controller's working folder (the add-on's folder).
  std::filesystem::path working_dir() const;
  // Serves `output` under `output_id` from now on (replacing what was staged).
  void stage_output(std::string_view output_id, const StagedOutput& output) const;
  // Lets a held output send the rest of its body.
  void release_output(std::string_view output_id) const;
  // The fields a logged request carried, names lowered, less those the
  // client frames the request with (host, content-length, connection).
  static Fields sent_fields(const nlohmann::json& entry);

 private:
  std::atomic<std::uint16_t> port_{0};
  std::unique_ptr<TestServer> server_;
  bool started_ = false;
};

}  // namespace quillmarsh::test
