// Subtitles made while a video plays, against the test sidecar playing the
// Whisper add-on (installed as a fixture add-on, started through the real
// start path on a port found free for it): the generate body and the path
// check, the sidecar's answers mapped to the routes' errors, the relays of
// the subtitle file and the event stream, the stream-id guard, and the
// install route with real pip runs against a stand-in package index.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/package_index.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "routes/settings/whisper.h"
#include "server/middleware/access_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = addons::manager::AddonStatus::Kind;

// The id names both the add-on's directory under `addons/` in the data directory and its
// `/api/addons/...` routes, so the fixture, the file checks and the start and stop requests all
// hang on this one string.
constexpr const char* ID = "whisper-subtitles";
// Given as the peer of a request, this makes the server treat the caller as another device;
// requests without a peer count as local and need no token here.
constexpr const char* LAN_PEER = "192.168.1.20";
// An upper bound, not a delay: reads and polls that find what they wait for return sooner.
constexpr auto WAIT = 30s;
const std::string GENERATE = "/api/settings/whisper/generate";
const std::string STOP = "/api/settings/whisper/stop";
const std::string INSTALL = "/api/settings/whisper/install";
const std::string NOT_RUNNING = "Whisper addon is not running. Install and start it first.";
// Well formed on purpose: lower-case hex in groups of 8-4-4-4-12 passes the stream-id guard, so an
// answer about this id shows what the sidecar said and not what the guard refused.
const std::string UNKNOWN_ID = "0f0e0d0c-0b0a-4908-8706-050403020100";
const test::Headers JSON_TYPE{{"Content-Type", "application/json"}};

// Falls back to the whole body when the answer is not JSON or has no string `detail`, so a failed
// expectation prints what really came back instead of ending in a parse exception.
std::string detail_of(const test::HttpResponse& answer) {
  try {
    const auto value = answer.json();
    // The order matters: `contains` must come before the lookup, because `[]` on a const json
    // object with an absent key is undefined behaviour and does not throw.
    if (value.is_object() && value.contains("detail") && value["detail"].is_string())
      return value["detail"].get<std::string>();
  } catch (const std::exception&) {
  }
  return answer.body;
}

// Built apart from the server's own code, so comparing it with the `vtt_url` of an answer checks
// the route's form as well as the id.
std::string vtt_path(const std::string& id) { return fmt::format("/api/settings/whisper/vtt/{}/subtitles.vtt", id); }
std::string events_path(const std::string& id) { return fmt::format("/api/settings/whisper/events/{}", id); }

// A raw answer read off the wire: the head's fields in the order sent.
struct RawAnswer {
  // Stays 0 when no complete head was read, which no expected status equals.
  int status = 0;
  // A vector rather than a map, so that order and repeated fields survive and can be compared.
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased
  std::string body;
};

// Splits the bytes at the first blank line, takes the status from the first line and then walks
// the head line by line. Without a blank line the answer comes back empty, with status 0.
RawAnswer parse_raw(const std::string& bytes) {
  RawAnswer answer;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  const std::string head = bytes.substr(0, end);
  answer.body = bytes.substr(end + 4);
  // `at` rests on the line break in front of the next field, so the first one found is the end of
  // the status line. A head with no fields gives npos and the loop is skipped.
  std::size_t at = head.find("\r\n");
  // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so the three digits start at
  // index 9.
  answer.status = std::stoi(head.substr(9, 3));
  while (at != std::string::npos) {
    const auto next = head.find("\r\n", at + 2);
    // The head was cut in front of the blank line, so its last field has no line break after it
    // and runs to the end. Otherwise the length is `next - at - 2`, the 2 being the line break
    // that `at` points to.
    const auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Field names are case-insensitive in HTTP, and the expectations are written in lower case.
    // The cast to unsigned char is needed because `tolower` is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The split is at the first colon only, so a value with colons of its own, such as a host with
    // a port, stays whole.
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.fields.emplace_back(std::move(name), std::move(value));
    at = next;
  }
  return answer;
}

