// Smooth motion against the test sidecar playing the svp add-on (its stream
// interface with the transition epoch), installed and left stopped, on a
// port found free for it: the on-demand start, the settings fill-in, the
// order of plays and stops from several page sessions, the sidecar's
// failures, and the relay of a stream's files.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "direct_file/media_file.h"
#include "server/middleware/access_control.h"
#include "services/web_video/downloads.h"
#include "util/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = addons::manager::AddonStatus::Kind;

// Checks how the server drives the smooth-motion sidecar over HTTP. A test calls serve() to bring
// up a server with two watched folders and one clip, posts plays and stops as a page would, then
// compares the answer with the requests the sidecar recorded. Two sets of numbers run through the
// tests: the click numbers a page session sends, and the transition numbers the server hands to
// the sidecar. The fixture can change the sidecar's behaviour in the middle of a test, and
// requests sent from a second thread let a stop or a rival play arrive while an earlier play is
// still waiting.
constexpr const char* LAN_PEER = "192.168.1.20";
// Upper bound for polling, and also the server's own limit for cases that must not time out. It is
// generous because a passing test does not wait it out.
constexpr auto WAIT = 30s;
const std::string PLAY = "/api/settings/svp/play";
const std::string STOP = "/api/settings/svp/stop";
const std::string SUPERSEDED = "SVP start was superseded";
// Expected when a stop has nothing of its own to clean up: before any play, from a session that
// does not own the current play, or with a click number below the session's last. It reports
// success although nothing was sent to the sidecar.
const json NEWER_CLEANUP = {{"message", "A newer SVP transition already completed this cleanup"}, {"success", true}};
const json NOT_RUNNING_STOP = {{"message", "SVP addon is not running; nothing to stop"}, {"success", true}};
const json SIDECAR_STOPPED = {{"message", "All SVP streams stopped"}, {"success", true}};

// Flattens an answer to one line, so a table can compare status and message together: a 410 with
// {"detail":"gone"} becomes "410 gone". A body that is not JSON, or whose detail is not a string,
// comes back raw after the status, so an unexpected shape shows up in the failure text instead of
// throwing.
std::string detail(const test::HttpResponse& answer) {
  try {
    const auto value = answer.json();
    if (value.is_object() && value.contains("detail") && value["detail"].is_string())
      return std::to_string(answer.status) + " " + value["detail"].get<std::string>();
  } catch (const std::exception&) {
  }
  return std::to_string(answer.status) + " " + answer.body;
}

