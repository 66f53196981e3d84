// The image-generation controller through the program: a hand-made
// `tarvo-create` add-on started by the program's real start (which writes the
// carried files and runs the real controller on 18009), driven through the
// add-on proxy /api/addons/tarvo-create/api/..., against the stand-in ComfyUI
// run as a process. The fixed port makes these tests share the "addon_ports"
// lock.
#include "support/create_addon.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/files.h"
#include "addons/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths are appended to this as they stand, so they begin with a slash: /create/status becomes
// /api/addons/tarvo-create/api/create/status.
constexpr const char* API = "/api/addons/tarvo-create/api";
// Looked for in the program's log; the failed start's own answer is checked for a different text.
constexpr const char* STATE_REFUSAL = "Tarvo Create state must live outside the repository.";
// A start includes Python importing FastAPI on a loaded machine.
constexpr auto START_LIMIT = std::chrono::seconds(60);

// Lower-case hex, two digits for each of the 32 digest bytes, so 64 characters in all.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  // The width of two keeps leading zeros: byte 10 gives 0a, not a. Without it later digits would
  // shift and a cut-off prefix would be wrong.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes or part of them, plus one for the zero byte that
  // EVP_EncodeBlock writes at the end. The 24-byte picture used below needs 32 + 1 = 33, and the
  // resize then drops the last one.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Seconds since the Unix epoch with a fraction, the same scale as the controller's expires_at.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives 0 when the path cannot be read, so a missing file fails a comparison with 0600 or 0700
// instead of passing unnoticed.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected one of
  // those shows up as well.
  return info.st_mode & 07777;
}

// Compact JSON: no white space between tokens (inside strings it may be).
bool compact_json(const std::string& text) {
  // Whether the scan is between quotes, where white space belongs to the value. The second flag
  // marks the character after a backslash: in "a\" b" the escaped quote does not end the string,
  // so the space after it is still allowed.
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      // A line end after the last token counts too, so a file closed with a newline is not
      // compact.
      return false;
    }
  }
  // The scan looks only at quotes and white space, so a text with unbalanced braces could get this
  // far; the parser rejects it.
  return json::accept(text);
}

// What every case shares: a data directory with the hand-made add-on, a
// state directory outside it (the controller refuses one inside), the fake
// backend and the program's log from before the start.
class CreateControllerRig {
 protected:
  // `in_checkout`: the state directory lies in a folder holding ".git".
  explicit CreateControllerRig(bool in_checkout)
      : state_dir_(state_dir_in(scratch_.path(), in_checkout)),
        env_("QUILLMARSH_CREATE_STATE_DIR", state_dir_.string()),
        server_(test::TestServer::Options{
            .prepare = [](const fs::path& data_dir) { test::make_create_addon(data_dir); }}) {}

  // Hands back the answer unchecked, because one group of tests expects success and the other a
  // failure.
  test::HttpResponse start() { return server_.request("POST", "/api/addons/tarvo-create/start"); }
  // The answer is not looked at: this also runs after a start that failed, when there may be
  // nothing to stop.
  void stop() { server_.request("POST", "/api/addons/tarvo-create/stop"); }

  // A request through the add-on proxy, with a JSON body when one is given.
  test::HttpResponse api(const std::string& method, const std::string& path,
                         const std::optional<json>& body = std::nullopt) {
    test::Headers headers;
    if (body) headers["Content-Type"] = "application/json";
    return server_.request(method, API + path, headers, body ? body->dump() : std::string());
  }

  // Empty when the add-on has no running endpoint. Callers check for 64 characters before they
  // search a text for it, since an empty string is found in every text and would make the search
  // meaningless.
  std::string sidecar_token() {
    auto endpoint = addons::manager::running_sidecar_endpoint(*server_.state().addon_manager, "tarvo-create");
    return endpoint ? endpoint->token : std::string();
  }

  fs::path addon_dir() const { return server_.data_dir() / "addons" / "tarvo-create"; }

  // Static because it runs while the members are still being built; it needs only the scratch
  // path. It creates the folder holding .git when asked to, but not the state folder itself.
  static fs::path state_dir_in(const fs::path& scratch, bool in_checkout) {
    if (!in_checkout) return scratch / "state";
    fs::create_directories(scratch / "checkout" / ".git");
    return scratch / "checkout" / "state";
  }