// Each test calls `serve` first, as the server, the paths and the clip exist only from then on;
// tests that need a live sidecar call `start_addon` next. The server runs inside the test process,
// so tests reach its state directly, while the sidecar is seen through its port and through the
// requests it recorded in the data directory.
class WhisperRoutesSidecarPorts : public ::testing::Test {
 protected:
  // The add-on is installed and stopped; `whisper` is its fixture's
  // `whisper` object.
  void serve(json whisper = json::object()) {
    // Chosen before the server is built, because the port callback handed to the add-on manager
    // reads this member.
    port_ = test::free_port();
    const json behaviour{{"whisper", std::move(whisper)}};
    // The behaviour is captured by value, so the callback does not depend on this function's
    // locals. The settings start as an empty object, which leaves the defaults in force.
    server_ = std::make_unique<test::TestServer>(test::TestServer::Options{
        .settings_json = "{}",
        .prepare = [behaviour](const fs::path& data_dir) { test::make_fixture_addon(data_dir, ID, behaviour); },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              options.sidecar_port = [this](std::string_view) { return port_.load(); };
            }});
    // Two watched directories that differ only in `lan_visible`: a local caller may use clips from
    // both, a local-network caller only those from `watched`.
    watched_ = media_.path() / "watched";
    hidden_ = media_.path() / "hidden";
    auto& library = *server_->state().libraries.primary();
    test::add_watch_directory(library, watched_);
    test::add_watch_directory(library, hidden_, "lan_visible = 0");
    // The content does not matter: the route judges the path, and the fixture sidecar supplies
    // prepared cues without decoding anything.
    clip_ = watched_ / "clip.mp4";
    std::ofstream(clip_) << "not really a video";
    std::ofstream(hidden_ / "clip.mp4") << "not really a video";
    // Taken after the file is written, since `fs::canonical` throws for a missing path. It also
    // resolves links in the temporary directory's own path, which the plain `clip_` may still
    // contain.
    canonical_clip_ = fs::canonical(clip_).string();
  }

  // Runs while the server still exists, so the sidecar is stopped through the normal route. The
  // pointer is empty if a test ended before `serve` built the server, and the answer is ignored
  // because some tests never start the add-on.
  void TearDown() override {
    if (server_) server_->request("POST", fmt::format("/api/addons/{}/stop", ID));
  }

  // Puts new behaviour under the same `whisper` key that `serve` fills. Tests use it in mid-run,
  // with no restart of the sidecar.
  void set_whisper(json whisper) { test::set_fixture_behaviour(server_->data_dir(), ID, {{"whisper", whisper}}); }

  // An ASSERT leaves only the function it stands in and needs a void return type; a failed start
  // is recorded here, but the calling test goes on to its next line.
  void start_addon() {
    const auto started = server_->request("POST", fmt::format("/api/addons/{}/start", ID));
    ASSERT_EQ(started.status, 200) << started.body;
  }

  // Headers default to a JSON content type. Pass `{}` to send none, as the tests of the content
  // type and of bodiless stops do.
  test::HttpResponse post(const std::string& path, const std::string& body, test::Headers headers = JSON_TYPE,
                          std::optional<std::string> peer = std::nullopt) {
    return server_->request("POST", path, std::move(headers), body, std::move(peer));
  }
  // Sets the content type on top of the given headers, so a caller can pass just a bearer token. A
  // test about a wrong or absent content type has to use `post` instead.
  test::HttpResponse generate(json body, test::Headers headers = {}, std::optional<std::string> peer = std::nullopt) {
    headers["Content-Type"] = "application/json";
    return post(GENERATE, body.dump(), std::move(headers), std::move(peer));
  }
  // A generation of the clip; its stream id.
  std::string generated() {
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. If the id
    // is absent the result is "", which callers check before they build paths from it.
    const auto answer = generate({{"file_path", clip_.string()}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("stream_id", "");
  }

  // The requests the fixture sidecar has recorded, in recorded order; an empty path keeps them
  // all. Callers rely on the order when they take `back()` as the latest.
  std::vector<test::RecordedRequest> sidecar(std::string_view path = "") {
    std::vector<test::RecordedRequest> found;
    for (auto& request : test::recorded_requests(server_->data_dir(), ID))
      if (path.empty() || request.path == path) found.push_back(std::move(request));
    return found;
  }
  json last_generate_body() {
    const auto sent = sidecar("/whisper/generate");
    // Null stands for "nothing was sent": a comparison with an expected body then fails plainly,
    // where `back()` on an empty vector would be undefined.
    if (sent.empty()) return nullptr;
    return json::parse(sent.back().body);
  }

  // A request straight to the sidecar, with its secret.
  test::HttpResponse to_sidecar(const std::string& method, const std::string& target, std::string body = {}) {
    // The endpoint is asked for on every call rather than kept, so the token is that of the
    // sidecar running now. Without a running sidecar the failure is recorded and an empty token is
    // sent.
    const auto endpoint = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, ID);
    EXPECT_TRUE(endpoint);
    return test::http_request(port_, method, target,
                              {{std::string(addons::manager::SIDECAR_TOKEN_HEADER), endpoint ? endpoint->token : ""},
                               {"Content-Type", "application/json"}},
                              std::move(body));
  }
  // How many streams the sidecar saw end because its client left. Asking it directly keeps the
  // server's relay out of the measurement.
  int sidecar_cut_off() { return to_sidecar("GET", "/connections").json()["cut_off"].get<int>(); }

  // A local-network caller's bearer token.
  test::Headers lan_token(bool can_write = true) {
    // Adds the user's row and then signs claims that say the same about it. Writer and reader have
    // separate ids, 5 and 6, so both can exist in one test without one row's `can_write`
    // contradicting the other's token.
    auto& library = *server_->state().libraries.primary();
    const int id = can_write ? 5 : 6;
    // OR IGNORE lets a test ask for the same kind of token twice: the row from the first call
    // stays.
    library.pool().get()->exec(fmt::format(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES ({}, 'phone{}', 'x', 'local_network', {})",
        id, id, can_write ? 1 : 0));
    // The claims repeat the row's id, name, access level and write right, and expire an hour from
    // now, well beyond the length of a test.
    server::middleware::access_control::Claims claims{id,           fmt::format("phone{}", id),
                                                      "local_network", can_write,
                                                      std::time(nullptr) + 3600, std::nullopt,
                                                      std::nullopt, std::nullopt};
    // Signed with the running server's own secret, so the token is good for this server instance.
    return {{"Authorization",
             "Bearer " + server::middleware::access_control::encode_claims(claims, server_->state().jwt_secret)}};
  }

  // A GET read raw off a connection of its own, until the body's length
  // arrived or the server closed.
  RawAnswer raw_get(const std::string& target) {
    // Reading the wire directly shows the fields exactly as sent and in their order. `Connection:
    // close` asks the server to end the connection, so the read need not wait out its limit.
    auto connection = server_->connect();
    connection.write_raw(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target,
                                     server_->port()));
    return parse_raw(connection.read_raw(WAIT));
  }

  // Atomic because the port callback may read it from another thread than the test's.
  std::atomic<std::uint16_t> port_{0};
  // Members are destroyed in reverse order, so the server goes first and this directory is removed
  // only after nothing serves files from it.
  test::TempDir media_;
  fs::path watched_;
  fs::path hidden_;
  fs::path clip_;
  std::string canonical_clip_;
  // Declared last and therefore destroyed first, while `port_`, which its callback reads through
  // `this`, is still alive.
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(WhisperRoutesSidecarPorts, AStoppedAddonRefusesEveryRouteAndTheSidecarHearsNothing) {
  serve();
  // Pins the starting point: the add-on is there but not running, so the refusals below are about
  // its state and not its absence.
  ASSERT_EQ(server_->state().addon_manager->status(ID).kind, Kind::Installed);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Built after `serve`, which is what sets `clip_`. The two ids are well formed, so the guard on
  // them cannot be the reason for a refusal.
  const std::vector<Case> cases = {
      {"POST", GENERATE, json{{"file_path", clip_.string()}}.dump()},
      {"POST", STOP, ""},
      {"GET", vtt_path(UNKNOWN_ID), ""},
      {"GET", events_path(UNKNOWN_ID), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = server_->request(c.method, c.target, JSON_TYPE, c.body);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json(), (json{{"detail", NOT_RUNNING}}));
  }
  EXPECT_TRUE(sidecar().empty());

  // Not installed at all: the same answer.
  test::TestServer bare;
  // The clip lies in no directory registered with this second server, yet the answer is 503 and
  // not 403: whether the add-on runs is settled before the path is judged.
  const auto answer = bare.request("POST", GENERATE, JSON_TYPE, json{{"file_path", clip_.string()}}.dump());
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json(), (json{{"detail", NOT_RUNNING}}));
}

