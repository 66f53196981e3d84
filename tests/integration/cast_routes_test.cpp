// Casting against the fixture sidecar playing the cast add-on (and, where a
// test asks, a second one playing the svp add-on), each on a port found free
// for its start. The test client plays the receiver: a local-network peer
// without a token fetching the media URL's path.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "server/middleware/access_control.h"
#include "services/cast/direct_play.h"
#include "services/transcode/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed as the peer address of a request, this private-range address makes the server see another
// device on the local network. Requests that leave the peer out are answered without a token,
// while this one gets 401 on the cast routes.
constexpr const char* LAN_PEER = "192.168.1.20";
// The limit handed to http_stream and eventually. Those calls also name the text or condition they
// wait for, so a passing test need not use it up.
constexpr auto WAIT = 30s;
const std::string JSON_TYPE = "application/json";

// The defaults describe a server on which casting works, and a test overrides the one thing it is
// about. The tests use designated initialisers, which must follow the order of declaration, so
// moving a field can break a test that names several.
struct CastSetup {
  // Describes the fixture add-on written under the id "cast". An override replaces the whole
  // object, so it has to repeat "cast": true.
  json cast = json{{"cast", true}};
  // Switches the setting, writes the add-on and starts its sidecar, all three together.
  bool with_svp = false;
  bool local_network = true;
  // When false, the server's address lookup yields nothing, so no media URL can be built.
  bool address = true;
};

class CastRoutes : public ::testing::Test {
 protected:
  // Every test calls this first, because server_ is null until then and the other helpers
  // dereference it. It picks the ports, builds the server around them, replaces the address
  // lookup, registers the watched folder and then starts the sidecars through the add-on routes.
  void serve(CastSetup setup = {}) {
    cast_port_ = test::free_port();
    // Nothing is bound to the first port yet, so a second search may return the same number. The
    // loop draws again until the two differ, since both sidecars can run at once.
    svp_port_ = test::free_port();
    while (svp_port_.load() == cast_port_.load()) svp_port_ = test::free_port();
    const bool svp = setup.with_svp;
    server_ = std::make_unique<test::TestServer>(test::TestServer::Options{
        .settings_json = json{{"network", {{"local_network_enabled", setup.local_network}}},
                              {"svp", {{"enabled", svp}}}}
                             .dump(),
        .prepare =
            [cast = setup.cast, svp](const fs::path& data_dir) {
              // The svp add-on is written only when asked for. Without it a Chromecast play goes
              // straight to the choice between sending the file itself and transcoding it.
              test::make_fixture_addon(data_dir, "cast", cast);
              if (svp) test::make_fixture_addon(data_dir, "svp", json{{"svp", true}});
            },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              // The callback reads the members when a sidecar starts, not when the options are
              // built. Every id other than "svp" gets the cast port. It holds `this`, so the
              // fixture has to outlive the server's use of it.
              options.sidecar_port = [this](std::string_view id) {
                return id == "svp" ? svp_port_.load() : cast_port_.load();
              };
            }});
    if (setup.address) {
      server_->state().local_ip_lookup = [] { return std::optional<std::string>("127.0.0.1"); };
    } else {
      server_->state().local_ip_lookup = [] { return std::optional<std::string>(); };
    }
    // A subfolder is registered rather than media_ itself, so that a test can put files next to it
    // that exist but lie outside every watched directory.
    watched_ = media_.path() / "watched";
    test::add_watch_directory(*server_->state().libraries.primary(), watched_);
    start("cast");
    if (svp) start("svp");
  }

  // The cast is stopped while its sidecars can still be told of it, and the sidecars after that.
  // The answers are ignored because a test may have stopped the add-on already or never had an svp
  // one.
  void TearDown() override {
    if (!server_) return;
    server_->request("POST", "/api/cast/stop");
    server_->request("POST", "/api/addons/cast/stop");
    server_->request("POST", "/api/addons/svp/stop");
  }

  // Expects 200 from the start route and shows the route's own error text when it answers
  // something else.
  void start(std::string_view id) {
    const auto started = server_->request("POST", fmt::format("/api/addons/{}/start", id));
    ASSERT_EQ(started.status, 200) << id << ": " << started.body;
  }

  // Sends no token and names no peer, so the request passes access control as the test's own
  // client.
  test::HttpResponse post(const std::string& path, const json& body) {
    return server_->request("POST", path, {{"Content-Type", JSON_TYPE}}, body.dump());
  }

  // The path goes out exactly as given, so a test can name a missing or forbidden file. The
  // default image id 7 is what gives the title "Hollowmere #7 - movie" for movie.MKV.
  test::HttpResponse play(const std::string& device, const fs::path& file, std::int64_t image_id = 7) {
    return post("/api/cast/play", {{"device_id", device}, {"file_path", file.string()}, {"image_id", image_id}});
  }

  // The path of a media URL, as a receiver asks for it.
  static std::string path_of(const std::string& url) {
    const auto at = url.find("/api/cast-media/");
    return at == std::string::npos ? url : url.substr(at);
  }

  // Combines the LAN peer with the absence of an Authorization header, so a 200 here proves that
  // the path is open to a receiver without a token.
  test::HttpResponse receiver_get(const std::string& path, test::Headers headers = {}) {
    return server_->request("GET", path, std::move(headers), {}, LAN_PEER);
  }

  // Returns the requests in recorded order, matched on the whole path, so "/play" does not pick up
  // "/svp/play". The record is not cleared between calls: a test that loops has to compare counts
  // from before and after.
  std::vector<test::RecordedRequest> sidecar_requests(std::string_view path, std::string_view id = "cast") {
    std::vector<test::RecordedRequest> found;
    for (auto& request : test::recorded_requests(server_->data_dir(), id))
      if (request.path == path) found.push_back(std::move(request));
    return found;
  }

  // The token that the add-on manager holds for a running sidecar, or an empty string when it
  // reports no endpoint. A non-empty result therefore also tells that the add-on counts as
  // running.
  std::string secret(std::string_view id = "cast") {
    const auto endpoint = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, id);
    return endpoint ? endpoint->token : std::string();
  }

  // Creates the watched folder if needed and writes a small clip there. The name is kept as given,
  // including the case of its extension.
  fs::path video(const std::string& name) {
    fs::create_directories(watched_);
    const auto path = watched_ / name;
    test::write_video(path, 1, 64, 48);
    return path;
  }

  // An H.264/AAC MP4 (level 4.1 whatever the size and rate) at `rate` frames a second.
  fs::path h264_video(const std::string& name, int width, int height, int rate) {
    fs::create_directories(watched_);
    const auto path = watched_ / name;
    // Picture and sound are generated, so no input file is needed. The level is fixed at 4.1 so
    // that two files differ in size and frame rate alone: 1920x1080 at 60 is then turned down for
    // its frame rate, not for a higher level.
    test::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}:duration=3", width, height, rate),
                      "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", "-level", "4.1", "-c:a", "aac", "-shortest", path.string()});
    return path;
  }

  // Counts what is left on disk, which the manager's list of streams cannot show. The error_code
  // overloads keep a missing folder from throwing: the iterator then equals the end and the count
  // is 0.
  std::size_t transcode_folders() {
    std::size_t count = 0;
    std::error_code ec;
    const auto folder = server_->state().transcode->options().folder;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec))
      if (entry->path().filename().string().starts_with("transcode_")) ++count;
    return count;
  }

  // Members are destroyed in reverse order, so the server goes first and the media folder is
  // removed once nothing serves from it.
  test::TempDir media_;
  fs::path watched_;
  // Atomic because the port callback may run on a thread of the server while the test reads the
  // value.
  std::atomic<std::uint16_t> cast_port_{0};
  std::atomic<std::uint16_t> svp_port_{0};
  // Declared last so that it is destroyed before the ports and folders that its callbacks and
  // routes use.
  std::unique_ptr<test::TestServer> server_;
};