// Each test calls serve() itself instead of relying on SetUp, because the sidecar's behaviour
// differs from test to test. A test that skips serve() has no server_, and the helpers that use it
// must not be called there.
class SvpStreams : public ::testing::Test {
 protected:
  // The add-on is installed and stopped; `behaviour` is its fixture.json.
  void serve(json wire = json::object(), json behaviour = json::object()) {
    // Chosen before the server is built, because the sidecar_port callback below reads port_
    // whenever the add-on manager asks for a port.
    port_ = test::free_port();
    behaviour["svp_wire"] = std::move(wire);
    // The prepare callback copies `behaviour`, so svp_wire has to be set before this point or the
    // installed fixture would lack it.
    server_ = std::make_unique<test::TestServer>(test::TestServer::Options{
        .settings_json = "{}",
        .prepare = [behaviour](const fs::path& data_dir) { test::make_fixture_addon(data_dir, "svp", behaviour); },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              options.sidecar_port = [this](std::string_view) { return port_.load(); };
            }});
    // Two folders separate the access rules: files in watched_ may be played by anyone the tests
    // use, while hidden_ carries lan_visible = 0 and must look closed to a local-network caller.
    watched_ = media_.path() / "watched";
    hidden_ = media_.path() / "hidden";
    auto& library = *server_->state().libraries.primary();
    test::add_watch_directory(library, watched_);
    test::add_watch_directory(library, hidden_, "lan_visible = 0");
    clip_ = watched_ / "clip.mp4";
    test::write_video(clip_, 1, 64, 48);
    // Resolved after the video is written, since fs::canonical throws for a path that does not
    // exist. Tests compare it with the path the sidecar receives, which would differ from clip_ if
    // the temp folder lies behind a symlink.
    canonical_clip_ = fs::canonical(clip_).string();
  }

  // Stops the sidecar process while the server is still up, before the members are destroyed. The
  // answer is ignored because some tests have already stopped the add-on or never started it.
  void TearDown() override {
    if (server_) server_->request("POST", "/api/addons/svp/stop");
  }

  // Builds the behaviour afresh, so keys given to serve(), such as start_delay_ms, are not carried
  // over and must be passed again if still wanted. Tests call this with the sidecar running and
  // expect the next request to follow the new wire settings.
  void set_wire(json wire, json behaviour = json::object()) {
    behaviour["svp_wire"] = std::move(wire);
    test::set_fixture_behaviour(server_->data_dir(), "svp", behaviour);
  }

  // Takes the start-up time out of tests that depend on timing. ASSERT_EQ in a helper returns from
  // the helper alone, so a failed start is reported but the calling test goes on.
  void start_addon() {
    const auto started = server_->request("POST", "/api/addons/svp/start");
    ASSERT_EQ(started.status, 200) << started.body;
  }

  Kind addon_status() { return server_->state().addon_manager->status("svp").kind; }

  // The content_type argument overwrites any Content-Type in `headers`. Giving `peer` makes the
  // request come from that address; such calls also need the token from lan_token() to act as a
  // known device.
  test::HttpResponse post(const std::string& path, const std::string& body,
                          std::string content_type = "application/json", test::Headers headers = {},
                          std::optional<std::string> peer = std::nullopt) {
    headers["Content-Type"] = std::move(content_type);
    return server_->request("POST", path, std::move(headers), body, std::move(peer));
  }
  test::HttpResponse play(json body) { return post(PLAY, body.dump()); }
  // Fills in the clip unless the body names another file, but session and click number are
  // overwritten even if the body holds them.
  test::HttpResponse play_as(const std::string& session, std::uint64_t id, json body = json::object()) {
    if (!body.contains("file_path")) body["file_path"] = clip_.string();
    body["client_session_id"] = session;
    body["client_transition_id"] = id;
    return play(std::move(body));
  }
  test::HttpResponse stop_as(const std::string& session, std::uint64_t id) {
    return post(STOP, json{{"client_session_id", session}, {"client_transition_id", id}}.dump());
  }
  // A stop without a body (the empty session's).
  test::HttpResponse stop_bare() { return post(STOP, "", ""); }
  test::HttpResponse get(const std::string& target, test::Headers headers = {}) {
    return server_->request("GET", target, std::move(headers));
  }

  // Reads the whole record again on each call, so counts add up over a test and are not reset by
  // set_wire(). An empty path returns every request, which is how tests show that nothing at all
  // was sent.
  std::vector<test::RecordedRequest> sidecar(std::string_view path) {
    std::vector<test::RecordedRequest> found;
    for (auto& request : test::recorded_requests(server_->data_dir(), "svp"))
      if (path.empty() || request.path == path) found.push_back(std::move(request));
    return found;
  }
  // What the sidecar was told, in order: "play 1", "stop 2", ...
  std::vector<std::string> transitions() {
    std::vector<std::string> told;
    for (const auto& request : sidecar("")) {
      // Keeps plays and stops alone; stream files and other requests to the sidecar carry no
      // transition.
      if (request.path != "/svp/play" && request.path != "/svp/stop") continue;
      // Parsing without exceptions gives a discarded value for a bad body, which is not an object
      // and so shows up as "-" in the list.
      const auto body = json::parse(request.body, nullptr, false);
      const std::string id = body.is_object() && body.contains("transition_id") ? body["transition_id"].dump() : "-";
      // Cuts the five characters of "/svp/", so "/svp/play" with transition_id 1 becomes "play 1".
      told.push_back(request.path.substr(5) + " " + id);
    }
    return told;
  }
  // Used to act while a play is in flight: the play is recorded when it arrives, and its answer is
  // held back by play_delay_ms. Waiting for the record instead of sleeping makes sure the second
  // request really comes after the first.
  bool sidecar_got(std::size_t count, std::string_view path) {
    return test::eventually([&] { return sidecar(path).size() >= count; }, WAIT);
  }

  // std::launch::async forces a thread of its own; a deferred call would not be sent until get()
  // and nothing would overlap. The future's destructor waits for the request, so an early return
  // from a failed ASSERT does not leave the thread using a destroyed fixture.
  std::future<test::HttpResponse> later(std::function<test::HttpResponse()> request) {
    return std::async(std::launch::async, std::move(request));
  }

  // A local-network caller's bearer token.
  test::Headers lan_token() {
    auto& library = *server_->state().libraries.primary();
    // The row has to agree with the claims below: id 5, "phone", local_network. INSERT OR IGNORE
    // lets a test ask for a token twice.
    library.pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    // Valid for 3600 seconds from now and signed with the server's own secret, so no login takes
    // place and the stored password hash is not used.
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization",
             "Bearer " + server::middleware::access_control::encode_claims(claims, server_->state().jwt_secret)}};
  }

  // Atomic because the manager's callback may read it from a server thread while the test thread
  // owns the fixture.
  std::atomic<std::uint16_t> port_{0};
  test::TempDir media_;
  fs::path watched_;
  fs::path hidden_;
  fs::path clip_;
  std::string canonical_clip_;
  // Declared last so that it is destroyed first: the server goes away while port_, which its
  // callback reads through `this`, and the media folder still exist.
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(SvpStreams, AFirstPlayStartsTheAddonWithTheStoredSettings) {
  serve();
  ASSERT_EQ(addon_status(), Kind::Installed);
  // "sub" must exist for "sub/../clip.mp4" to resolve on disk. The detour shows that the sidecar
  // is given the resolved path, not the text the page sent.
  fs::create_directories(watched_ / "sub");
  // The page's own transition_id of 99 and click number 3 are there to be dropped: the sidecar
  // must see 1, the server's first transition.
  const auto answer = play({{"file_path", (watched_ / "sub" / ".." / "clip.mp4").string()},
                            {"client_session_id", "a"},
                            {"client_transition_id", 3},
                            {"transition_id", 99},
                            {"start_position", 2.5}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto value = answer.json();
  EXPECT_EQ(value["stream_url"], "/api/settings/svp/stream/stream-1/stream.m3u8");
  EXPECT_EQ(value["stream_id"], "stream-1");
  EXPECT_EQ(value["success"], true);
  EXPECT_EQ(value["duration"], 12.0);
  EXPECT_EQ(value["source_resolution"], json({{"height", 48}, {"width", 64}}));
  EXPECT_EQ(get("/api/addons/svp").json()["status"], "running");

  const auto plays = sidecar("/svp/play");
  ASSERT_EQ(plays.size(), 1u);
  const auto endpoint = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, "svp");
  ASSERT_TRUE(endpoint);
  // The request must carry the token of the sidecar now running, as the manager knows it.
  EXPECT_EQ(plays[0].header("x-quillmarsh-sidecar-token"), endpoint->token);
  EXPECT_EQ(plays[0].header("content-type"), "application/json");
  // Compared as a whole object, so it also proves what is not forwarded: neither client_session_id
  // nor client_transition_id may appear. With "{}" as stored settings, the values from target_fps
  // down are the defaults.
  const json expected = {{"file_path", canonical_clip_},
                         {"start_position", 2.5},
                         {"transition_id", 1},
                         {"target_fps", 60},
                         {"preset", "balanced"},
                         {"use_nvof", true},
                         {"shader", 23},
                         {"artifact_masking", 100},
                         {"frame_interpolation", 2},
                         {"custom_super", nullptr},
                         {"custom_analyse", nullptr},
                         {"custom_smooth", nullptr}};
  EXPECT_EQ(json::parse(plays[0].body), expected);
}

// Covers the three sources of a setting. In the first play the page's "film" is used while bitrate
// "8M" and 90 fps come from the store; in the second an explicit null for target_bitrate counts as
// given and must not be replaced by "8M".
TEST_F(SvpStreams, StoredSettingsFillWhatThePageLeftOut) {
  serve();
  const auto stored = post("/api/settings/svp", json{{"target_bitrate", "8M"}, {"target_fps", 90}}.dump());
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(play({{"file_path", clip_.string()}, {"preset", "film"}}).status, 200);
  ASSERT_EQ(play({{"file_path", clip_.string()}, {"target_bitrate", nullptr}}).status, 200);
  const auto plays = sidecar("/svp/play");
  ASSERT_EQ(plays.size(), 2u);
  const auto first = json::parse(plays[0].body);
  EXPECT_EQ(first["target_bitrate"], "8M");
  EXPECT_EQ(first["target_fps"], 90);
  EXPECT_EQ(first["preset"], "film");
  EXPECT_EQ(first["transition_id"], 1);
  const auto second = json::parse(plays[1].body);
  EXPECT_TRUE(second.contains("target_bitrate") && second["target_bitrate"].is_null()) << second;
  EXPECT_EQ(second["transition_id"], 2);
}

// Each row must fail before the server takes a transition number or starts the add-on, because a
// refused request must not disturb a stream that is already playing.
TEST_F(SvpStreams, BadInputIsRefusedBeforeAnyTransition) {
  serve();
  const auto token = lan_token();
  fs::create_directories(hidden_);
  test::write_video(hidden_ / "private.mp4", 1, 64, 48);
  const std::string outside = "403 Path is not within a watched directory";
  const std::string session_error = "400 client_session_id must be a nonempty string of at most 128 bytes";
  const std::string transition_error = "400 client_transition_id must be a positive integer";
  const std::string clip = clip_.string();
  // Some rows also fix the order of the checks. A body with transition 0 and no path gets the
  // transition error, and the path error appears once the number is valid. The 129-byte session is
  // one over the limit. The hidden folder gives the same 403 for an existing and an absent file,
  // so a network caller cannot learn which files are there; in a visible folder an absent file is
  // a 404.
  const struct {
    std::string name;
    std::string path;
    std::string body;
    std::string content_type;
    std::optional<std::string> peer;
    std::string expected;  // status, then the detail or the start of the plain-text refusal
  } cases[] = {
      {"play, no JSON type", PLAY, json{{"file_path", clip}}.dump(), "text/plain", {},
       "415 Expected request with `Content-Type: application/json`"},
      {"play, malformed", PLAY, "{\"file_path\":", "application/json", {},
       "400 Failed to parse the request body as JSON: "},
      {"play, an array", PLAY, "[]", "application/json", {}, "400 SVP play request must be an object"},
      {"play, empty session", PLAY, json{{"file_path", clip}, {"client_session_id", ""}}.dump(), "application/json",
       {}, session_error},
      {"play, long session", PLAY, json{{"file_path", clip}, {"client_session_id", std::string(129, 's')}}.dump(),
       "application/json", {}, session_error},
      {"play, transition 0", PLAY, R"({"client_transition_id":0})", "application/json", {}, transition_error},
      {"play, transition -1", PLAY, R"({"client_transition_id":-1})", "application/json", {}, transition_error},
      {"play, transition 2.5", PLAY, R"({"client_transition_id":2.5})", "application/json", {}, transition_error},
      {"play, transition text", PLAY, R"({"client_transition_id":"3"})", "application/json", {}, transition_error},
      {"play, no path", PLAY, R"({"client_transition_id":1})", "application/json", {}, "400 file_path is required"},
      {"play, a number path", PLAY, R"({"file_path":5})", "application/json", {}, "400 file_path is required"},
      {"play, /etc/hostname", PLAY, json{{"file_path", "/etc/hostname"}}.dump(), "application/json", {}, outside},
      {"play, hidden, existing", PLAY, json{{"file_path", (hidden_ / "private.mp4").string()}}.dump(),
       "application/json", LAN_PEER, outside},
      {"play, hidden, missing", PLAY, json{{"file_path", (hidden_ / "absent.mp4").string()}}.dump(),
       "application/json", LAN_PEER, outside},
      {"play, the data folder's settings", PLAY,
       json{{"file_path", (server_->data_dir() / "settings.json").string()}}.dump(), "application/json", {},
       outside},
      {"play, missing in a visible folder", PLAY, json{{"file_path", (watched_ / "absent.mp4").string()}}.dump(),
       "application/json", {}, "404 Video file not found"},
      {"stop, text body", STOP, "{}", "text/plain", {}, "415 Expected request with `Content-Type: application/json`"},
      {"stop, malformed", STOP, "{", "application/json", {}, "400 Failed to parse the request body as JSON: "},
      {"stop, empty session", STOP, R"({"client_session_id":""})", "application/json", {}, session_error},
      {"stop, transition 0", STOP, R"({"client_transition_id":0})", "application/json", {}, transition_error},
      {"stop, transition null", STOP, R"({"client_transition_id":null})", "application/json", {},
       transition_error},
  };
  for (const auto& c : cases) {
    // The token goes along only when the row names a peer; the other rows are sent without one.
    test::Headers headers = c.peer ? token : test::Headers{};
    const auto answer = post(c.path, c.body, c.content_type, headers, c.peer);
    // Compares the start alone, since the JSON parser's own message follows the fixed text in the
    // malformed rows.
    EXPECT_TRUE(detail(answer).starts_with(c.expected)) << c.name << ": " << detail(answer);
  }
  // Nothing began: no transition, no start, nothing sent.
  EXPECT_EQ(server_->state().svp_transitions->generation(), 0u);
  EXPECT_EQ(addon_status(), Kind::Installed);
  EXPECT_EQ(sidecar("").size(), 0u);
}

// Uses a server of its own with no add-on installed and leaves server_ empty, so TearDown has
// nothing to stop. The clip lies in a watched folder, so the play passes the path check and
// reaches the add-on check; the stream route reports "not running" instead.
TEST_F(SvpStreams, WithoutTheAddonAPlayIsRefused) {
  test::TestServer server;
  test::TempDir media;
  test::add_watch_directory(*server.state().libraries.primary(), media.path());
  test::write_video(media.path() / "clip.mp4", 1, 64, 48);
  const auto answer = server.request("POST", PLAY, {{"Content-Type", "application/json"}},
                                     json{{"file_path", (media.path() / "clip.mp4").string()}}.dump());
  EXPECT_EQ(detail(answer), "503 Addon 'svp' is not installed");
  const auto stream = server.request("GET", "/api/settings/svp/stream/a/stream.m3u8");
  EXPECT_EQ(detail(stream), "503 Addon 'svp' is not running");
}

TEST_F(SvpStreams, PlaysFromTwoSessionsAndStopsFromOthersKeepTheirOrder) {
  // The one-second delay keeps the first play waiting in the sidecar long enough for the second to
  // overtake it.
  serve({{"play_delay_ms", 1000}});
  start_addon();
  // A stop before any play is already done, and reaches nobody.
  EXPECT_EQ(stop_bare().json(), NEWER_CLEANUP);
  EXPECT_EQ(stop_as("a", 1).json(), NEWER_CLEANUP);

  auto first = later([&] { return play_as("a", 1); });
  ASSERT_TRUE(sidecar_got(1, "/svp/play"));
  // Both sessions send click 1, which shows that click numbers are compared within a session.
  // Across sessions the later play wins: it becomes transition 2, and the first caller gets a 503
  // though its request had reached the sidecar.
  const auto second = play_as("b", 1);
  const auto superseded = first.get();
  EXPECT_EQ(superseded.status, 503);
  EXPECT_EQ(superseded.json(), json({{"detail", SUPERSEDED}}));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string stream_url = second.json()["stream_url"];
  EXPECT_EQ(stream_url, "/api/settings/svp/stream/stream-2/stream.m3u8");
  EXPECT_EQ(transitions(), (std::vector<std::string>{"play 1", "play 2"}));

  // Another session's stop changes nothing; the stream plays on.
  EXPECT_EQ(stop_as("c", 9).json(), NEWER_CLEANUP);
  EXPECT_EQ(get(stream_url).status, 200);
  EXPECT_EQ(stop_as("b", 2).json(), SIDECAR_STOPPED);
  // Plays and stops share one count, and stops that were answered without the sidecar took no
  // number: two came before "play 1" and one between "play 2" and "stop 3".
  EXPECT_EQ(transitions(), (std::vector<std::string>{"play 1", "play 2", "stop 3"}));
  EXPECT_EQ(get(stream_url).status, 404);

  // With the add-on stopped, a stop does not start it.
  ASSERT_EQ(server_->request("POST", "/api/addons/svp/stop").status, 200);
  EXPECT_EQ(stop_as("b", 3).json(), NOT_RUNNING_STOP);
  EXPECT_EQ(addon_status(), Kind::Installed);
}

// Follows one session through overlapping and out-of-order clicks. The stop with click 2 must
// reach the sidecar without waiting for the delayed play, and the play then reports that it was
// superseded even though the sidecar may have finished it.
TEST_F(SvpStreams, TheOwnersStopDuringAPlayWinsAndOlderClicksAreRefused) {
  serve({{"play_delay_ms", 1000}});
  start_addon();
  auto playing = later([&] { return play_as("a", 1); });
  ASSERT_TRUE(sidecar_got(1, "/svp/play"));
  EXPECT_EQ(stop_as("a", 2).json(), SIDECAR_STOPPED);
  EXPECT_EQ(detail(playing.get()), "503 " + SUPERSEDED);
  EXPECT_EQ(transitions(), (std::vector<std::string>{"play 1", "stop 2"}));

  // A click numbered below the session's last is refused and sent nowhere.
  EXPECT_EQ(detail(play_as("a", 1)), "503 " + SUPERSEDED);
  EXPECT_EQ(stop_as("a", 1).json(), NEWER_CLEANUP);
  // An equal number passes; a stop without a body belongs to the empty session.
  ASSERT_EQ(play_as("a", 2).status, 200);
  EXPECT_EQ(stop_bare().json(), NEWER_CLEANUP);
  EXPECT_EQ(transitions(), (std::vector<std::string>{"play 1", "stop 2", "play 3"}));
  // A play without a session belongs to the empty session and takes over from "a". That is why the
  // same bare stop that did nothing a moment ago now goes out as "stop 5".
  ASSERT_EQ(play({{"file_path", clip_.string()}}).status, 200);
  EXPECT_EQ(stop_bare().json(), SIDECAR_STOPPED);
  EXPECT_EQ(transitions(), (std::vector<std::string>{"play 1", "stop 2", "play 3", "play 4", "stop 5"}));
}

TEST_F(SvpStreams, APlayWhileTheAddonStartsJoinsThatStart) {
  // The slow start holds the add-on in Starting long enough for a second play to arrive during it.
  serve(json::object(), {{"start_delay_ms", 1500}});
  auto first = later([&] { return play_as("a", 1); });
  ASSERT_TRUE(test::eventually([&] { return addon_status() == Kind::Starting; }, WAIT));
  const auto second = play_as("a", 2);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(detail(first.get()), "503 " + SUPERSEDED);
  // The first play took transition 1 but was superseded while waiting for the start, so it was
  // never sent and the sidecar's first request carries 2.
  EXPECT_EQ(transitions(), (std::vector<std::string>{"play 2"}));
  EXPECT_EQ(addon_status(), Kind::Running);
}

// Runs one sidecar through a list of bad answers without restarting it. `rows` are canned replies
// for a path, while `wire` makes the sidecar hang or close the connection.
TEST_F(SvpStreams, TheSidecarsAnswersAreMapped) {
  serve();
  start_addon();
  const json plain = {{"file_path", clip_.string()}};
  // In the "detail object" row the expected text begins with the inner object. An answer that
  // still wrapped it under "detail" would come out of detail() as 500 {"detail":... and fail.
  const struct {
    std::string name;
    std::string path;  // the route
    json wire;
    std::vector<test::FixtureAnswer> rows;
    std::string expected;
  } cases[] = {
      {"play, 409", PLAY, {}, {{.path = "/svp/play", .status = 409, .json = json{{"detail", SUPERSEDED}}}},
       "409 " + SUPERSEDED},
      {"play, a detail object", PLAY, {}, {{.path = "/svp/play", .status = 500, .json = json{{"detail", {{"code", "x"}, {"n", 1}}}}}},
       R"(500 {"code":"x","n":1})"},
      {"play, no detail", PLAY, {}, {{.path = "/svp/play", .status = 422, .json = json::object()}},
       "422 Unknown sidecar error"},
      {"play, not JSON", PLAY, {}, {{.path = "/svp/play", .status = 200, .text = "no json"}},
       "500 Invalid response from addon 'svp': "},
      {"play, an error that is not JSON", PLAY, {}, {{.path = "/svp/play", .status = 500, .text = "boom"}},
       "500 Invalid response from addon 'svp': "},
      {"play, closed", PLAY, {{"close", json::array({"play"})}}, {}, "503 Failed to reach addon 'svp': "},
      {"play, no answer", PLAY, {{"hang", json::array({"play"})}}, {}, "503 Failed to reach addon 'svp': no answer within 0.5 s"},
      {"stop, a refusal", STOP, {}, {{.path = "/svp/stop", .status = 500, .json = json{{"detail", "boom"}}}},
       "500 boom"},
      {"stop, no answer", STOP, {{"hang", json::array({"stop"})}}, {}, "503 Failed to reach addon 'svp': no answer within 0.5 s"},
      {"stream, no answer", "/api/settings/svp/stream/stream-1/stream.m3u8", {{"hang", json::array({"stream"})}}, {},
       "503 Failed to reach addon 'svp': no answer within 0.5 s"},
      {"stream, closed", "/api/settings/svp/stream/stream-1/stream.m3u8", {{"close", json::array({"stream"})}}, {},
       "503 Failed to reach addon 'svp': "},
  };
  // The order of the rows matters: the plays come first and carry no session, so the empty session
  // owns the latest transition and the bare stops are passed on. A play or stop that failed still
  // leaves that cleanup open, which the later stops depend on.
  for (const auto& c : cases) {
    // Only a sidecar that never answers meets a short limit: a busy machine
    // may take longer than that to answer the others.
    const bool hangs = c.wire.is_object() && c.wire.contains("hang");
    auto& limits = server_->state().svp_limits;
    // Set again for each row, so the 500 ms of a hanging row, seen as "0.5 s" in its message, does
    // not carry over to the next.
    limits.play = limits.stop = limits.stream_file = hangs ? std::chrono::milliseconds(500) : WAIT;
    // A row's {} makes a null json rather than an empty object, so it is turned into one here.
    set_wire(c.wire.is_null() ? json::object() : c.wire);
    // Also clears the previous row's canned replies when this row has none; otherwise they would
    // answer in place of the hang or close.
    test::set_fixture_answers(server_->data_dir(), "svp", c.rows);
    test::HttpResponse answer;
    if (c.path == PLAY) answer = play(plain);
    else if (c.path == STOP) answer = stop_bare();
    else answer = get(c.path);
    EXPECT_TRUE(detail(answer).starts_with(c.expected)) << c.name << ": " << detail(answer);
  }

  // A stop the sidecar refuses as superseded is a completed cleanup.
  set_wire(json::object());
  test::set_fixture_answers(server_->data_dir(), "svp",
                            {{.path = "/svp/stop", .status = 409, .json = json{{"detail", "Transition was superseded"}}}});
  // The same 409 that a play passes on as an error counts as success for a stop, with the
  // sidecar's detail as the message.
  EXPECT_EQ(stop_bare().json(), json({{"message", "Transition was superseded"}, {"success", true}}));

  // An answer without a stream passes as the sidecar gave it.
  test::set_fixture_answers(server_->data_dir(), "svp", {});
  // play_extra adds fields to the sidecar's play answer. A skipped play has no stream, so the
  // server must not make up a stream_url for it; the fallback below does have one, and its extra
  // fields have to survive next to the rewritten address.
  set_wire({{"play_extra", {{"skipped", true}, {"reason", "Source is already 60 fps"}}}});
  auto skipped = play(plain).json();
  EXPECT_EQ(skipped["skipped"], true);
  EXPECT_EQ(skipped["reason"], "Source is already 60 fps");
  EXPECT_FALSE(skipped.contains("stream_url"));
  set_wire({{"play_extra", {{"nvof_fallback", true}, {"fallback_reason", "No NVIDIA GPU"}}}});
  auto fallback = play(plain).json();
  EXPECT_EQ(fallback["nvof_fallback"], true);
  EXPECT_EQ(fallback["fallback_reason"], "No NVIDIA GPU");
  EXPECT_TRUE(std::string(fallback["stream_url"]).starts_with("/api/settings/svp/stream/"));
}

TEST_F(SvpStreams, StreamFilesAreRelayedWhole) {
  // Three files with awkward answers: a content type holding a character outside ASCII, one
  // holding a tab, and an error with its own status and body.
  serve({{"files",
          {{"odd.ts", {{"content_type", "video/\u0080mp2t"}, {"text", "odd"}}},
           {"tab.ts", {{"content_type", "video/mp2t;\tq=1"}, {"text", "tab"}}},
           {"gone.ts", {{"status", 410}, {"content_type", "application/json"}, {"text", R"({"detail":"gone"})"}}}}}});
  start_addon();
  const auto started = play({{"file_path", clip_.string()}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string base = "/api/settings/svp/stream/stream-1/";

  const auto playlist = get(base + "stream.m3u8");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_TRUE(playlist.body.starts_with("#EXTM3U")) << playlist.body;
  ASSERT_TRUE(playlist.header("content-type") && playlist.header("cache-control") &&
              playlist.header("access-control-allow-origin"));
  EXPECT_EQ(*playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(*playlist.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(*playlist.header("access-control-allow-origin"), "*");

  // The range is dropped on purpose of the relay's contract: the caller asks for 10 bytes and gets
  // status 200 with all 2048, and the sidecar sees no Range header.
  const auto segment = get(base + "segment_000.ts", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(segment.body.size(), 2048u);
  EXPECT_EQ(*segment.header("content-type"), "video/mp2t");
  const auto fetches = sidecar("/svp/stream/stream-1/segment_000.ts");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].header("range"), "");
  EXPECT_NE(fetches[0].header("x-quillmarsh-sidecar-token"), "");

  // A content type that cannot be passed on as a header value falls back to a neutral one, while a
  // tab is legal there and stays as it is.
  EXPECT_EQ(*get(base + "odd.ts").header("content-type"), "application/octet-stream");
  EXPECT_EQ(*get(base + "tab.ts").header("content-type"), "video/mp2t;\tq=1");
  const auto gone = get(base + "gone.ts");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, R"({"detail":"gone"})");
  const auto unknown = get("/api/settings/svp/stream/nope/stream.m3u8");
  EXPECT_EQ(detail(unknown), "404 Stream not found");
  // The header is needed on errors too, or a player on another origin could not read the 404.
  EXPECT_EQ(*unknown.header("access-control-allow-origin"), "*");

  // Names that could leave a stream's folder never reach the sidecar.
  const auto sent_before = sidecar("").size();
  // The encoded names decode to "../../health", "a?b" and "a b". Each is tried both as the stream
  // id and as the file name, as either could change the address the server builds for the sidecar.
  for (const std::string bad : {"..", ".", "..%2F..%2Fhealth", "a%3Fb", "a%20b"}) {
    for (const auto& target : {"/api/settings/svp/stream/" + bad + "/stream.m3u8", base + bad}) {
      const auto answer = get(target);
      // The router may refuse a decoded "/" itself.
      if (bad == "..%2F..%2Fhealth") {
        EXPECT_TRUE(answer.status == 404 || answer.status == 400) << target;
      } else {
        EXPECT_EQ(answer.status, 404) << target;
      }
      // This name gets past the router, so the exact JSON shows that the route's own name check
      // answered; a stream unknown to the sidecar would say "Stream not found".
      if (bad == "a%3Fb") {
        EXPECT_EQ(answer.json(), json({{"detail", "File not found"}})) << target;
      }
    }
  }
  EXPECT_EQ(sidecar("").size(), sent_before);

  // A stopped add-on is not started for a file.
  ASSERT_EQ(server_->request("POST", "/api/addons/svp/stop").status, 200);
  EXPECT_EQ(get(base + "stream.m3u8").json(), json({{"detail", "Addon 'svp' is not running"}}));
  EXPECT_EQ(addon_status(), Kind::Installed);
}

TEST_F(SvpStreams, VideosOutsideTheLibrariesThatThePlayerMayInterpolate) {
  serve();
  start_addon();
  const auto token = lan_token();
  // A finished web video, and one still downloading.
  const fs::path ready = server_->data_dir() / "web_downloads" / "d1" / "T-w.mp4";
  const fs::path partial = server_->data_dir() / "web_downloads" / "d2" / "U-v.mp4";
  fs::create_directories(ready.parent_path());
  fs::create_directories(partial.parent_path());
  test::write_video(ready, 1, 64, 48);
  test::write_video(partial, 1, 64, 48);
  using services::web_video::SvpWebDownload;
  using services::web_video::SvpWebDownloadStatus;
  auto& downloads = *server_->state().web_video_downloads;
  downloads.insert("d1", SvpWebDownload{.url = "https://video.example/w", .quality = "4k",
                                        .file_path = ready.string(), .error = std::nullopt, .progress = 100,
                                        .status = SvpWebDownloadStatus::Ready});
  downloads.insert("d2", SvpWebDownload{.url = "https://video.example/v", .quality = "4k",
                                        .file_path = partial.string(), .error = std::nullopt, .progress = 40,
                                        .status = SvpWebDownloadStatus::Downloading});
  // A file opened directly on this computer.
  const fs::path direct = media_.path() / "elsewhere" / "direct.mp4";
  fs::create_directories(direct.parent_path());
  test::write_video(direct, 1, 64, 48);
  // Registration is what opens this file: it lies under media_ but in neither watched folder.
  direct_file::register_direct_file(server_->state(), fs::canonical(direct));

  // Returns the status followed by the raw body for a successful play, which has no detail; the
  // checks below therefore look for a leading "200".
  auto play_path = [&](const fs::path& path, std::optional<std::string> peer = std::nullopt) {
    const json body = {{"file_path", path.string()}};
    return detail(post(PLAY, body.dump(), "application/json", peer ? token : test::Headers{}, peer));
  };
  const std::string outside = "403 Path is not within a watched directory";
  // The message after << is evaluated only when the check fails, so a passing run sends one play
  // here. The count at the end relies on that.
  EXPECT_TRUE(play_path(ready).starts_with("200")) << play_path(ready);
  EXPECT_EQ(json::parse(sidecar("/svp/play").back().body)["file_path"], fs::canonical(ready).string());
  EXPECT_EQ(play_path(partial), outside);
  EXPECT_EQ(play_path(server_->data_dir() / "settings.json"), outside);
  EXPECT_TRUE(play_path(direct).starts_with("200"));
  EXPECT_EQ(json::parse(sidecar("/svp/play").back().body)["file_path"], fs::canonical(direct).string());

  // From the network: the direct file never; a web video only for devices
  // trusted with this computer's settings.
  EXPECT_EQ(play_path(direct, LAN_PEER), outside);
  EXPECT_EQ(play_path(ready, LAN_PEER), outside);
  // The same request, refused just above, must now pass: the setting is read anew for each play,
  // with no restart.
  server_->state().settings->update([](json& document) { document["network"]["allow_settings_local_network"] = true; });
  EXPECT_TRUE(play_path(ready, LAN_PEER).starts_with("200"));

  // Family mode's lock closes both ways.
  server_->state().family_mode_locked = true;
  EXPECT_EQ(play_path(direct), outside);
  EXPECT_EQ(play_path(ready), outside);
  server_->state().family_mode_locked = false;
  const auto plays = sidecar("/svp/play").size();
  // The three accepted plays are the web video and the direct file from this computer, and the web
  // video from the network. A refused play that still reached the sidecar would raise the count.
  EXPECT_EQ(plays, 3u);
}

TEST_F(SvpStreams, ARealSixtyFramesASecondStream) {
  test::TempDir source_dir;
  const fs::path source = source_dir.path() / "source.mp4";
  // The source runs at 24 frames a second, so a rate of 60 in the result cannot simply be the
  // source's own.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=3", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", source.string()});
  serve({{"hls_source", source.string()}});
  const auto started = play({{"file_path", clip_.string()}, {"start_position", 0}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json()["stream_url"];
  // Keeps everything up to and including the last slash, so ".../stream-1/stream.m3u8" gives
  // ".../stream-1/" and the other files can be fetched beside it.
  const std::string base = url.substr(0, url.rfind('/') + 1);

  const auto master = get(url);
  ASSERT_EQ(master.status, 200);
  EXPECT_NE(master.body.find("FRAME-RATE=60.000"), std::string::npos) << master.body;
  const auto media = get(base + "media.m3u8");
  ASSERT_EQ(media.status, 200);
  EXPECT_EQ(*media.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(media.body.find("segment_000.ts"), std::string::npos) << media.body;
  // The end marker shows the playlist is complete.
  EXPECT_NE(media.body.find("#EXT-X-ENDLIST"), std::string::npos) << media.body;

  const auto segment = get(base + "segment_000.ts");
  ASSERT_EQ(segment.status, 200);
  EXPECT_EQ(*segment.header("content-type"), "video/mp2t");
  const fs::path copy = source_dir.path() / "segment.ts";
  // The temporary stream is closed at the end of this statement, so ffprobe finds the whole
  // segment on disk. Binary mode keeps the bytes unchanged.
  std::ofstream(copy, std::ios::binary) << segment.body;
  const auto probe = util::process::run(
      {.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of",
                "default=noprint_wrappers=1:nokey=1", copy.string()}});
  ASSERT_TRUE(probe.success()) << probe.err;
  // The transport stream names its one video stream once per program.
  ASSERT_FALSE(probe.out.empty());
  std::istringstream rates(probe.out);
  for (std::string rate; std::getline(rates, rate);) EXPECT_EQ(rate, "60/1");
}

}  // namespace
}  // namespace quillmarsh