TEST_F(WhisperRoutesSidecarPorts, TheGenerateBodyCarriesTheCanonicalPathAndTheStoredSettings) {
  serve();
  start_addon();
  const auto section = server_->state().settings->section("whisper");
  // The stored settings are empty, so these are the defaults. Naming them makes sure the later
  // comparison with `config` is against real values and not an empty section.
  ASSERT_EQ(section["language"], "ja");
  ASSERT_EQ(section["task"], "translate");
  ASSERT_EQ(section["model_size"], "medium");
  ASSERT_EQ(section["beam_size"], 8);

  fs::create_symlink(clip_, watched_ / "link.mp4");
  // The server shares this process and so its current directory, which is what makes a path
  // relative to the test's directory meaningful to it. The check below makes sure the case really
  // is relative.
  const auto relative = fs::relative(clip_, fs::current_path()).string();
  ASSERT_FALSE(relative.starts_with("/"));

  struct Case {
    std::string name;
    json request;
    json expected_extra;  // the optional keys the sidecar must get
  };
  // The first three requests name the same file in different ways and must reach the sidecar as
  // one canonical path. Optional keys set to null are left out, as if never sent, and a key the
  // route does not know, `other`, is dropped.
  const std::vector<Case> cases = {
      {"bare", {{"file_path", clip_.string()}}, json::object()},
      {"link", {{"file_path", (watched_ / "link.mp4").string()}}, json::object()},
      {"relative", {{"file_path", relative}}, json::object()},
      {"nulls",
       {{"file_path", clip_.string()}, {"start_position", nullptr}, {"image_id", nullptr}, {"language", nullptr}},
       json::object()},
      {"all four",
       {{"file_path", clip_.string()},
        {"language", "de"},
        {"task", "transcribe"},
        {"image_id", 42},
        {"start_position", 12.5},
        {"other", true}},
       {{"language", "de"}, {"task", "transcribe"}, {"image_id", 42}, {"start_position", 12.5}}},
      // The sidecar decides what a task means.
      {"unknown task", {{"file_path", clip_.string()}, {"task", "sing"}}, {{"task", "sing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = generate(c.request);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto value = answer.json();
    // Written anew in byte order.
    EXPECT_EQ(answer.body, value.dump());
    // The server makes the id, sends it to the sidecar and builds both URLs from it, so one value
    // has to fit all the checks that follow.
    const std::string id = value["stream_id"];
    EXPECT_TRUE(routes::settings::is_whisper_stream_id(id)) << id;
    EXPECT_EQ(value["vtt_url"], vtt_path(id));
    EXPECT_EQ(value["events_url"], events_path(id));
    EXPECT_EQ(value["cached"], false);
    EXPECT_EQ(value["completed"], false);
    EXPECT_EQ(value["cue_format"], "vtt");
    EXPECT_EQ(value["source_type"], "whisper");
    EXPECT_TRUE(value["cue_path"].get<std::string>().ends_with("/whisper-out/" + id + ".vtt"));

    // The whole body is compared, not single keys, so anything extra that slipped through to the
    // sidecar would fail the case too.
    json expected = c.expected_extra;
    expected["file_path"] = canonical_clip_;
    expected["stream_id"] = id;
    expected["config"] = section;
    EXPECT_EQ(last_generate_body(), expected);
  }
  const auto sent = sidecar("/whisper/generate");
  // One generate request for each case: nothing was sent twice and nothing was answered without
  // the sidecar.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent.back().header("content-type"), "application/json");
  const auto endpoint = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, ID);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(sent.back().header("x-quillmarsh-sidecar-token"), endpoint->token);

  // A stored change reaches the next generation, over the defaults.
  const auto stored = post("/api/settings", R"({"whisper":{"language":"en"}})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(generate({{"file_path", clip_.string()}}).status, 200);
  // Only the language differs from the first section; the other keys must still carry their
  // defaults, which shows that the stored part is merged and does not replace the section.
  auto changed = section;
  changed["language"] = "en";
  EXPECT_EQ(last_generate_body()["config"], changed);
}

TEST_F(WhisperRoutesSidecarPorts, PathsAreJudgedWithTheCallersScopeBeforeAnythingIsSent) {
  serve();
  start_addon();
  const auto lan = lan_token();
  const std::string outside = "Path is not within a watched directory";
  struct Case {
    std::string file_path;
    bool from_lan;
    int status;
    std::string detail;
  };
  // The caller's scope is judged before existence: a missing file in the hidden directory gives a
  // local-network caller 403, the same as an existing one, while a missing file in a visible
  // directory gives 404. Empty paths and paths with a NUL byte are refused as malformed with 400.
  // The explicit length 3 keeps the NUL in "a\0b", which a plain literal would end at.
  const std::vector<Case> cases = {
      {clip_.string(), false, 200, ""},
      {clip_.string(), true, 200, ""},
      {(hidden_ / "clip.mp4").string(), false, 200, ""},
      {(hidden_ / "clip.mp4").string(), true, 403, outside},
      {(hidden_ / "gone.mp4").string(), true, 403, outside},
      {"/etc/hostname", false, 403, outside},
      {"/no/such/file.mp4", false, 403, outside},
      {"/no/such/file.mp4", true, 403, outside},
      {(watched_ / "gone.mp4").string(), false, 404, "Video file not found"},
      {(watched_ / "gone.mp4").string(), true, 404, "Video file not found"},
      {"", false, 400, "Invalid file path"},
      {clip_.string() + std::string(1, '\0'), false, 400, "Invalid file path"},
      {std::string("a\0b", 3), true, 400, "Invalid file path"},
  };
  // Goes up only with a 200 and is compared with the sidecar's count after each case, so a refused
  // path that was sent on anyway shows up at that very case.
  std::size_t admitted = 0;
  for (const auto& c : cases) {
    // Dumping the path as JSON writes a NUL byte as an escape, which keeps the trace readable.
    SCOPED_TRACE(fmt::format("{} lan={}", json(c.file_path).dump(), c.from_lan));
    // A local-network case needs both parts: the peer makes the caller another device, and the
    // token gets it past the access check to the path check.
    const auto answer = c.from_lan ? generate({{"file_path", c.file_path}}, lan, LAN_PEER)
                                   : generate({{"file_path", c.file_path}});
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      ++admitted;
      EXPECT_EQ(last_generate_body()["file_path"], fs::canonical(c.file_path).string());
    } else {
      EXPECT_EQ(answer.json(), (json{{"detail", c.detail}}));
    }
    EXPECT_EQ(sidecar("/whisper/generate").size(), admitted);
  }
}

TEST_F(WhisperRoutesSidecarPorts, BodiesTheReaderRefuses) {
  serve();
  start_addon();
  const std::string media = "Expected request with `Content-Type: application/json`";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // Dumped, the path is already quoted and escaped, ready to be joined into bodies written by
  // hand. A json object could not express some of them, such as the repeated key or the cut-off
  // text.
  const std::string path = json(clip_.string()).dump();
  struct Case {
    test::Headers headers;
    std::string body;
    int status;
    std::string prefix;
  };
  // Each status stands for a different stage: 415 for the content type, 400 for text that is not
  // JSON, 422 for JSON of the wrong shape, 413 for size. The last body holds 70 * 1024 = 71680
  // letters; its prefix is empty, so only the status counts there.
  const std::vector<Case> cases = {
      {{}, "{\"file_path\":" + path + "}", 415, media},
      {{{"Content-Type", "text/plain"}}, "{\"file_path\":" + path + "}", 415, media},
      {JSON_TYPE, "{\"file_path\":", 400, parse},
      {JSON_TYPE, "{}", 422, data},
      {JSON_TYPE, "{\"file_path\":" + path + ",\"file_path\":" + path + "}", 422, data},
      {JSON_TYPE, "{\"file_path\":" + path + ",\"start_position\":\"10\"}", 422, data},
      {JSON_TYPE, "{\"file_path\":7}", 422, data},
      {JSON_TYPE, "{\"file_path\":\"" + std::string(70 * 1024, 'a') + "\"}", 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto answer = post(GENERATE, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    EXPECT_TRUE(answer.body.starts_with(c.prefix)) << answer.body.substr(0, 200);
  }
  EXPECT_TRUE(sidecar("/whisper/generate").empty());
}

TEST_F(WhisperRoutesSidecarPorts, TheSidecarsAnswersMappedToTheGenerateAndStopErrors) {
  serve();
  start_addon();
  const std::string invalid = "Invalid response from whisper addon: ";
  struct Case {
    std::string name;
    test::FixtureAnswer answer;
    int status;
    std::string detail;
    bool prefix_only = false;
  };
  // Generate turns the sidecar's errors into 500 whatever their status, so 404 and 503 come out as
  // 500, while stop keeps a 422. They also differ on a `detail` that is no string: generate says
  // the error is unknown, stop writes the value out as JSON, "[1,2]". An empty string is still a
  // string and passes through as it is.
  const std::vector<Case> cases = {
      {"text 200", {.path = "/whisper/generate", .text = "not json"}, 500, invalid, true},
      {"text 500", {.path = "/whisper/generate", .status = 500, .text = "Traceback"}, 500, invalid, true},
      {"array", {.path = "/whisper/generate", .json = json::array({1, 2})}, 500,
       "Invalid response from whisper addon: expected a JSON object"},
      {"string", {.path = "/whisper/generate", .json = "yes"}, 500,
       "Invalid response from whisper addon: expected a JSON object"},
      {"missing video", {.path = "/whisper/generate", .status = 404, .json = json{{"detail", "Video file not found"}}},
       500, "Video file not found"},
      {"failed start", {.path = "/whisper/generate", .status = 500, .json = json{{"detail", "Failed to start"}}}, 500,
       "Failed to start"},
      {"no detail", {.path = "/whisper/generate", .status = 500, .json = json::object()}, 500,
       "Unknown whisper addon error"},
      {"list detail", {.path = "/whisper/generate", .status = 503, .json = json{{"detail", json::array({1})}}}, 500,
       "Unknown whisper addon error"},
      {"empty detail", {.path = "/whisper/generate", .status = 500, .json = json{{"detail", ""}}}, 500, ""},
      {"broken off",
       {.path = "/whisper/generate", .json = json{{"cached", false}}, .close_mid_answer = true},
       500, invalid, true},
      {"stop 422", {.path = "/whisper/stop", .status = 422, .json = json{{"detail", json::array({1, 2})}}}, 422,
       "[1,2]"},
      {"stop non-object", {.path = "/whisper/stop", .status = 500, .json = json::array({1})}, 500,
       "Unknown sidecar error"},
      {"stop text", {.path = "/whisper/stop", .text = "nope"}, 500, "Invalid response from addon 'whisper-subtitles': ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own single answer, and the path in that answer decides below which of the
    // two routes is called.
    test::set_fixture_answers(server_->data_dir(), ID, {c.answer});
    const bool stop = c.answer.path == "/whisper/stop";
    const auto answer = stop ? post(STOP, "", {}) : generate({{"file_path", clip_.string()}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto detail = answer.json()["detail"].get<std::string>();
    if (c.prefix_only) {
      // Longer than the prefix as well: a reason has to follow the colon, though its wording is
      // left open.
      EXPECT_TRUE(detail.starts_with(c.detail) && detail.size() > c.detail.size()) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
  }

  // A null answer counts as an empty object.
  test::set_fixture_answers(server_->data_dir(), ID, {{.path = "/whisper/generate", .json = nullptr}});
  const auto nothing = generate({{"file_path", clip_.string()}});
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  const std::string id = nothing.json()["stream_id"];
  // These three keys are the server's own, added to whatever the sidecar gave. `cached`,
  // `completed` and the rest are absent, so they come from the sidecar and are not filled in with
  // defaults.
  EXPECT_EQ(nothing.json(), (json{{"events_url", events_path(id)}, {"stream_id", id}, {"vtt_url", vtt_path(id)}}));

  // A sidecar that closes the connection without an answer.
  test::set_fixture_answers(server_->data_dir(), ID, {});
  // The canned answers were emptied just before, so generate meets the closed connection and not
  // the null answer of the previous step. The sidecar keeps running throughout: this is a failed
  // exchange, not a stopped add-on, and so the message is a different one.
  set_whisper({{"close", {"generate", "stop", "vtt", "events"}}});
  const auto closed = generate({{"file_path", clip_.string()}});
  EXPECT_EQ(closed.status, 503);
  EXPECT_TRUE(detail_of(closed).starts_with("Failed to reach whisper addon: ")) << closed.body;
  const auto closed_stop = post(STOP, "", {});
  EXPECT_EQ(closed_stop.status, 503);
  EXPECT_TRUE(detail_of(closed_stop).starts_with("Failed to reach addon 'whisper-subtitles': ")) << closed_stop.body;
  const auto closed_vtt = server_->request("GET", vtt_path(UNKNOWN_ID));
  EXPECT_EQ(closed_vtt.status, 503);
  EXPECT_TRUE(detail_of(closed_vtt).starts_with("Failed to reach whisper addon: ")) << closed_vtt.body;
  // The event route words its failure in its own way, with "SSE endpoint" in it, so it cannot
  // share the prefix of the subtitle route.
  const auto closed_events = server_->request("GET", events_path(UNKNOWN_ID));
  EXPECT_EQ(closed_events.status, 503);
  EXPECT_TRUE(detail_of(closed_events).starts_with("Failed to reach whisper addon SSE endpoint: "))
      << closed_events.body;

  // Stop as the sidecar answers it.
  set_whisper(json::object());
  // The caller's body must not travel on: the sidecar gets an empty object, checked below on the
  // last recorded stop, since earlier steps of this test sent stops as well.
  const auto stopped = post(STOP, "{\"ignored\":true}", JSON_TYPE);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json(), (json{{"message", "All streams stopped"}, {"success", true}}));
  EXPECT_EQ(stopped.body, stopped.json().dump());
  EXPECT_EQ(json::parse(sidecar("/whisper/stop").back().body), json::object());
}

TEST_F(WhisperRoutesSidecarPorts, TheSubtitleFileIsRelayedWithItsFourFieldsAndGrows) {
  // Paused, the sidecar writes a cue only when told to through `_advance`, so the file's content
  // is known at each step without any timing.
  serve({{"start_paused", true}});
  start_addon();
  const auto id = generated();
  ASSERT_FALSE(id.empty());
  const auto cue_file = server_->data_dir() / "addons" / ID / "whisper-out" / (id + ".vtt");
  // The length 8 is the bare header: six letters of "WEBVTT" and two line breaks.
  const std::vector<std::pair<std::string, std::string>> expected_fields = {
      {"content-type", "text/vtt; charset=utf-8"},
      {"content-length", "8"},
      {"cache-control", "no-cache, no-store, must-revalidate"},
      {"access-control-allow-origin", "*"},
  };
  // Keeps the expected names in the order they were sent and drops others, such as a date. A field
  // sent twice would be kept twice and break the comparison.
  auto ours = [&](const RawAnswer& answer) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& field : answer.fields)
      for (const auto& wanted : expected_fields)
        if (field.first == wanted.first) kept.push_back(field);
    return kept;
  };

  const auto first = raw_get(vtt_path(id));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "WEBVTT\n\n");
  EXPECT_EQ(ours(first), expected_fields);

  // Sent straight to the sidecar, past the server, to write exactly one cue. The relay then has to
  // show it on the next request, so it cannot be answering from an earlier copy.
  ASSERT_EQ(to_sidecar("POST", "/whisper/_advance", json{{"stream_id", id}}.dump()).json()["written"], 1);
  const auto second = server_->request("GET", vtt_path(id));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nFirst cue\n\n");
  std::ifstream in(cue_file, std::ios::binary);
  // Compared with the file on disk as well, which shows that the relay passes the sidecar's bytes
  // on unchanged.
  EXPECT_EQ(second.body, std::string(std::istreambuf_iterator<char>(in), {}));

  // An id the sidecar does not know: its own status and body, as WebVTT.
  const auto unknown = raw_get(vtt_path(UNKNOWN_ID));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body), (json{{"detail", "VTT not found"}}));
  ASSERT_FALSE(ours(unknown).empty());
  // The content type is the first expected field: it stays `text/vtt` although the body is the
  // sidecar's JSON error. The check before keeps `front()` off an empty vector.
  EXPECT_EQ(ours(unknown).front(), expected_fields.front());
}

TEST_F(WhisperRoutesSidecarPorts, EventsPassAsTheyComeAndALeavingClientClosesTheSidecarsStream) {
  // Holding the stream open makes the two claims testable: a cue can arrive only if it is passed
  // on at once, and the stream can end only because the client left.
  serve({{"start_paused", true}, {"hold_until_client_leaves", true}});
  start_addon();
  const auto id = generated();
  ASSERT_FALSE(id.empty());

  auto connection = server_->connect();
  connection.write_raw(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", events_path(id), server_->port()));
  // Reads just to the blank line, because the body of an event stream has no end to wait for while
  // the sidecar holds it open.
  const auto head = connection.read_raw(WAIT, "\r\n\r\n");
  const auto parsed = parse_raw(head);
  ASSERT_EQ(parsed.status, 200) << head;
  // Connection is the connection's own: HTTP/1.1 keeps it alive unsaid.
  const std::vector<std::pair<std::string, std::string>> expected_fields = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache, no-store, must-revalidate"},
      {"access-control-allow-origin", "*"},
  };
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& field : parsed.fields)
    for (const auto& wanted : expected_fields)
      if (field.first == wanted.first) ours.push_back(field);
  EXPECT_EQ(ours, expected_fields);
  const auto sent = sidecar("/whisper/events/" + id);
  ASSERT_EQ(sent.size(), 1u);
  // The relay asks the sidecar for an event stream itself; this client sent no `Accept` field that
  // could have been passed on.
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");

  // One cue while the sidecar holds the stream open with two more to come:
  // it reaches the client at once.
  ASSERT_EQ(to_sidecar("POST", "/whisper/_advance", json{{"stream_id", id}}.dump()).json()["written"], 1);
  const auto first = connection.read_raw(WAIT, "First cue");
  EXPECT_NE(first.find(R"(data: {"type": "cue", "stream_id": ")" + id + R"(", "start": 0.5, "end": 1.5, "text": "First cue"})"),
            std::string::npos)
      << first;

  // A count of zero before the client leaves ties the later 1 to this connection.
  ASSERT_EQ(sidecar_cut_off(), 0);
  const auto left = std::chrono::steady_clock::now();
  connection.close();
  // Closing the client's connection must travel through the server to the sidecar's stream. The
  // poll allows one second; the looser bound on the next line leaves 200 ms for the last poll and
  // its request to finish.
  EXPECT_TRUE(test::eventually([&] { return sidecar_cut_off() == 1; }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s + 200ms);

  // An id the sidecar does not know.
  const auto unknown = server_->request("GET", events_path(UNKNOWN_ID));
  // Unlike the subtitle route, which passes the 404 through, the event route answers 500 and puts
  // the sidecar's status and body into the detail.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(detail_of(unknown), R"(Whisper addon SSE endpoint returned 404: {"detail": "Stream not found"})");
}

TEST_F(WhisperRoutesSidecarPorts, AWholeGenerationStreamsToItsEnd) {
  // Cues come by themselves here, 50 ms apart, so the generation runs to its end without
  // `_advance`.
  serve({{"cue_interval_ms", 50}});
  start_addon();
  const auto answer = generate({{"file_path", clip_.string()}});
  ASSERT_EQ(answer.status, 200);
  const std::string id = answer.json()["stream_id"];
  // Whatever the stream still had when the client came, it ends with the
  // completion, and the file then holds every cue.
  const auto events = server_->stream(events_path(id), WAIT);
  EXPECT_EQ(events.status, 200);
  EXPECT_NE(events.body.find(R"("type": "completed")"), std::string::npos) << events.body;
  // Asked for only after the stream has ended; earlier, the last cue might not have been written
  // yet.
  const auto file = server_->request("GET", vtt_path(id));
  EXPECT_NE(file.body.find("Third cue"), std::string::npos) << file.body;
}

TEST_F(WhisperRoutesSidecarPorts, StreamIdsOtherThanTheProgramsAreRefusedBeforeTheSidecar) {
  serve();
  start_addon();
  // Each id breaks the form in its own way: too short, upper-case hex, escaped slashes or an
  // escaped question mark that would change the sidecar's path once decoded, one digit too many,
  // and a misplaced hyphen.
  const std::vector<std::string> ids = {
      "abc",
      "0F0E0D0C-0B0A-4908-8706-050403020100",
      "..%2F..%2Fhealth",
      "0f0e0d0c-0b0a-4908-8706-05040302%3F00",
      "0f0e0d0c-0b0a-4908-8706-0504030201%2F",
      "0f0e0d0c-0b0a-4908-8706-0504030201000",
      "0f0e0d0c0b0a-4908-8706-05040302010000",
  };
  for (const auto& id : ids) {
    for (const auto& target : {vtt_path(id), events_path(id)}) {
      SCOPED_TRACE(target);
      const auto answer = server_->request("GET", target);
      EXPECT_EQ(answer.status, 404);
      // The detail is compared only where the 404 carries a JSON body; the status has to be 404
      // either way. The pointer is null when the answer has no content type.
      if (auto* type = answer.header("content-type"); type && type->starts_with("application/json")) {
        EXPECT_EQ(answer.json(), (json{{"detail", "Stream not found"}}));
      }
    }
  }
  // With no path given, this covers every recorded request, so a refused id did not reach the
  // sidecar under a different path either.
  EXPECT_TRUE(sidecar().empty());
}

TEST_F(WhisperRoutesSidecarPorts, OtherDevicesReadWithAnyTokenAndStartOnlyWithAWritingOne) {
  // With a cached result the generation is complete as soon as it is answered, so the reads below
  // need not wait for cues.
  serve({{"cached", true}});
  start_addon();
  const auto writer = lan_token(true);
  const auto reader = lan_token(false);

  // No token at all is 401, a valid token without the right to write is 403. Both generate and
  // stop count as writing.
  EXPECT_EQ(generate({{"file_path", clip_.string()}}, {}, LAN_PEER).status, 401);
  EXPECT_EQ(generate({{"file_path", clip_.string()}}, reader, LAN_PEER).status, 403);
  EXPECT_EQ(post(STOP, "", reader, LAN_PEER).status, 403);
  const auto started = generate({{"file_path", clip_.string()}}, writer, LAN_PEER);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["cached"], true);
  EXPECT_EQ(started.json()["completed"], true);
  const std::string id = started.json()["stream_id"];

  // Reading still needs a token from another device, but the one without the write right is
  // enough.
  EXPECT_EQ(server_->request("GET", vtt_path(id), {}, {}, LAN_PEER).status, 401);
  const auto file = server_->request("GET", vtt_path(id), reader, {}, LAN_PEER);
  EXPECT_EQ(file.status, 200);
  EXPECT_NE(file.body.find("Third cue"), std::string::npos);
  // A generation that already ended gives its completion once.
  const auto events = server_->stream(events_path(id), WAIT, std::nullopt, LAN_PEER, reader);
  EXPECT_EQ(events.status, 200);
  EXPECT_NE(events.body.find(R"("type": "completed")"), std::string::npos) << events.body;
  EXPECT_EQ(post(STOP, "", writer, LAN_PEER).status, 200);
}

// --- install ----------------------------------------------------------------

TEST_F(WhisperRoutesSidecarPorts, AnInstalledAddonAnswersAtOnceAndOtherDevicesMayNotInstall) {
  // The add-on stays stopped: being installed is enough for the early answer, and the request does
  // not start it.
  serve();
  const auto answer = post(INSTALL, "", {});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"addon_id":"whisper-subtitles","message":"Whisper addon is already installed","status":"installed"})");
  EXPECT_EQ(server_->state().addon_manager->status(ID).kind, Kind::Installed);

  // Even a token that may write is refused, because the route goes by where the caller is. The
  // refusal carries its text under `error`, not under `detail` like the route's own errors.
  const auto lan = post(INSTALL, "", lan_token(true), LAN_PEER);
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(lan.json()["error"], "This endpoint is only accessible from localhost");
}