// A DLNA receiver gets the file itself, under a media id that a tokenless
// peer may fetch by range until the cast stops.
TEST_F(CastRoutes, DirectPlayToDlnaServesTheFileUntilStop) {
  serve();
  const auto file = video("movie.MKV");
  const auto answer = play("dlna-uuid:abc", file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  EXPECT_EQ(body["status"], "casting");
  EXPECT_EQ(body["success"], true);
  // A file sent as itself is answered with a duration of 0, unlike the transcode and svp roads,
  // which report one.
  EXPECT_EQ(body["duration"], 0.0);
  EXPECT_EQ(body["file_path"], file.string());
  const auto url = body["media_url"].get<std::string>();
  const std::string prefix = fmt::format("http://127.0.0.1:{}/api/cast-media/", server_->port());
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // An id in UUID form is 36 characters long: 32 hex digits and 4 hyphens.
  const auto id = url.substr(prefix.size(), 36);
  // The file's stem is replaced by "media" while its extension keeps its case, so movie.MKV is
  // offered as media.MKV.
  EXPECT_EQ(url, prefix + id + "/file/media.MKV");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

  const auto sent = sidecar_requests("/play");
  ASSERT_EQ(sent.size(), 1u);
  const auto play_body = json::parse(sent[0].body);
  EXPECT_EQ(play_body["title"], "Hollowmere #7 - movie");
  EXPECT_EQ(play_body["content_type"], "video/x-matroska");
  EXPECT_EQ(play_body["image_id"], 7);
  EXPECT_EQ(play_body["media_url"], url);
  EXPECT_EQ(play_body["device_id"], "dlna-uuid:abc");
  // The header has to carry the very token that the manager holds for this sidecar.
  EXPECT_EQ(sent[0].header("x-quillmarsh-sidecar-token"), secret());

  // Both ends of a byte range are inclusive, so 0-1023 is 1024 bytes.
  const auto ranged = receiver_get(path_of(url), {{"Range", "bytes=0-1023"}});
  EXPECT_EQ(ranged.status, 206) << ranged.body;
  EXPECT_EQ(ranged.body.size(), 1024u);
  // The name in the URL is the receiver's business: the entry's file is served.
  const auto other_name = receiver_get(prefix.substr(prefix.find("/api")) + id + "/file/notes.txt");
  EXPECT_EQ(other_name.status, 200);
  // Though the URL says notes.txt, the type is still that of the registered Matroska file.
  EXPECT_EQ(*other_name.header("content-type"), "video/x-matroska");
  // Two ranges in one header are refused outright rather than answered in parts.
  EXPECT_EQ(receiver_get(path_of(url), {{"Range", "bytes=0-1,5-9"}}).status, 416);
  // Turns the hex letters into capitals, so that "0a1b" becomes "0A1B". The lookup compares ids
  // exactly, and the same UUID in capitals is not found.
  std::string upper_id = id;
  for (auto& c : upper_id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  const std::string upper = "/api/cast-media/" + upper_id + "/file/media.MKV";
  EXPECT_EQ(receiver_get(upper).status, 404);

  const auto stopped = server_->request("POST", "/api/cast/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.json(), json({{"status", "idle"}, {"success", true}}));
  const auto gone = receiver_get(path_of(url));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), json({{"detail", "Media not found"}}));
  // Stopping the cast also tells the sidecar, exactly once.
  EXPECT_EQ(sidecar_requests("/stop").size(), 1u);
}

// A file swapped for a link to somewhere outside the watched folders while
// it is being cast is not served through the link.
TEST_F(CastRoutes, AFileReplacedByALinkToOutsideIsNoLongerServed) {
  serve();
  const auto file = video("movie.mkv");
  const auto answer = play("dlna-uuid:abc", file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto url = answer.json()["media_url"].get<std::string>();
  // Proves that the id works before the swap, so the later 404 comes from the link and not from a
  // play that never registered anything.
  ASSERT_EQ(receiver_get(path_of(url)).status, 200);

  test::TempDir outside;
  test::write_file(outside / "secret.txt", "not the library's");
  // The file has to go first, since a symlink cannot be created over an existing path. The link
  // takes the same name, so the registered path itself does not change.
  fs::remove(file);
  fs::create_symlink(outside / "secret.txt", file);
  const auto refused = receiver_get(path_of(url));
  EXPECT_EQ(refused.status, 404);
  // Checks the body as well as the status, so an error answer carrying the linked file's text
  // would also fail.
  EXPECT_EQ(refused.body.find("not the library's"), std::string::npos);
}

// Play's refusals, in the order that tells a caller nothing of paths
// outside its scope; none of them reaches the sidecar's /play.
TEST_F(CastRoutes, PlayRefusesPathsBeforeAnythingElse) {
  serve();
  const auto present = video("here.mp4");
  fs::create_directories(media_.path() / "elsewhere");
  const auto outside = media_.path() / "elsewhere" / "x.mp4";
  test::write_video(outside, 1, 64, 48);
  // The link's own path lies inside the watched folder and its target outside. The 403 expected
  // below shows that the target decides.
  fs::create_symlink(outside, watched_ / "link.mp4");
  // A watched directory on a drive that is not there: nothing of its path
  // but the root exists.
  const fs::path offline_root = fs::path("/quillmarsh-absent-drive-" + std::to_string(::getpid()));
  // Registers a folder whose root is then removed, which leaves the library entry without its
  // drive. The process id in the name keeps parallel runs apart.
  test::add_watch_directory(*server_->state().libraries.primary(), offline_root / "videos");
  // remove_all accepts a path that does not exist, so this works whether or not registering
  // created the folder.
  fs::remove_all(offline_root);

  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  // Outside the watched folders an existing file and a missing one get the same 403, so the answer
  // does not reveal which is there. Inside them a missing file is 404, or 503 when the root of its
  // folder is gone as well.
  const std::vector<Case> cases = {
      {"/etc/hostname", 403, "Path is not within a watched directory"},
      {(media_.path() / "elsewhere" / "missing.mp4").string(), 403, "Path is not within a watched directory"},
      {(watched_ / "deleted.mp4").string(), 404, "File not found on disk"},
      {(watched_ / "link.mp4").string(), 403, "Path is not within a watched directory"},
      {(offline_root / "videos" / "a.mp4").string(), 503, "Drive is offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = play("dlna-uuid:abc", c.path);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", c.detail}}));
  }
  EXPECT_TRUE(sidecar_requests("/play").empty());
  // A refused play must leave no media id behind either.
  EXPECT_EQ(server_->state().cast_media.size(), 0u);
  (void)present;
}

