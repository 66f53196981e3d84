#include "support/fake_create_controller.h"

#include "support/addon_fixture.h"

#include "addons/manager.h"
#include "app/state.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

// The add-on folder of `tarvo-create` with the stand-in controller where
// the fixture sidecar's server module would be found.
void make_fake_controller(const fs::path& data_dir) {
  const auto dir = make_fixture_addon(data_dir, FakeCreateControllerServer::ADDON_ID);
  const auto source = fixture_sidecar_source().parent_path() / "fake_create_controller" / "uvicorn";
  for (const auto& entry : fs::directory_iterator(dir / "venv" / "lib")) {
    if (!entry.path().filename().string().starts_with("python")) continue;
    fs::copy(source, entry.path() / "site-packages" / "uvicorn",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

}  // namespace

FakeCreateControllerServer::FakeCreateControllerServer() {
  port_ = free_port();
  server_ = std::make_unique<TestServer>(TestServer::Options{
      .prepare = [](const fs::path& data_dir) { make_fake_controller(data_dir); },
      .addon_options =
          [this](addons::manager::ManagerOptions& options) {
            options.sidecar_port = [this](std::string_view) { return port_.load(); };
          }});
}

FakeCreateControllerServer::~FakeCreateControllerServer() {
  if (started_) server_->request("POST", fmt::format("/api/addons/{}/stop", ADDON_ID));
}

HttpResponse FakeCreateControllerServer::start() {
  auto answer = server_->request("POST", fmt::format("/api/addons/{}/start", ADDON_ID));
  if (answer.status == 200) started_ = true;
  return answer;
}

std::string FakeCreateControllerServer::secret() {
  const auto running = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, ADDON_ID);
  return running ? running->token : std::string();
}

std::vector<nlohmann::json> FakeCreateControllerServer::requests() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(server_->data_dir() / "addons" / std::string(ADDON_ID) / "requests.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

FakeCreateControllerServer::Fields FakeCreateControllerServer::sent_fields(const nlohmann::json& entry) {
  Fields fields;
  for (const auto& pair : entry["headers"]) {
    std::string name;
    for (const char c : pair[0].get<std::string>()) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host" || name == "content-length" || name == "connection") continue;
    fields.emplace_back(name, pair[1].get<std::string>());
  }
  return fields;
}

}  // namespace quillmarsh::test