  // The order of these members matters. The scratch folder must exist before the state path is
  // made from it, and the environment variable, the log capture and the fake backend must be in
  // place before the server. They are destroyed in reverse, so the server goes before the variable
  // is restored and the folder is removed.
  test::TempDir scratch_;
  fs::path state_dir_;
  test::ScopedEnv env_;
  test::LogCapture log_;
  test::FakeComfyProcess fake_;
  test::TestServer server_;
};

// For the cases that need a running controller: each test starts the add-on and stops it again,
// with a fresh data and state directory.
class CreateControllerSidecarPorts : public CreateControllerRig, public ::testing::Test {
 protected:
  CreateControllerSidecarPorts() : CreateControllerRig(false) {}

  // A failed assertion here skips the test body, so the cases can rely on a controller that has
  // started. TearDown still runs.
  void SetUp() override {
    const auto started = start();
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(started.json(), (json{{"addon_id", "tarvo-create"}, {"status", "started"}}));
  }

  // Frees the controller's fixed port for the next test.
  void TearDown() override { stop(); }

  // Existing mode with the fake's origin: the backend the cases below use.
  void connect_to_fake() {
    // An assertion in a helper leaves only the helper. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, which ends the test as well.
    const auto answer = api("POST", "/create/config", json{{"mode", "existing"}, {"backend_url", fake_.origin()}});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // A fatal assertion cannot be used in a function that returns a value. A failure gives an empty
  // object instead, and callers check the id before they go on.
  json new_session() {
    const auto answer = api("POST", "/create/sessions");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json() : json::object();
  }
};

TEST_F(CreateControllerSidecarPorts, TheStartWritesTheCarriedFilesAndTheControllerAnswersHealth) {
  // The eight carried files, each as the program carries it.
  std::map<std::string, std::string> carried;
  for (const auto& file : addons::embedded_sidecar_files("tarvo-create")) carried[file.name] = file.contents;
  // Together with the eight names below this catches a file that was added to the program but not
  // to the list.
  EXPECT_EQ(carried.size(), 8u);
  for (const char* name : {"app.py", "installer.py", "runtime.json", "workflow.json", "model_sources.json",
                           "assets/tarvo-create.js", "assets/tarvo-create.css", "assets/base-workflow.json"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(addon_dir() / name));
    // Checked before the lookup below, because the map's brackets would quietly insert an empty
    // entry for an unknown name.
    ASSERT_EQ(carried.count(name), 1u);
    // Compared as a plain condition, so a mismatch does not print two whole files.
    EXPECT_TRUE(test::read_file(addon_dir() / name) == carried[name]);
  }
  const auto health = test::http_request(test::CREATE_CONTROLLER_PORT, "GET", "/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.json(), (json{{"status", "ok"}, {"addon", "tarvo-create"}}));

  // The program holds the controller's secret: straight to its port without
  // it, or with another, nothing but /health answers; through the program it does.
  const auto token = sidecar_token();
  ASSERT_EQ(token.size(), 64u);
  // The empty string means that no header is sent at all. The other value has the real token's
  // length, so its length cannot be the reason for the refusal.
  for (const auto& sent : {std::string(), std::string(64, '0')}) {
    test::Headers headers;
    if (!sent.empty()) headers["X-Quillmarsh-Sidecar-Token"] = sent;
    const auto refused = test::http_request(test::CREATE_CONTROLLER_PORT, "GET", "/create/status", headers);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json(), (json{{"detail", "Invalid sidecar token"}}));
  }
  const auto status = api("GET", "/create/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["session_ttl_seconds"], 86400);
  EXPECT_TRUE(log_.matching(token).empty());
}

TEST_F(CreateControllerSidecarPorts, TheConfigurationRefusesBadBackendsAndTakesTheFakesOrigin) {
  struct Case {
    const char* name;
    json body;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"another mode", {{"mode", "bogus"}}, 400, "Choose managed, local installation, or URL connection mode."},
      {"an origin with credentials",
       {{"mode", "existing"}, {"backend_url", "http://u:p@127.0.0.1:18010"}},
       400,
       "Use a ComfyUI origin without credentials, paths, queries, or fragments."},
  };
  // The refused bodies go first, so the good configuration after them also shows that a refusal
  // does not block a later change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = api("POST", "/create/config", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), (json{{"detail", c.detail}}));
  }