TEST_F(CastRoutes, PlayNeedsLocalNetworkAccess) {
  // The file is valid and watched, so the network setting is the one thing that can refuse this
  // play.
  serve(CastSetup{.local_network = false});
  const auto answer = play("dlna-uuid:abc", video("a.mp4"));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json(), json({{"detail", "Casting needs local network access; turn it on in Settings > Network"}}));
}

TEST_F(CastRoutes, PlayWithoutAnAddressIsAnError) {
  // Local network access is on here, so the play gets as far as the address lookup and fails
  // there, with 500 instead of the 503 for the setting.
  serve(CastSetup{.address = false});
  const auto answer = play("dlna-uuid:abc", video("a.mp4"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), json({{"detail", "Could not determine local IP address for casting"}}));
}

// A sidecar that refuses, answers no JSON or cannot be reached fails the
// play; the media it was given stops answering and the session stays idle.
TEST_F(CastRoutes, RefusedPlaysReleaseTheirMedia) {
  serve();
  const auto file = video("a.mp4");
  struct Case {
    std::string name;
    test::FixtureAnswer answer;
    int status;
    // Compared as a prefix because the JSON error ends in the parser's own words, which the test
    // does not fix.
    std::string detail_prefix;
  };
  // A refusal with a detail keeps its status and text. Without a detail the status is kept and the
  // text is built from it, as in "Cast addon answered 400". A body that is no JSON becomes a 500
  // of the route's own.
  const std::vector<Case> cases = {
      {"unknown device",
       {.path = "/play", .status = 404, .json = json{{"detail", "Device not found: dlna-x"}}},
       404,
       "Device not found: dlna-x"},
      {"client missing",
       {.path = "/play", .status = 503, .json = json{{"detail", "pychromecast not installed"}}},
       503,
       "pychromecast not installed"},
      {"no detail", {.path = "/play", .status = 400, .json = json{{"error", 1}}}, 400, "Cast addon answered 400"},
      {"not JSON", {.path = "/play", .text = std::string("<html>")}, 500, "Invalid JSON from cast addon: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::set_fixture_answers(server_->data_dir(), "cast", {c.answer});
    const auto answer = play("dlna-x", file);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with(c.detail_prefix)) << answer.body;
    // Checked after each case, so an entry left by one refused play is reported under that case's
    // name.
    EXPECT_EQ(server_->state().cast_media.size(), 0u);
    EXPECT_EQ(server_->state().cast_session.copy().status, "idle");
  }
  // Exactly the sidecar's error object comes back for a refusal with a detail.
  test::set_fixture_answers(server_->data_dir(), "cast", {cases[0].answer});
  EXPECT_EQ(play("dlna-x", file).json(), json({{"detail", "Device not found: dlna-x"}}));
}