TEST(WhisperInstallSidecarPorts, APackageTheIndexLacksFailsTheInstallInTheRoutesWords) {
  test::PipStand stand(
      test::packages_with(test::sidecar_base_packages(), test::catalogue_packages({"faster-whisper"})));
  test::TestServer server;
  // This server has no fixture add-on, so the request takes the real install path, with pip
  // pointed at an index that lacks a package the add-on needs.
  const auto answer = server.request("POST", INSTALL);
  ASSERT_EQ(answer.status, 500) << answer.body;
  const auto detail = answer.json()["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("Failed to install whisper addon: pip install failed: ")) << detail;
  // The file marks a finished installation. Left behind by a failed one, it would make the next
  // request answer "already installed".
  EXPECT_FALSE(fs::exists(server.data_dir() / "addons" / ID / "installed.json"));
  const auto shown = server.request("GET", fmt::format("/api/addons/{}", ID)).json();
  // The exact status is left open; what counts is that a failed install is not shown as usable.
  EXPECT_NE(shown["addon"]["status"], "installed") << shown.dump();
  EXPECT_NE(shown["addon"]["status"], "running") << shown.dump();
}

TEST(WhisperInstallSidecarPorts, TwoInstallsAtOnceGiveOneInstallationAndOneRefusalAndARunningAddonRunsOn) {
  test::PipStand stand(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages()));
  // One port for the whole test, captured by value, so `sidecar_pid` finds the sidecar at the same
  // place before and after its restart.
  const auto port = test::free_port();
  test::TestServer server(test::TestServer::Options{
      .addon_options = [port](addons::manager::ManagerOptions& options) {
        options.sidecar_port = [port](std::string_view) { return port; };
      }});
  // The async policy forces a thread of its own, so the second request can be sent while this one
  // is still at work.
  auto first = std::async(std::launch::async, [&] { return server.request("POST", INSTALL); });
  // The second request must wait until the first is seen changing the state; sent earlier, it
  // might win and swap the two results.
  ASSERT_TRUE(test::eventually(
      [&] { return server.state().addon_manager->status(ID).kind == Kind::Repairing; }, WAIT));
  const auto second = server.request("POST", INSTALL);
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.json(),
            (json{{"detail", "Failed to install whisper addon: Addon 'whisper-subtitles' is already changing state"}}));
  // Blocks until the first install is done. The refusal in between must not have disturbed it.
  const auto installed = first.get();
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.json(), (json{{"addon_id", ID},
                                    {"message", "Whisper addon installed successfully"},
                                    {"status", "installed"}}));
  EXPECT_TRUE(fs::exists(server.data_dir() / "addons" / ID / "venv"));
  // Installed now: the next request answers at once.
  EXPECT_EQ(server.request("POST", INSTALL).json()["message"], "Whisper addon is already installed");

  // An install while the add-on runs (its environment lost its marker)
  // stops it for the work and starts it again afterwards.
  const auto started = server.request("POST", fmt::format("/api/addons/{}/start", ID));
  ASSERT_EQ(started.status, 200) << started.body;
  // The process id tells one sidecar process from another. Null means that none is running, which
  // the `is_number` checks turn into a plain failure.
  auto sidecar_pid = [&] {
    const auto endpoint = addons::manager::running_sidecar_endpoint(*server.state().addon_manager, ID);
    if (!endpoint) return json();
    return test::http_request(port, "GET", "/health").json()["pid"];
  };
  const auto before = sidecar_pid();
  ASSERT_TRUE(before.is_number()) << before.dump();
  // Removing the marker while the sidecar runs makes the route do the full install again instead
  // of answering at once.
  fs::remove(server.data_dir() / "addons" / ID / "installed.json");
  const auto again = server.request("POST", INSTALL);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["message"], "Whisper addon installed successfully");
  // Running, not just Installed: the add-on is started again because it ran before the install.
  EXPECT_EQ(server.state().addon_manager->status(ID).kind, Kind::Running);
  const auto after = sidecar_pid();
  EXPECT_TRUE(after.is_number());
  // A new process id proves a real stop and start; a status of Running alone would also fit a
  // sidecar that was never touched.
  EXPECT_NE(before, after);
  // This test has no fixture whose TearDown would stop the sidecar, so it does so itself while the
  // server is still there.
  server.request("POST", fmt::format("/api/addons/{}/stop", ID));
}

}  // namespace
}  // namespace quillmarsh