  const auto configured = api("POST", "/create/config", json{{"mode", "existing"}, {"backend_url", fake_.origin()}});
  ASSERT_EQ(configured.status, 200) << configured.body;
  EXPECT_EQ(configured.json()["mode"], "existing");
  EXPECT_EQ(configured.json()["backend_url"], fake_.origin());

  const auto status = api("GET", "/create/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const json backend = status.json()["backend"];
  EXPECT_EQ(backend["running"], true) << backend;
  EXPECT_EQ(backend["ready"], true) << backend;
  // The fake was started by the fixture, not by the controller, which therefore reports that it
  // cannot control it.
  EXPECT_EQ(backend["controllable"], false) << backend;
  EXPECT_EQ(backend["state"], "running") << backend;
  EXPECT_EQ(backend["missing_nodes"], json::array()) << backend;
  EXPECT_EQ(backend["missing_models"], json::array()) << backend;
}

TEST_F(CreateControllerSidecarPorts, ASessionIsACapabilityForADay) {
  ASSERT_NO_FATAL_FAILURE(connect_to_fake());
  // The clock is read on both sides of the request, because the moment of creation is known only
  // to lie between them.
  const double before = now_seconds();
  const json session = new_session();
  const double after = now_seconds();
  ASSERT_TRUE(session.contains("id")) << session;
  const std::string id = session["id"];
  // 43 characters is what 32 bytes take in URL-safe base64 without padding. The match covers the
  // whole id, so it can stand in a path without escaping.
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{43}"))) << id;
  EXPECT_EQ(session["studio_path"], "/api/create/studio/" + id + "/");
  const double expires_at = session["expires_at"];
  // One day after creation, with a second of slack on either side. If the clock read 1000.2 before
  // the request, the session may not expire before 87399.2.
  EXPECT_GE(expires_at, before + 86400 - 1);
  EXPECT_LE(expires_at, after + 86400 + 1);

  const auto looked_up = api("GET", "/create/sessions/" + id);
  ASSERT_EQ(looked_up.status, 200) << looked_up.body;
  EXPECT_EQ(looked_up.json()["id"], id);

  // One id is too short and the other has the right form but was never issued. Both get the same
  // answer, which does not tell whether the form or the lookup failed.
  for (const auto& unknown : {std::string("abc"), std::string(43, 'A')}) {
    SCOPED_TRACE(unknown);
    const auto answer = api("GET", "/create/sessions/" + unknown + "/outputs/x/metadata");
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.json(), (json{{"detail", "Studio session not found."}}));
  }
}