TEST_F(CastRoutes, ControlChecksTheAddonThenTheActionAndMirrorsTheEffect) {
  serve();
  // Nothing is being cast yet, and the action is still what gets refused. Matching is
  // case-sensitive: "Pause" is invalid while "pause" is accepted.
  const auto invalid = post("/api/cast/control", {{"action", "Pause"}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json(),
            json({{"detail", "Invalid action 'Pause'. Must be one of: play, resume, pause, seek, volume"}}));
  // Ending a cast has a route of its own, so "stop" is no control action.
  EXPECT_EQ(post("/api/cast/control", {{"action", "stop"}}).json()["detail"],
            "Invalid action 'stop'. Must be one of: play, resume, pause, seek, volume");
  EXPECT_TRUE(sidecar_requests("/control").empty());

  ASSERT_EQ(play("dlna-uuid:abc", video("a.mp4")).status, 200);
  const auto paused = post("/api/cast/control", {{"action", "pause"}});
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.json(), json({{"action", "pause"}, {"status", "ok"}}));
  EXPECT_EQ(server_->state().cast_session.copy().status, "paused");
  ASSERT_EQ(post("/api/cast/control", {{"action", "seek"}, {"value", 95.5}}).status, 200);
  EXPECT_EQ(server_->state().cast_session.copy().current_media->position, 95.5);
  // A seek with a string value is still forwarded and answered 200, but the session's position
  // follows numbers only and stays at 95.5.
  ASSERT_EQ(post("/api/cast/control", {{"action", "seek"}, {"value", "95"}}).status, 200);
  EXPECT_EQ(server_->state().cast_session.copy().current_media->position, 95.5);
  ASSERT_EQ(post("/api/cast/control", {{"action", "resume"}}).status, 200);
  EXPECT_EQ(server_->state().cast_session.copy().status, "casting");
  const auto sent = sidecar_requests("/control");
  // Pause, two seeks and resume. The string seek is among them, and the two invalid actions are
  // not.
  ASSERT_EQ(sent.size(), 4u);
  // A value that the caller left out goes to the sidecar as an explicit null.
  EXPECT_EQ(json::parse(sent[0].body), json({{"action", "pause"}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(sent[1].body), json({{"action", "seek"}, {"value", 95.5}}));

  // A refusal of the sidecar is the route's error, and changes nothing.
  test::set_fixture_answers(server_->data_dir(), "cast",
                            {{.path = "/control", .status = 409, .json = json{{"detail", "No active cast session"}}}});
  const auto refused = post("/api/cast/control", {{"action", "pause"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json(), json({{"detail", "No active cast session"}}));
  // The session follows a control call only once the sidecar has accepted it, so a refused pause
  // leaves it casting.
  EXPECT_EQ(server_->state().cast_session.copy().status, "casting");
}

TEST_F(CastRoutes, DevicesPassTheSidecarsListAndItsRefusals) {
  serve();
  const auto devices = server_->request("GET", "/api/cast/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  EXPECT_EQ(devices.json()["devices"].size(), 2u);
  EXPECT_EQ(post("/api/cast/devices/refresh", json::object()).json()["devices"][0]["id"], "chromecast-x");
  // Asking for the device list carries the sidecar's token just as a play does.
  EXPECT_EQ(sidecar_requests("/devices")[0].header("x-quillmarsh-sidecar-token"), secret());

  test::set_fixture_answers(server_->data_dir(), "cast",
                            {{.path = "/devices", .status = 500, .json = json{{"detail", "scan failed"}}}});
  // The sidecar's status and detail pass through unchanged, even for a 500.
  const auto refused = server_->request("GET", "/api/cast/devices");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json(), json({{"detail", "scan failed"}}));
}

// With the add-on stopped: the fixed empty list, 503 for the rest (control
// even for an invalid action), and a stop that still answers idle.
TEST_F(CastRoutes, AddonStoppedAnswers) {
  serve();
  ASSERT_EQ(server_->request("POST", "/api/addons/cast/stop").status, 200);
  const auto devices = server_->request("GET", "/api/cast/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.json(), json({{"addon_status", "not_running"}, {"devices", json::array()}}));
  const json not_running = {{"detail", "Cast addon is not running"}};
  // The bodies are ones that a running add-on would have refused otherwise: /etc/hostname with 403
  // and "Pause" with 400. Getting 503 for both shows that the add-on is checked first.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
           {"/api/cast/devices/refresh", json::object()},
           {"/api/cast/play", {{"device_id", "dlna-a"}, {"file_path", "/etc/hostname"}, {"image_id", 1}}},
           {"/api/cast/control", {{"action", "Pause"}}},
       }) {
    SCOPED_TRACE(path);
    const auto answer = post(path, body);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json(), not_running);
  }
  const auto stopped = server_->request("POST", "/api/cast/stop");
  EXPECT_EQ(stopped.json(), json({{"status", "idle"}, {"success", true}}));
}

// A status stream while idle sends at once, without asking the receiver.
TEST_F(CastRoutes, StatusStreamWhileIdle) {
  serve();
  // A status stream stays open, so reading ends at the blank line that closes the first event.
  const auto stream = test::http_stream(server_->port(), "/api/cast/status", WAIT, "\n\n");
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(*stream.header("content-type"), "text/event-stream");
  // Skips the 6 characters of "data: ", and the next line cuts at the newline, which leaves the
  // JSON alone.
  const auto data = stream.body.substr(stream.body.find("data: ") + 6);
  const auto event = json::parse(data.substr(0, data.find("\n")));
  EXPECT_EQ(event, json({{"active_device", nullptr},
                         {"addon_running", true},
                         {"current_media", nullptr},
                         {"status", "idle"}}));
  // Idle is known from the session itself, so the sidecar's /status is not asked.
  EXPECT_TRUE(sidecar_requests("/status").empty());
}

// The receiver's reports reconcile the session: a pause with a position
// shows in the next event; "idle" ends the cast and releases its media.
TEST_F(CastRoutes, StatusStreamReconcilesAndEndsTheCast) {
  serve();
  const auto answer = play("dlna-uuid:abc", video("a.mp4"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto url = answer.json()["media_url"].get<std::string>();
  // The sequence gives the first /status query the paused report and the next one the idle report.
  // It is set after the play, so the session is already casting when the stream opens.
  test::set_fixture_answers(
      server_->data_dir(), "cast",
      {{.path = "/status",
        .json_sequence = {json{{"status", "paused"}, {"position", 12}, {"active", true}},
                          json{{"status", "idle"}, {"active", false}}}}});
  // While the cast lasts, current_media is an object. The text "current_media":null first appears
  // in the event that ends it, which makes it the mark to read up to.
  const auto stream = test::http_stream(server_->port(), "/api/cast/status", WAIT, "\"current_media\":null");
  ASSERT_EQ(stream.status, 200);
  std::vector<json> events;
  // Collects each event from its "data: " to the end of the line. The search resumes one character
  // further on, or it would find the same event again.
  for (std::size_t at = stream.body.find("data: "); at != std::string::npos;
       at = stream.body.find("data: ", at + 1)) {
    const auto end = stream.body.find('\n', at);
    if (end == std::string::npos) break;
    // The length leaves out the 6 characters of the prefix: a line starting at 0 with its newline
    // at 20 gives 14 characters from position 6.
    events.push_back(json::parse(stream.body.substr(at + 6, end - at - 6)));
  }
  ASSERT_GE(events.size(), 3u) << stream.body;
  // The first event carries the session as it stood, with the report beside it under "live". The
  // report is taken into the session afterwards, so "paused" and position 12 show in the second
  // event and the end of the cast in the third.
  EXPECT_EQ(events[0]["status"], "casting");
  EXPECT_EQ(events[0]["live"]["status"], "paused");
  EXPECT_EQ(events[1]["status"], "paused");
  EXPECT_EQ(events[1]["current_media"]["position"], 12.0);
  EXPECT_EQ(events[2]["status"], "idle");
  EXPECT_TRUE(events[2]["active_device"].is_null());
  EXPECT_TRUE(events[2]["current_media"].is_null());
  // The cast was ended by the receiver's report alone, without a call to the stop route, and its
  // media is released all the same.
  EXPECT_EQ(receiver_get(path_of(url)).status, 404);
}

TEST_F(CastRoutes, StatusStreamShowsALiveStatusError) {
  serve();
  ASSERT_EQ(play("dlna-uuid:abc", video("a.mp4")).status, 200);
  test::set_fixture_answers(server_->data_dir(), "cast",
                            {{.path = "/status", .status = 500, .json = json{{"detail", "broken"}}}});
  // The whole first event (a read may end inside its line).
  const auto stream = test::http_stream(server_->port(), "/api/cast/status", WAIT, "\n\n");
  const auto data = stream.body.substr(stream.body.find("data: ") + 6);
  const auto event = json::parse(data.substr(0, data.find("\n")));
  // The text is the route's own, not the sidecar's "broken". The "live" key is left out rather
  // than set to null, and a failed query does not end the cast.
  EXPECT_EQ(event["live_status_error"], "Failed to query live status from addon");
  EXPECT_FALSE(event.contains("live"));
  EXPECT_EQ(server_->state().cast_session.copy().status, "casting");
}

// A Chromecast and a file it cannot play: a transcode of the cast's own,
// whose folder's files a tokenless receiver reads under /api/cast-media/.
TEST_F(CastRoutes, TranscodeRoadForAChromecast) {
  serve();
  // Created before the play, because the reason for transcoding is logged while the play is
  // handled.
  test::LogCapture log;
  const auto file = h264_video("fast.mp4", 1920, 1080, 60);
  const auto answer = play("chromecast-x", file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  const auto url = body["media_url"].get<std::string>();
  EXPECT_TRUE(url.ends_with("/file/playlist.m3u8")) << url;
  // The clip is about 3 seconds long. The bound is loose because the encoded length need not be
  // exactly that.
  EXPECT_GT(body["duration"].get<double>(), 2.0);
  // The log names the canonical path, which differs from the path sent when the temp folder is
  // reached through a link. On failure the probe's actual reason is printed.
  EXPECT_TRUE(log.contains("[Cast] Transcoding for Chromecast direct-play compatibility: " +
                           fs::canonical(file).string() + " (1080p frame rate is above 30 fps)"))
      << services::cast::probe_direct_play(file).reason;
  const auto sent = sidecar_requests("/play");
  ASSERT_EQ(sent.size(), 1u);
  // This is the type announced to the receiver in the play call. The playlist itself is served
  // below under another name for the same format.
  EXPECT_EQ(json::parse(sent[0].body)["content_type"], "application/x-mpegURL");

  const auto playlist = receiver_get(path_of(url));
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(*playlist.header("content-type"), "application/vnd.apple.mpegurl");
  // A playlist can grow while the encoder runs, so a cached copy would hide the later segments.
  EXPECT_EQ(*playlist.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_NE(playlist.body.find("segment_0.ts"), std::string::npos) << playlist.body;
  // Cuts after the last slash, so ".../file/playlist.m3u8" becomes ".../file/", the folder against
  // which a player resolves the playlist's segment names.
  const auto base = path_of(url).substr(0, path_of(url).rfind('/') + 1);
  const auto segment = receiver_get(base + "segment_0.ts");
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(*segment.header("content-type"), "video/mp2t");
  // The parent folder, an absolute path whose slashes appear only after decoding, and a name that
  // does not exist. All three get the same answer, and its detail differs from "Media not found",
  // so the media id itself was accepted.
  for (const std::string bad : {"..", "%2Fetc%2Fhostname", "nothing.ts"}) {
    SCOPED_TRACE(bad);
    const auto refused = receiver_get(base + bad);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.json(), json({{"detail", "HLS file not found"}}));
  }
  const auto stream_id = server_->state().cast_session.copy().current_media->transcode_stream_id;
  ASSERT_TRUE(stream_id);
  // A stream of the cast is never stopped as idle while the cast holds it.
  server_->state().transcode->stop_idle_streams();
  EXPECT_EQ(server_->state().transcode->stream_ids().size(), 1u);

  ASSERT_EQ(server_->request("POST", "/api/cast/stop").status, 200);
  // Stopping must clear three things: the running stream, its folder on disk and the media id.
  EXPECT_TRUE(server_->state().transcode->stream_ids().empty());
  EXPECT_EQ(transcode_folders(), 0u);
  EXPECT_EQ(receiver_get(path_of(url)).status, 404);
}

// A file a Chromecast can decode goes out as itself.
TEST_F(CastRoutes, DirectRoadForACompatibleChromecastFile) {
  serve();
  const auto file = h264_video("ok.mp4", 1280, 720, 30);
  // Checks the precondition first, so a clip that the probe turns down is reported with its reason
  // and not as a wrong URL further on.
  ASSERT_TRUE(services::cast::probe_direct_play(file).compatible) << services::cast::probe_direct_play(file).reason;
  const auto answer = play("chromecast-x", file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.json()["media_url"].get<std::string>().ends_with("/file/media.mp4"));
  EXPECT_EQ(json::parse(sidecar_requests("/play")[0].body)["content_type"], "video/mp4");
}

// A replacing play ends the cast before it: its media answers 404 and its
// transcode is gone before the new target is built.
TEST_F(CastRoutes, AReplacingPlayReleasesTheCastBefore) {
  serve();
  const auto first = play("dlna-uuid:abc", video("a.mp4"));
  ASSERT_EQ(first.status, 200);
  const auto first_url = first.json()["media_url"].get<std::string>();
  // The second play is refused: the session is idle as the receiver then is.
  test::set_fixture_answers(server_->data_dir(), "cast",
                            {{.path = "/play", .status = 404, .json = json{{"detail", "Device not found: dlna-y"}}}});
  // The sidecar's refusal arrives after the first cast has been let go. Neither cast survives,
  // which is why the count of media below is 0 and not 1.
  EXPECT_EQ(play("dlna-y", video("b.mp4")).status, 404);
  EXPECT_EQ(receiver_get(path_of(first_url)).status, 404);
  EXPECT_EQ(server_->state().cast_session.copy().status, "idle");
  EXPECT_EQ(server_->state().cast_media.size(), 0u);
}

// The SVP road: the receiver gets the stream through /api/cast-media/,
// relayed to the svp sidecar with its secret.
TEST_F(CastRoutes, SvpRoadRelaysTheStream) {
  serve(CastSetup{.with_svp = true});
  const auto answer = play("chromecast-x", video("a.mp4"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto url = answer.json()["media_url"].get<std::string>();
  EXPECT_TRUE(url.ends_with("/file/index.m3u8")) << url;
  EXPECT_EQ(answer.json()["duration"], 12.0);
  // This id is how the server finds the stream again. It appears in the relayed path and is what
  // the cast has to stop at its end.
  EXPECT_EQ(server_->state().cast_session.copy().current_media->svp_stream_id, "fixture-stream");
  const auto svp_play = sidecar_requests("/svp/play", "svp");
  ASSERT_EQ(svp_play.size(), 1u);
  EXPECT_EQ(json::parse(svp_play[0].body)["target_resolution"], "720p");

  const auto playlist = receiver_get(path_of(url));
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_NE(playlist.body.find("segment_0.ts"), std::string::npos);
  const auto base = path_of(url).substr(0, path_of(url).rfind('/') + 1);
  const auto segment = receiver_get(base + "segment_0.ts");
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(segment.body.size(), 2048u);
  // A name that decodes to one with slashes is refused instead of being passed on to the sidecar.
  EXPECT_EQ(receiver_get(base + "%2Fetc%2Fhostname").status, 404);
  // The relay swaps the media id for the stream id: /api/cast-media/ID/file/segment_0.ts is
  // fetched as /svp/stream/fixture-stream/segment_0.ts.
  const auto relayed = sidecar_requests("/svp/stream/fixture-stream/segment_0.ts", "svp");
  ASSERT_EQ(relayed.size(), 1u);
  // The receiver sent no token. The relay adds the one belonging to the svp sidecar, which is why
  // it is compared with secret("svp") and not the cast add-on's.
  EXPECT_EQ(relayed[0].header("x-quillmarsh-sidecar-token"), secret("svp"));

  ASSERT_EQ(server_->request("POST", "/api/cast/stop").status, 200);
  // The stop reaches the svp sidecar too, so its stream does not run on after the cast.
  EXPECT_EQ(sidecar_requests("/svp/stop", "svp").size(), 1u);
  EXPECT_EQ(receiver_get(path_of(url)).status, 404);
}

// A transcode counts towards the cap; an svp add-on that refuses, or
// answers a URL that cannot be rewritten, falls back to the transcode road.
TEST_F(CastRoutes, SvpFallbacksAndTheTranscodeCap) {
  serve(CastSetup{.with_svp = true});
  services::transcode::ManagerOptions options;
  options.folder = server_->data_dir() / "cache" / "capped";
  // With a cap of 0 every transcode is refused at once. Reaching the transcode road then shows as
  // one fixed error, without any encoding.
  options.encoding_cap = 0;
  // Replaced before the first play, while the server's own manager has no stream to lose.
  server_->state().transcode = std::make_shared<services::transcode::TranscodeManager>(options);
  const auto file = video("a.mp4");
  const std::string capped =
      "Failed to transcode for Chromecast: Too many transcode streams are running; try again when one has ended";
  struct Case {
    std::string name;
    test::FixtureAnswer svp;
    std::string warning;
    // True where the svp sidecar answered with a stream URL: a stream has been started there and
    // must be stopped before falling back.
    bool stops_svp;
  };
  // The first three answers name no stream, so there is nothing to stop. The last one does, but
  // its URL does not fit the form that can be relayed.
  const std::vector<Case> cases = {
      {"busy",
       {.path = "/svp/play", .status = 500, .json = json{{"detail", "busy"}}},
       "[Cast] SVP stream unavailable for Chromecast cast: busy",
       false},
      {"no detail", {.path = "/svp/play", .status = 500, .json = json{{"x", 1}}}, "Unknown SVP error", false},
      {"not JSON", {.path = "/svp/play", .text = std::string("oops")}, "[Cast] Invalid SVP response", false},
      {"elsewhere",
       {.path = "/svp/play", .json = json{{"stream_url", "http://127.0.0.1:1/hls/abc/index.m3u8"}}},
       "[Cast] Could not rewrite SVP stream URL for Chromecast cast: http://127.0.0.1:1/hls/abc/index.m3u8",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a warning logged by an earlier case cannot satisfy a later
    // one.
    test::LogCapture log;
    test::set_fixture_answers(server_->data_dir(), "svp", {c.svp});
    // The record of requests grows across the loop, so each case is judged by the difference and
    // not by the total.
    const auto stops_before = sidecar_requests("/svp/stop", "svp").size();
    const auto answer = play("chromecast-x", file);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", capped}}));
    EXPECT_TRUE(log.contains(c.warning));
    EXPECT_EQ(sidecar_requests("/svp/stop", "svp").size(), stops_before + (c.stops_svp ? 1 : 0));
    EXPECT_EQ(server_->state().cast_media.size(), 0u);
  }
  EXPECT_TRUE(sidecar_requests("/play").empty());
}

// Receivers reach only registered media without a token; the cast routes
// want one from another device.
TEST_F(CastRoutes, AccessOfTheCastPaths) {
  serve();
  EXPECT_EQ(server_->request("GET", "/api/cast/devices", {}, {}, LAN_PEER).status, 401);
  EXPECT_EQ(server_->request("POST", "/api/cast/stop", {}, {}, LAN_PEER).status, 401);
  // A well-formed id that was never registered. The 404 in place of a 401 shows that the request
  // got past access control and failed at the lookup.
  const auto unknown = server_->request("GET", "/api/cast-media/0a1b2c3d-0000-4000-8000-000000000000/file/media.mp4",
                                        {}, {}, LAN_PEER);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), json({{"detail", "Media not found"}}));
}

// Whether a connection to the loopback `port` is refused at once.
bool port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Having no socket proves nothing about the port, so this counts as not refused and the caller's
  // polling goes on.
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno means something only after a failed call, hence the order of the two tests, and it is
  // read before close can change it. Any other error, such as a timeout, does not count as a
  // refusal.
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The add-on still counts as running while its sidecar no longer listens:
// the device list is the route's 503, with the client's own words after it.
TEST_F(CastRoutes, DevicesWhileTheSidecarsPortIsClosed) {
  serve(CastSetup{.cast = json{{"cast", true}, {"close_listener_on_sigusr1", true}}});
  // Asks the sidecar directly on its own port, not through the server, to learn its process id.
  // Reading ends at the closing brace of the JSON.
  const auto health = test::http_stream(cast_port_.load(), "/health", WAIT, "}");
  ASSERT_EQ(health.status, 200) << health.body;
  const auto pid = json::parse(health.body)["pid"].get<int>();
  // The signal makes the fixture close its listener while the process lives on. Killing it would
  // test a stopped add-on instead.
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // The signal is handled at some later moment, so the port is polled until it refuses.
  ASSERT_TRUE(test::eventually([&] { return port_refuses(cast_port_.load()); }, WAIT));
  // An empty token would mean that the manager has noticed, and the route would then give its
  // answer for a stopped add-on and not the connection error tested here.
  ASSERT_TRUE(secret().size() > 0) << "the add-on should still be reported running";

  const auto devices = server_->request("GET", "/api/cast/devices");
  EXPECT_EQ(devices.status, 503) << devices.body;
  const auto detail = devices.json()["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("Failed to reach cast addon: ")) << detail;
  // Something must follow the prefix, but its wording belongs to the HTTP client and is not fixed.
  EXPECT_GT(detail.size(), std::string_view("Failed to reach cast addon: ").size()) << detail;
}

// A sidecar that never answers a control call holds it no longer than the
// call's whole-request limit.
TEST_F(CastRoutes, AHungControlCallEndsAtItsLimit) {
  serve();
  ASSERT_EQ(play("dlna-uuid:abc", video("a.mp4")).status, 200);
  // The delay of 60 seconds lies well beyond the 25 allowed below, so an answer within the bounds
  // cannot have come from the sidecar.
  test::set_fixture_answers(server_->data_dir(), "cast",
                            {{.path = "/control", .json = json{{"status", "ok"}}, .delay = 60s}});
  // The steady clock is not moved by changes to the system time, which could otherwise falsify the
  // measured span.
  const auto began = std::chrono::steady_clock::now();
  const auto answer = post("/api/cast/control", {{"action", "pause"}});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with("Failed to reach cast addon: ")) << answer.body;
  // The lower bound shows that the call was really waited for and not refused at once. The upper
  // one leaves room for a slow machine.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
  // A pause that was never confirmed is not mirrored in the session.
  EXPECT_EQ(server_->state().cast_session.copy().status, "casting");
}

// A token holder on the local network learns nothing of a folder hidden
// from it: a missing file there reads as outside every watched directory.
TEST_F(CastRoutes, AMissingPathInAFolderHiddenFromTheLocalNetwork) {
  serve();
  const auto hidden = media_.path() / "hidden";
  fs::create_directories(hidden);
  test::add_watch_directory(*server_->state().libraries.primary(), hidden, "lan_visible = 0");
  // Gives the token's user a row in the library's database. OR IGNORE lets the insert pass if the
  // id or name is already taken.
  server_->state().libraries.primary()->pool().get()->exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (60, 'user60', 'x', 'public', 1)");
  // The id, name and access level repeat the row inserted above, and the expiry lies an hour
  // ahead, so the token is current for the whole test.
  const server::middleware::access_control::Claims claims{60, "user60", "public", true, std::time(nullptr) + 3600,
                                                          std::nullopt, std::nullopt, std::nullopt};
  // encode_claims is found through the namespace of its Claims argument, so it needs no
  // qualification. Using the server's own jwt_secret is what makes the token acceptable to it.
  const auto bearer = "Bearer " + encode_claims(claims, server_->state().jwt_secret);

  struct Case {
    fs::path path;
    int status;
    std::string detail;
  };
  // Both files are missing and both folders are watched. The folder's visibility is the only
  // difference, so it alone turns the 404 into a 403.
  const std::vector<Case> cases = {
      {hidden / "missing.mp4", 403, "Path is not within a watched directory"},
      {watched_ / "missing.mp4", 404, "File not found on disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Written out in full because play() can send neither a token nor a LAN peer, and this case
    // needs both.
    const auto answer = server_->request(
        "POST", "/api/cast/play", {{"Content-Type", JSON_TYPE}, {"Authorization", bearer}},
        json{{"device_id", "dlna-uuid:abc"}, {"file_path", c.path.string()}, {"image_id", 7}}.dump(), LAN_PEER);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", c.detail}}));
  }
  EXPECT_TRUE(sidecar_requests("/play").empty());
}

}  // namespace
}  // namespace quillmarsh
