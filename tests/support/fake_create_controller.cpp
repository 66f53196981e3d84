#include "support/fake_create_controller.h"

#include "support/addon_fixture.h"

#include "addons/manager.h"
#include "app/state.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;

// The add-on folder of `tarvo-create` with the stand-in controller where
// the fixture sidecar's server module would be found.
void make_fake_controller(const fs::path& data_dir) {
  // The fixture add-on comes first because its environment is the target of the copy below, which
  // overwrites files of the same name in the uvicorn package.
  const auto dir = make_fixture_addon(data_dir, FakeCreateControllerServer::ADDON_ID);
  const auto source = fixture_sidecar_source().parent_path() / "fake_create_controller" / "uvicorn";
  for (const auto& entry : fs::directory_iterator(dir / "venv" / "lib")) {
    if (!entry.path().filename().string().starts_with("python")) continue;
    fs::copy(source, entry.path() / "site-packages" / "uvicorn",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

}  // namespace

FakeCreateControllerServer::FakeCreateControllerServer(TestServer::Options options) {
  port_ = free_port();
  // The caller's hook is moved out before the member is assigned again; otherwise it would be
  // lost. The same holds for addon_options below.
  auto prepare = std::move(options.prepare);
  options.prepare = [prepare = std::move(prepare)](const fs::path& data_dir) {
    if (prepare) prepare(data_dir);
    make_fake_controller(data_dir);
  };
  auto addon_options = std::move(options.addon_options);
  options.addon_options = [this, addon_options = std::move(addon_options)](addons::manager::ManagerOptions& manager) {
    if (addon_options) addon_options(manager);
    // The id is ignored, so every sidecar this manager asks about gets the same port. The value is
    // read at each call, not fixed when the hook is made.
    manager.sidecar_port = [this](std::string_view) { return port_.load(); };
  };
  server_ = std::make_unique<TestServer>(std::move(options));
}

FakeCreateControllerServer::~FakeCreateControllerServer() {
  // Only an add-on whose start was answered with 200 is stopped. This runs in the destructor body,
  // while server_ is still alive to take the request.
  if (started_) server_->request("POST", fmt::format("/api/addons/{}/stop", ADDON_ID));
}

// A refused start is returned, not thrown, so tests can check the failure itself.
HttpResponse FakeCreateControllerServer::start() {
  auto answer = server_->request("POST", fmt::format("/api/addons/{}/start", ADDON_ID));
  if (answer.status == 200) started_ = true;
  return answer;
}

// The token is looked up from the running sidecar at each call; the result is empty while none
// runs.
std::string FakeCreateControllerServer::secret() {
  const auto running = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, ADDON_ID);
  return running ? running->token : std::string();
}

std::vector<nlohmann::json> FakeCreateControllerServer::requests() const {
  std::vector<nlohmann::json> lines;
  // A log that does not exist yet cannot be opened, and the loop then ends at once with an empty
  // result.
  std::ifstream in(working_dir() / "requests.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

fs::path FakeCreateControllerServer::working_dir() const {
  return server_->data_dir() / "addons" / std::string(ADDON_ID);
}

namespace {

void put_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// An absent part gets no file, while an empty string gets an empty one. An answer word goes into a
// second file: body_answer "x" is written to body.answer, with or without a body.
void FakeCreateControllerServer::stage_output(std::string_view output_id, const StagedOutput& output) const {
  // Written beside the folder and moved into place, so that a request never
  // finds it half made.
  const auto outputs = working_dir() / "outputs";
  const auto folder = outputs / std::string(output_id);
  const auto making = outputs / (".making-" + std::string(output_id));
  fs::create_directories(outputs);
  // Leftovers of an interrupted staging would otherwise mix with the new files, since
  // create_directory accepts an existing folder.
  fs::remove_all(making);
  fs::create_directory(making);
  const auto put = [&](const std::string& name, const std::optional<std::string>& bytes, const std::string& word) {
    if (bytes) put_bytes(making / name, *bytes);
    if (!word.empty()) put_bytes(making / (name + ".answer"), word);
  };
  put("body", output.body, output.body_answer);
  put("provenance", output.provenance, output.provenance_answer);
  put("metadata", output.metadata, output.metadata_answer);
  // A folder cannot be renamed onto one that has files in it, so the old one goes first. Staging
  // an id again therefore also removes its release file.
  fs::remove_all(folder);
  fs::rename(making, folder);
}

// The empty file itself is the signal. The output has to be staged first: opening a file does not
// create its folder, so an unknown id throws.
void FakeCreateControllerServer::release_output(std::string_view output_id) const {
  put_bytes(working_dir() / "outputs" / std::string(output_id) / "release", "");
}

FakeCreateControllerServer::Fields FakeCreateControllerServer::sent_fields(const nlohmann::json& entry) {
  Fields fields;
  for (const auto& pair : entry["headers"]) {
    std::string name;
    for (const char c : pair[0].get<std::string>()) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These three depend on the connection and the body length, so they are left out of
    // comparisons. The rest keep their order and repeats: "X-Tag: a" becomes the pair x-tag and a,
    // with the value's letter case untouched.
    if (name == "host" || name == "content-length" || name == "connection") continue;
    fields.emplace_back(name, pair[1].get<std::string>());
  }
  return fields;
}

}  // namespace quillmarsh::test