// Follows one picture all the way: submit a prompt through the studio, see what the backend
// received, let the fake finish it, wait until the session lists the output, then read its record
// and its bytes.
TEST_F(CreateControllerSidecarPorts, ARunThroughTheStudioIsRecordedWithWhatItRan) {
  ASSERT_NO_FATAL_FAILURE(connect_to_fake());
  const std::string id = new_session().value("id", "");
  ASSERT_EQ(id.size(), 43u);

  // The keys are node ids, and a pair such as "8" and 0 means the first output of node 8. The JSON
  // library turns such a pair into an array, while braces holding only name and value pairs become
  // an object.
  const json prompt = {
      {"5", {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "tarvo-vae.safetensors"}}}}},
      {"8", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", {"3", 0}}, {"vae", {"5", 0}}}}}},
      {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"8", 0}}, {"filename_prefix", "bar"}}}}},
  };
  const json workflow = {
      {"nodes",
       {{{"id", 5}, {"type", "VAELoader"}}, {{"id", 8}, {"type", "VAEDecode"}}, {{"id", 9}, {"type", "SaveImage"}}}},
      {"links", json::array()},
      {"extra", {{"qrv_output_destination", "comfy"}}},
  };
  const json submission = {{"prompt", prompt},
                           {"client_id", "page"},
                           {"extra_data", {{"extra_pnginfo", {{"workflow", workflow}}}}}};
  const auto submitted = api("POST", "/studio/" + id + "/prompt", submission);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string prompt_id = submitted.json().value("prompt_id", "");
  ASSERT_FALSE(prompt_id.empty()) << submitted.body;

  // What reached the backend.
  json received;
  // Goes through all recorded calls and keeps the last submitted prompt. If there was none, the
  // value stays null and the assertion below prints the calls.
  for (const auto& entry : fake_.requests())
    if (entry["method"] == "POST" && entry["route"] == "prompt")
      received = json::parse(entry["body"].get<std::string>());
  ASSERT_TRUE(received.is_object()) << fake_.requests().dump();
  // The page's own client_id is replaced by one made from the session id.
  EXPECT_EQ(received["client_id"], "tarvo-create-" + id);
  EXPECT_EQ(received["prompt"]["9"]["class_type"], "SaveImage");
  // The file prefix is moved into a folder of the session, named by the first 16 of the id's 43
  // characters, and the submitted name bar stays at the end.
  EXPECT_EQ(received["prompt"]["9"]["inputs"]["filename_prefix"], "tarvo-create/" + id.substr(0, 16) + "/bar");

  // The backend finishes it with a.png at node 9 and reports the prompt it ran.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("picture bytes \x00\xff", 16);
  const json image_ref = {{"filename", "a.png"}, {"subfolder", ""}, {"type", "output"}};
  // Gives the fake both the file and the finished run under the prompt id it was sent. The texts
  // are reported for node 7, which is not in the submitted prompt, so they can reach the record
  // only through what the run reported.
  ASSERT_NO_THROW(fake_.script(json{
      {"files", {{{"filename", "a.png"}, {"subfolder", ""}, {"type", "output"}, {"base64", base64(png)}}}},
      {"complete",
       {{{"prompt_id", prompt_id},
         {"outputs", {{"9", {{"images", {image_ref}}}}}},
         {"extra_node_outputs",
          {{"7", {{"tarvo_final_prompt", {"a red fox in snow"}}, {"tarvo_final_negative_prompt", {"blurry"}}}}}}}}},
  }));

  // The output id: the first 32 hex digits of the SHA-256 of ["<prompt id>", "9", "a.png", ""].
  const std::string output_id = sha256_hex(fmt::format(R"(["{}", "9", "a.png", ""])", prompt_id)).substr(0, 32);
  std::string lookup;
  // The controller learns of the finished run on its own time, so the session is asked again until
  // it lists an output. The last body is kept as text, so that an answer which is not JSON can be
  // shown too.
  ASSERT_TRUE(test::eventually_is(
      [&] { return api("GET", "/create/sessions/" + id).body; },
      [](const std::string& body) {
        // Parsing without exceptions turns a broken body into a discarded value, which is not an
        // object, so the wait goes on.
        const auto parsed = json::parse(body, nullptr, false);
        return parsed.is_object() && parsed.contains("outputs") && !parsed["outputs"].empty();
      },
      START_LIMIT, &lookup));
  const json looked_up = json::parse(lookup);
  ASSERT_EQ(looked_up["outputs"].size(), 1u) << looked_up;
  const json output = looked_up["outputs"][0];
  EXPECT_EQ(output["id"], output_id) << output;
  // The address is the program's own output route, not the add-on proxy that this test uses.
  EXPECT_EQ(output["url"], "/api/create/output/" + id + "/" + output_id);
  EXPECT_EQ(output["node_id"], "9");
  EXPECT_EQ(output["filename"], "a.png");

  const std::string base = "/create/sessions/" + id + "/outputs/" + output_id;
  const auto provenance = api("GET", base + "/provenance");
  ASSERT_EQ(provenance.status, 200) << provenance.body;
  const json record = provenance.json();
  // The submitted graph holds no prompt text at all. It comes from what node 7 reported, and the
  // source field says so.
  EXPECT_EQ(record["prompt"], "a red fox in snow");
  EXPECT_EQ(record["prompt_source"], "executed_output");
  EXPECT_EQ(record["negative_prompt"], "blurry");
  EXPECT_EQ(record["execution"]["prompt_id"], prompt_id);
  EXPECT_TRUE(record["execution"].contains("status")) << record;
  // The record keeps the prompt with the rewritten prefix, as it was run, not with the bar that
  // the page sent.
  EXPECT_EQ(record["execution_prompt"]["9"]["inputs"]["filename_prefix"],
            "tarvo-create/" + id.substr(0, 16) + "/bar");
  // The workflow is taken from the extra data of the submission, its own extra fields included.
  EXPECT_EQ(record["workflow"]["extra"]["qrv_output_destination"], "comfy");

  // The image: the backend's bytes unchanged, and never kept by a cache.
  const auto image = api("GET", base);
  ASSERT_EQ(image.status, 200) << image.body;
  // The picture holds a zero byte and a 0xff byte, so equality also shows that the body is not cut
  // short or treated as text on the way.
  EXPECT_EQ(image.body, png);
  ASSERT_NE(image.header("content-type"), nullptr);
  EXPECT_EQ(*image.header("content-type"), "image/png");
  // The add-on proxy copies only the content type and disposition: the
  // controller's caching headers are read on its own port.
  const auto direct = test::http_request(test::CREATE_CONTROLLER_PORT, "GET", base,
                                         {{"X-Quillmarsh-Sidecar-Token", sidecar_token()}});
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.body, png);
  ASSERT_NE(direct.header("cache-control"), nullptr);
  EXPECT_EQ(*direct.header("cache-control"), "private, no-store");

  // The secret stays between the program and the controller: not in the
  // program's log, not in any call the controller made to the backend.
  const std::string token = sidecar_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(log_.matching(token).empty());
  const json calls = fake_.requests();
  // Without any recorded call the loop below would pass without checking anything.
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    // The dump covers everything recorded about the call, so the secret would be found in a body
    // or route as well as in a header. The names are checked apart, because a header could be
    // passed on with another value.
    EXPECT_EQ(call.dump().find(token), std::string::npos) << call;
    for (const auto& [name, value] : call["headers"].items()) {
      (void)value;
      EXPECT_NE(name, "x-quillmarsh-sidecar-token");
    }
  }
}

TEST_F(CreateControllerSidecarPorts, TheStateFolderAndFilesAreOwnerOnlyAndCompact) {
  // The configuration and the session come first because they are what the two files hold.
  ASSERT_NO_FATAL_FAILURE(connect_to_fake());
  const std::string id = new_session().value("id", "");
  ASSERT_EQ(id.size(), 43u);
  // Only the owner may list or enter the folder. The files below have their own mode, so they do
  // not depend on the folder for it.
  EXPECT_EQ(mode_of(state_dir_), 0700u);
  for (const char* name : {"sessions.json", "config.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(state_dir_ / name), 0600u);
    const std::string text = test::read_file(state_dir_ / name);
    EXPECT_TRUE(compact_json(text)) << text;
  }
  const json config = json::parse(test::read_file(state_dir_ / "config.json"));
  EXPECT_EQ(config["mode"], "existing");
  EXPECT_EQ(config["backend_url"], fake_.origin());
  // The file is one object with the session ids as its keys.
  EXPECT_TRUE(json::parse(test::read_file(state_dir_ / "sessions.json")).contains(id));
}

// A state folder inside a git checkout is refused at the start.
class CreateStateRefusalSidecarPorts : public CreateControllerRig, public ::testing::Test {
 protected:
  // Puts the state folder beside a .git folder. The start is left to the test itself, because its
  // failure is the result to check.
  CreateStateRefusalSidecarPorts() : CreateControllerRig(true) {}
  void TearDown() override { stop(); }
};

TEST_F(CreateStateRefusalSidecarPorts, AStateFolderInsideAGitCheckoutFailsTheStart) {
  const auto started = start();
  EXPECT_EQ(started.status, 500) << started.body;
  const std::string detail = started.json().value("detail", "");
  // Only the beginning is compared, since the sidecar's exit details follow it.
  EXPECT_TRUE(detail.starts_with("Failed to start addon 'tarvo-create': sidecar exited with")) << detail;
  // The reason is printed by the controller's process and may reach the log after the start has
  // been answered, so the test waits for it.
  EXPECT_TRUE(test::eventually([&] { return log_.contains(STATE_REFUSAL); }, START_LIMIT));
  const json shown = server_.request("GET", "/api/addons/tarvo-create").json();
  // After a failed start the status is an object with an error key. A plain status string would
  // not contain the key and fails here.
  EXPECT_TRUE(shown["status"].contains("error")) << shown;
}

}  // namespace
}  // namespace quillmarsh
