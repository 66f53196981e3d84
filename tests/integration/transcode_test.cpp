// HLS transcoding through the real server, ffprobe and ffmpeg, with
// fixtures that ffmpeg makes at test time. A fake ffmpeg in the tool
// directory (it hands every run to the real one unless told otherwise)
// plays a failing NVENC, a failing encoder and an ffmpeg that holds its
// start until the test lets it go.
#include "app/state.h"
#include "config/shell_origins.h"
#include "routes/settings/transcode.h"
#include "server/middleware/access_control.h"
#include "services/transcode/manager.h"
#include "services/video_preview.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/processes.h"
#include "support/test_server.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <future>
#include <memory>

using namespace quillmarsh;
using nlohmann::json;
using services::transcode::HardwareCaps;
using services::transcode::ManagerOptions;
using services::transcode::TranscodeManager;

namespace fs = std::filesystem;

namespace {

// Requests that pass this as their peer, together with the token from lan_token(), play the second
// client in these tests. Requests without a peer are the first client.
const std::string LAN_PEER = "192.168.1.20";
const std::string STREAM_PREFIX = "/api/settings/transcode/stream/";

// Made once: ffmpeg takes a moment for each.
struct Fixtures {
  // Declared ahead of the two paths below because members are initialised in declaration order and
  // both paths are built from it.
  test::TempDir dir;
  fs::path watched = dir / "watched";
  fs::path hidden = dir / "hidden";

  Fixtures() {
    fs::create_directories(watched);
    fs::create_directories(hidden);
    // Makes a six-second 320x240 test picture with a 440 Hz tone. The frame rate is the part that
    // varies; size and length are the numbers that the play answer is later compared with.
    const auto clip = [&](const std::string& rate, const std::string& name) {
      test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:duration=6:rate=" + rate, "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", "-shortest", (watched / name).string()});
    };
    clip("30", "clip.mkv");
    clip("60", "clip60.mkv");
    // Long enough that its encode still runs while a test looks at it.
    test::run_ffmpeg({"-stream_loop", "100", "-i", (watched / "clip.mkv").string(), "-c", "copy",
                      (watched / "long.mkv").string()});
    // The same good video as clip.mkv, so when a play of it is refused the cause is the folder it
    // lies in and not its content.
    fs::copy_file(watched / "clip.mkv", hidden / "private.mkv");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // test can read the file.
    std::ofstream(watched / "x.mp4") << "not a video at all\n";
    // An MP4 cut short before its index (which ffmpeg writes at the end).
    test::run_ffmpeg({"-i", (watched / "clip.mkv").string(), "-c", "copy", (dir / "whole.mp4").string()});
    fs::copy_file(dir / "whole.mp4", watched / "cut.mp4");
    // whole.mp4 stays outside the watched folder, and its copy is cut to the first 2000 bytes,
    // which leaves the start of an MP4 without the index that a reader needs.
    fs::resize_file(watched / "cut.mp4", 2000);
  }
};

// Null until a test first asks for the fixtures, and null again after the tear-down, so
// shared_fixtures() can tell whether it has to build them.
Fixtures* fixtures = nullptr;

// Ends the life of the shared fixtures after the last test. GoogleTest takes ownership of the
// registered object, so nothing here deletes it. Setting the pointer back to null makes a second
// tear-down harmless and lets a repeated run build the fixtures anew.
class FixturesEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete fixtures;
    fixtures = nullptr;
  }
};

// Builds the fixtures on first use, so a run filtered down to tests that need no video does not
// pay for them. The environment is registered while a test is already being set up, too late for a
// SetUp() of its own, so it has just a TearDown().
const Fixtures& shared_fixtures() {
  if (!fixtures) {
    // The pointer is assigned after the constructor has finished. If the constructor throws, it
    // stays null, no environment is registered, and the next test tries again.
    fixtures = new Fixtures;
    ::testing::AddGlobalTestEnvironment(new FixturesEnvironment);
  }
  return *fixtures;
}

// Names of the stream folders on disk; other entries, such as notes.txt in the startup test, are
// passed over. A folder that does not exist sets the error code and gives an empty list. Directory
// order is unspecified, so callers compare whole lists of at most one name and otherwise look at
// the size.
std::vector<std::string> stream_folders(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator entry(app::transcode_folder(data_dir), ec), end; !ec && entry != end; entry.increment(ec))
    if (entry->path().filename().string().starts_with("transcode_")) names.push_back(entry->path().filename().string());
  return names;
}

// Asks ffprobe for the first video stream alone. A file without one makes at(0) throw, which fails
// the calling test instead of handing it an empty object to compare.
json ffprobe_video(const fs::path& file) {
  auto result = util::process::run(
      {.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=width,height,r_frame_rate,avg_frame_rate", "-of", "json", file.string()}});
  if (!result.success()) throw std::runtime_error("ffprobe failed: " + result.err);
  return json::parse(result.out).at("streams").at(0);
}

// Folds an answer into one line for comparing, such as "404 Stream not found" from a JSON body
// with a detail. A body that is not JSON makes the parse throw, and the raw text is used instead,
// as in "415 Not a video". An object without a detail gives the status and a space.
std::string detail(const test::HttpResponse& answer) {
  try {
    return std::to_string(answer.status) + " " + answer.json().value("detail", "");
  } catch (const std::exception&) {
    return std::to_string(answer.status) + " " + answer.body;
  }
}

// Gives each test its own server with two registered folders, one of them hidden from the local
// network, while the video files are shared. Tests must therefore not change the files under the
// fixture folders.
class Transcode : public ::testing::Test {
 protected:
  Transcode() : files(shared_fixtures()) {
    add_directory(1, files.watched, "");
    add_directory(2, files.hidden, "lan_visible = 0");
  }
  // A destructor body runs before the members are destroyed, so the streams end while the server
  // and its data folder still exist. It goes through the state, so it also reaches a manager that
  // use_manager() put there.
  ~Transcode() override { server.state().transcode->stop_all_streams(); }

  // Registers a folder straight in the database. The settings text is pasted into the UPDATE as
  // its SET list, for example "lan_visible = 0", so it must be valid SQL written in the test
  // itself. Empty text leaves the row with the table's defaults.
  void add_directory(std::int64_t id, const fs::path& folder, const std::string& settings) {
    auto& library = *server.state().libraries.primary();
    auto connection = library.pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'Media')");
    insert.bind(1, id);
    insert.bind(2, folder.string());
    insert.exec();
    if (!settings.empty()) connection->exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
  }

  // A local-network caller's bearer token.
  test::Headers lan_token() {
    auto& library = *server.state().libraries.primary();
    // OR IGNORE keeps a second call in one test from failing on the row that is already there.
    library.pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    // The claims repeat the id, name, access level and write permission of the row above, so
    // change both together. The token runs out an hour from now, far longer than a test takes.
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server.state().jwt_secret)}};
  }

  // Puts a manager with other limits in place of the program's one.
  void use_manager(const std::function<void(ManagerOptions&)>& adjust) {
    // The options start from their defaults, so the folder has to be set to the one that the tests
    // look into with stream_folders(). The adjustment comes after it and can override anything.
    ManagerOptions options;
    options.folder = app::transcode_folder(server.data_dir());
    adjust(options);
    // Streams must end before the swap: once the state holds the new manager, neither the stop
    // routes nor the fixture's destructor would find those of the old one.
    server.state().transcode->stop_all_streams();
    server.state().transcode = std::make_shared<TranscodeManager>(std::move(options));
  }

  test::HttpResponse play(const json& body, test::Headers headers = {},
                          std::optional<std::string> peer = std::nullopt) {
    // The headers are taken by value, so adding the content type here does not change the caller's
    // token headers, which several tests use again.
    headers["Content-Type"] = "application/json";
    return server.request("POST", "/api/settings/transcode/play", headers, body.dump(), peer);
  }

  test::HttpResponse get(const std::string& target, test::Headers headers = {},
                         std::optional<std::string> peer = std::nullopt) {
    return server.request("GET", target, headers, {}, peer);
  }

  std::string path(const std::string& name) const { return (files.watched / name).string(); }

  // The started stream's id; fails the test when the play did not answer 200.
  std::string started(const test::HttpResponse& answer) {
    // A function that returns a value cannot use ASSERT, so the failure is recorded and the test
    // goes on. The id "none" belongs to no stream and is still long enough to be cut with
    // substr().
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return "none";
    return answer.json().at("stream_id").get<std::string>();
  }

  // Declared before the server, so the videos exist by the time the server is built, and the
  // constructor body can register their folders in its database.
  const Fixtures& files;
  test::TestServer server;
};

}  // namespace

TEST_F(Transcode, PlaysAnMkvAsA720pStream) {
  auto answer = play({{"file_path", path("clip.mkv")}, {"quality_preset", "720p"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json body = answer.json();
  const std::string id = body.value("stream_id", "");
  // The text form of a UUID: 32 hex digits and four hyphens.
  ASSERT_EQ(id.size(), 36u) << answer.body;
  ASSERT_TRUE(body["duration"].is_number()) << answer.body;
  EXPECT_NEAR(body["duration"].get<double>(), 6.0, 0.1);
  // The length is a measured number with a tolerance, so it is checked on its own and taken out.
  // What remains can be compared as a whole, which also catches a field too many.
  body.erase("duration");
  EXPECT_EQ(body, (json{{"success", true},
                        {"message", "Transcoding started"},
                        {"stream_id", id},
                        {"stream_url", STREAM_PREFIX + id + "/playlist.m3u8"},
                        {"source_resolution", {{"height", 240}, {"width", 320}}},
                        {"start_position", 0}}));

  // The desktop window's page fetches the stream from its own origin.
  const std::string origin(config::SHELL_SCHEME_ORIGIN);
  auto playlist = get(STREAM_PREFIX + id + "/playlist.m3u8", {{"Origin", origin}});
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(*playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(*playlist.header("cache-control"), "no-cache, no-store, must-revalidate");
  // header() gives a pointer, and a missing header is null here. The check has to stop the test
  // before the next line dereferences it.
  ASSERT_NE(playlist.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*playlist.header("access-control-allow-origin"), origin);
  EXPECT_NE(playlist.body.find("segment_0.ts"), std::string::npos) << playlist.body;

  // Ranges are not served: the whole segment comes with 200.
  const auto folder = app::transcode_folder(server.data_dir()) / ("transcode_" + id.substr(0, 8)) / "hls";
  auto segment = get(STREAM_PREFIX + id + "/segment_0.ts", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(segment.status, 200) << segment.body;
  EXPECT_EQ(*segment.header("content-type"), "video/mp2t");
  EXPECT_EQ(segment.body.size(), fs::file_size(folder / "segment_0.ts"));
  test::TempDir out;
  test::write_file(out / "segment_0.ts", segment.body);
  const auto video = ffprobe_video(out / "segment_0.ts");
  // The preset fixes the width at 1280 and the height follows the source's shape: 320x240 is 4:3,
  // so 1280 * 240 / 320 = 960. The small source is scaled up, and the height is not 720.
  EXPECT_EQ(video["width"], 1280) << video;
  EXPECT_EQ(video["height"], 960) << video;
}

TEST_F(Transcode, ConstantFrameRateKeepsTheSourceRate) {
  // This source has 60 frames a second and no preset is named, so an encode that forced a fixed 30
  // would show up as 30/1 below.
  const auto id = started(play({{"file_path", path("clip60.mkv")}}));
  auto segment = get(STREAM_PREFIX + id + "/segment_0.ts");
  ASSERT_EQ(segment.status, 200) << detail(segment);
  test::TempDir out;
  test::write_file(out / "segment_0.ts", segment.body);
  const auto video = ffprobe_video(out / "segment_0.ts");
  EXPECT_EQ(video["r_frame_rate"], "60/1") << video;
}

TEST_F(Transcode, StopsEndTheCallersStreamsAndLeaveNothing) {
  const struct {
    std::string route;
    std::string message;
  } stops[] = {{"/api/settings/transcode/stop", "All transcode streams stopped"},
               {"/api/settings/optical-flow/stop", "All interpolated streams stopped"}};
  for (const auto& stop : stops) {
    // The long video matters here: its encode is still running when the stop arrives, so the check
    // for leftover processes has a live ffmpeg to find if the stop did not end it.
    const auto id = started(play({{"file_path", path("long.mkv")}}));
    // The folder is named after the first eight characters of the id: a stream 1234abcd-... lives
    // in transcode_1234abcd, with its playlist and segments under hls.
    const auto root = app::transcode_folder(server.data_dir()) / ("transcode_" + id.substr(0, 8));
    ASSERT_TRUE(fs::is_directory(root / "hls"));

    auto answer = server.request("POST", stop.route);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), (json{{"success", true}, {"message", stop.message}})) << stop.route;
    auto gone = get(STREAM_PREFIX + id + "/playlist.m3u8");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"detail":"Stream not found"})");
    EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{}) << stop.route;
    // The stop reaped ffmpeg: nothing runs with the folder in its command line.
    EXPECT_TRUE(test::processes_mentioning(root.string()).empty()) << stop.route;
  }
  // With nothing running the answer is the same.
  EXPECT_EQ(server.request("POST", "/api/settings/transcode/stop").status, 200);
}

// Two clients hold one stream apiece: the caller without a token and the network caller. Each play
// or stop must touch the stream of the client that sent it and leave the other running.
TEST_F(Transcode, ClientsKeepTheirOwnStreams) {
  const auto token = lan_token();
  const auto mine = started(play({{"file_path", path("long.mkv")}}));
  const auto theirs = started(play({{"file_path", path("clip.mkv")}}, token, LAN_PEER));
  auto ids = server.state().transcode->stream_ids();
  // Both lists are sorted because the ids are random, and the order in which the manager returns
  // them is not part of the check.
  std::sort(ids.begin(), ids.end());
  auto expected = std::vector<std::string>{mine, theirs};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(get(STREAM_PREFIX + mine + "/playlist.m3u8").status, 200);
  EXPECT_EQ(get(STREAM_PREFIX + theirs + "/playlist.m3u8", token, LAN_PEER).status, 200);

  // A stop ends only the caller's own stream.
  EXPECT_EQ(server.request("POST", "/api/settings/transcode/stop", token, {}, LAN_PEER).status, 200);
  EXPECT_EQ(server.state().transcode->stream_ids(), std::vector<std::string>{mine});
  EXPECT_EQ(get(STREAM_PREFIX + mine + "/playlist.m3u8").status, 200);

  // A new start of the same client replaces its stream.
  const auto replacement = started(play({{"file_path", path("clip.mkv")}}));
  EXPECT_EQ(server.state().transcode->stream_ids(), std::vector<std::string>{replacement});
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{"transcode_" + replacement.substr(0, 8)});
}

// Walks through the refusals of a play: first the request's form, then the folder, then the file,
// then its content. For the outside and hidden folders an existing and a missing file get the same
// answer, so a caller cannot learn from it which files are there.
TEST_F(Transcode, PlayRefusesBadInput) {
  const auto token = lan_token();
  const std::string outside = "403 Path is not within a watched directory";
  const std::string hidden = (files.hidden / "private.mkv").string();
  const struct {
    std::string name;
    std::string body;
    std::string content_type;
    std::optional<std::string> peer;
    std::string expected;  // status, then the detail or the start of the plain-text refusal
  } cases[] = {
      {"no JSON content type", json{{"file_path", path("clip.mkv")}}.dump(), "", {}, "415 Expected request"},
      {"malformed", "{\"file_path\":", "application/json", {}, "400 Failed to parse the request body as JSON"},
      {"null start", json{{"file_path", path("clip.mkv")}, {"start_position", nullptr}}.dump(), "application/json", {},
       "422 Failed to deserialize the JSON body"},
      {"text start", json{{"file_path", path("clip.mkv")}, {"start_position", "10"}}.dump(), "application/json", {},
       "422 Failed to deserialize the JSON body"},
      {"no path", json{{"start_position", 1}}.dump(), "application/json", {},
       "422 Failed to deserialize the JSON body"},
      {"outside, existing", json{{"file_path", "/etc/hostname"}}.dump(), "application/json", {}, outside},
      {"outside, missing", json{{"file_path", (files.dir / "absent.mkv").string()}}.dump(), "application/json", {},
       outside},
      {"hidden, existing", json{{"file_path", hidden}}.dump(), "application/json", LAN_PEER, outside},
      {"hidden, missing", json{{"file_path", hidden + ".absent"}}.dump(), "application/json", LAN_PEER, outside},
      {"missing in a visible folder", json{{"file_path", path("absent.mkv")}}.dump(), "application/json", {},
       "404 Video file not found"},
      {"missing, seen from the network", json{{"file_path", path("absent.mkv")}}.dump(), "application/json", LAN_PEER,
       "404 Video file not found"},
  };
  for (const auto& c : cases) {
    // The cases with a peer speak as the network client and need its token; the others send none,
    // like the local caller elsewhere.
    test::Headers headers = c.peer ? token : test::Headers{};
    headers["Content-Type"] = c.content_type;
    auto answer = server.request("POST", "/api/settings/transcode/play", headers, c.body, c.peer);
    // Compared by its start because the plain-text refusals go on with the parser's own words,
    // which differ from case to case.
    EXPECT_TRUE(detail(answer).starts_with(c.expected)) << c.name << ": " << detail(answer);
  }

  // Text named as a video, and a video cut short before its index: ffprobe
  // opens neither with a container, so ffmpeg never runs on them.
  for (const char* name : {"x.mp4", "cut.mp4"}) {
    auto refused = play({{"file_path", path(name)}});
    EXPECT_EQ(refused.status, 415) << name;
    EXPECT_EQ(refused.body, "Not a video") << name;
  }
  // Covers all the refusals above at once: none may leave a folder on disk or an entry in the
  // manager.
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{});
  EXPECT_TRUE(server.state().transcode->stream_ids().empty());
}

TEST_F(Transcode, StreamFilesComeOnlyFromTheStreamFolder) {
  const auto id = started(play({{"file_path", path("clip.mkv")}}));
  const auto hls = app::transcode_folder(server.data_dir()) / ("transcode_" + id.substr(0, 8)) / "hls";
  // Two traps inside the real stream folder: a link that leads out of it, and a directory, both
  // with the ending of a genuine segment. A check of the name alone would let them through.
  fs::create_symlink(server.data_dir() / "settings.json", hls / "link.ts");
  fs::create_directory(hls / "folder.ts");
  const std::string names[] = {"..",          ".",         "..%2Fsettings.json", "%2Fetc%2Fhostname",
                               "link.ts",     "folder.ts", "absent.ts",          "..%2F..%2Fhls%2Fsegment_0.ts"};
  // The encoded slashes (%2F) carry a path inside what looks like a single file name. The wording
  // is the same for all eight names, so a refused path reads just like an absent file.
  for (const auto& name : names) {
    auto answer = get(STREAM_PREFIX + id + "/" + name);
    EXPECT_EQ(answer.status, 404) << name << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"detail":"HLS file not found"})") << name;
  }
  auto unknown = get(STREAM_PREFIX + "00000000-0000-4000-8000-000000000000/playlist.m3u8");
  EXPECT_EQ(detail(unknown), "404 Stream not found");
  // The id is compared exactly.
  std::string upper = id;
  // toupper() is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id whose hex digits happen to hold no letters is unchanged by upper-casing and would
  // rightly be found, so the check is skipped for it.
  if (upper != id) {
    EXPECT_EQ(detail(get(STREAM_PREFIX + upper + "/playlist.m3u8")), "404 Stream not found");
  }
}

TEST_F(Transcode, TheCapRefusesOtherClientsEncodes) {
  use_manager([](ManagerOptions& options) { options.encoding_cap = 1; });
  const auto token = lan_token();
  // Takes the one place under the cap. The long video keeps it taken while the other client tries.
  const auto mine = started(play({{"file_path", path("long.mkv")}}));
  ASSERT_EQ(stream_folders(server.data_dir()).size(), 1u);

  auto refused = play({{"file_path", path("clip.mkv")}}, token, LAN_PEER);
  EXPECT_EQ(detail(refused), "503 Too many transcode streams are running; try again when one has ended");
  EXPECT_EQ(server.state().transcode->stream_ids(), std::vector<std::string>{mine});
  EXPECT_EQ(stream_folders(server.data_dir()).size(), 1u);

  // A stream copy does not encode, and the client with the encode may replace it.
  const auto copy =
      started(play({{"file_path", path("clip.mkv")}, {"quality_preset", "apple_remux"}}, token, LAN_PEER));
  EXPECT_EQ(get(STREAM_PREFIX + copy + "/playlist.m3u8", token, LAN_PEER).status, 200);
  // The cap is still one and this client's own encode fills it, yet the start succeeds, because
  // the new stream takes the place of the old. Together with the other client's copy that makes
  // two streams.
  const auto again = started(play({{"file_path", path("long.mkv")}}));
  EXPECT_EQ(server.state().transcode->stream_ids().size(), 2u);

  // Once the other client's encode is gone, the network client may encode.
  EXPECT_EQ(server.request("POST", "/api/settings/transcode/stop").status, 200);
  // The result is not needed: started() itself fails the test when the answer is not 200.
  started(play({{"file_path", path("clip.mkv")}}, token, LAN_PEER));
  (void)again;
}

TEST_F(Transcode, AnIdleStreamIsStopped) {
  // After the play nothing asks for the stream, so it goes idle. The polling below looks at the
  // manager, the disk and the process list, and leaves the stream's URL alone until the stream is
  // gone.
  use_manager([](ManagerOptions& options) { options.idle_limit = std::chrono::milliseconds(300); });
  const auto id = started(play({{"file_path", path("long.mkv")}}));
  const auto root = app::transcode_folder(server.data_dir()) / ("transcode_" + id.substr(0, 8));
  // The sweep takes the stream out of the map, then kills, reaps and removes.
  ASSERT_TRUE(test::eventually([&] {
    return server.state().transcode->stream_ids().empty() && !fs::exists(root) &&
           test::processes_mentioning(root.string()).empty();
  }));
  EXPECT_EQ(detail(get(STREAM_PREFIX + id + "/playlist.m3u8")), "404 Stream not found");
}

TEST(TranscodeStreamFiles, ContentTypeComesFromTheEndOfTheName) {
  // The match is on the last ending, dot included, and on its exact case: .TS, a trailing .tmp and
  // a bare "ts" all fall back to the generic type.
  const std::pair<std::string, std::string> cases[] = {
      {"playlist.m3u8", "application/vnd.apple.mpegurl"},
      {"init.mp4", "video/mp4"},
      {"segment_3.m4s", "video/iso.segment"},
      {"segment_12.ts", "video/mp2t"},
      {"segment_0.TS", "application/octet-stream"},
      {"playlist.m3u8.tmp", "application/octet-stream"},
      {"ts", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(routes::settings::hls_content_type(name), type) << name;
}

TEST(TranscodeStartup, RemovesStreamFoldersOfAKilledProcess) {
  // Prepares the data folder as a killed process would leave it, next to a file that is no stream
  // folder and with permissions open to everybody. Starting the server has to remove the first,
  // keep the second and tighten the third.
  test::TestServer server({.prepare = [](const fs::path& data_dir) {
    const auto folder = app::transcode_folder(data_dir);
    fs::create_directories(folder / "transcode_1234abcd" / "hls");
    test::write_file(folder / "transcode_1234abcd" / "hls" / "segment_0.ts", "stale");
    test::write_file(folder / "notes.txt", "kept");
    fs::permissions(folder, fs::perms::all);
  }});
  const auto folder = app::transcode_folder(server.data_dir());
  EXPECT_FALSE(fs::exists(folder / "transcode_1234abcd"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits from the mode, leaving the permissions: 0777 as prepared,
  // 0700 after the start.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// --- With the fake ffmpeg ------------------------------------------------------

namespace {

// The fake hands each run to the real ffmpeg, except stream runs (those
// that write a playlist) as its `mode` file says: "fail" fails them,
// "nvenc" fails those that use h264_nvenc, "hold" waits for a `release`
// file, "partial" writes a playlist and a first segment of 1000 bytes, one
// too few to play (then leaves a `partial.<pid>` file), and waits for the
// release before the real ffmpeg takes over, "half" writes the same and
// fails, "killed" dies by SIGKILL. Each stream run leaves a
// `started.<pid>` file. In mode "loudhold" the loudness pass leaves a
// `loudness.<pid>` file and waits for the release instead.
class FakeTools {
 public:
  FakeTools() {
    // Looked up on the PATH and written into the script as a full path, so the script cannot end
    // up calling itself.
    const auto real = util::process::find_in_path("ffmpeg");
    if (!real) throw std::runtime_error("ffmpeg is not installed");
    const auto script = dir / "ffmpeg";
    // fmt fills the one pair of braces near the end with the real path; any other brace added to
    // the script must be doubled. The closing exec replaces the shell, so the process id in a
    // marker's name stays that of the running ffmpeg. The mode file is read anew on each run, and
    // a mode that no case names goes straight to the real ffmpeg.
    test::write_file(script, fmt::format(R"(#!/bin/sh
dir=$(dirname "$0")
case " $* " in
  *volumedetect*)
    case $(cat "$dir/mode" 2>/dev/null) in
      loudhold)
        touch "$dir/loudness.$$"
        while [ ! -e "$dir/release" ]; do sleep 0.02; done ;;
    esac ;;
  *playlist.m3u8*)
    touch "$dir/started.$$"
    mode=$(cat "$dir/mode" 2>/dev/null)
    case "$mode" in
      fail) echo "fake encoder failure" >&2; exit 1 ;;
      nvenc) case " $* " in *h264_nvenc*) echo "No NVENC capable devices found" >&2; exit 1 ;; esac ;;
      hold) while [ ! -e "$dir/release" ]; do sleep 0.02; done ;;
      partial)
        for last; do :; done
        printf '#EXTM3U\n#EXT-X-VERSION:3\n' > "$last"
        head -c 1000 /dev/zero > "$(dirname "$last")/segment_0.ts"
        touch "$dir/partial.$$"
        while [ ! -e "$dir/release" ]; do sleep 0.02; done ;;
      half)
        for last; do :; done
        printf '#EXTM3U\n#EXT-X-VERSION:3\n' > "$last"
        head -c 1000 /dev/zero > "$(dirname "$last")/segment_0.ts"
        echo "fake encoder died after its playlist" >&2; exit 1 ;;
      killed) kill -9 $$ ;;
    esac ;;
esac
exec '{}' "$@"
)",
                                         real->string()));
    fs::permissions(script, fs::perms::owner_all);
    services::video_preview::set_tool_directory(dir.path());
  }

  // False when the process uses some other tool directory. The script would then not be run, and
  // SetUp() skips the test.
  bool in_use() const { return services::video_preview::tool_directory() == dir.path(); }

  // Switches the mode and clears the traces of earlier runs, so the counters start again at zero.
  // Call it before the play it is meant for. It also takes the release file away, so a run that is
  // still waiting at that moment keeps waiting.
  void set_mode(const std::string& mode) {
    test::write_file(dir / "mode", mode);
    std::error_code ec;
    fs::remove(dir / "release", ec);
    for (fs::directory_iterator entry(dir.path(), ec), end; !ec && entry != end; entry.increment(ec))
      for (const char* mark : {"started.", "partial.", "loudness."})
        if (entry->path().filename().string().starts_with(mark)) fs::remove(entry->path(), ec);
  }

  // Held scripts look for this file every 0.02 seconds. It stays until the next set_mode(), so
  // runs that start after it are not held at all.
  void release() { test::write_file(dir / "release", ""); }

  // Each run leaves a marker with its own process id, so this counts the stream starts since the
  // last set_mode(), whether or not they succeeded.
  std::size_t stream_runs() const { return marks("started."); }
  // Stream runs that wrote their partial playlist and segment.
  std::size_t partial_runs() const { return marks("partial."); }
  std::size_t loudness_runs() const { return marks("loudness."); }
  std::vector<pid_t> loudness_pids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator entry(dir.path(), ec), end; !ec && entry != end; entry.increment(ec)) {
      const auto name = entry->path().filename().string();
      // The prefix is nine characters long: "loudness.4711" gives 4711.
      if (name.starts_with("loudness.")) pids.push_back(std::stoi(name.substr(9)));
    }
    return pids;
  }

  std::size_t marks(const std::string& prefix) const {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator entry(dir.path(), ec), end; !ec && entry != end; entry.increment(ec))
      if (entry->path().filename().string().starts_with(prefix)) ++count;
    return count;
  }

  test::TempDir dir;
};

FakeTools& fake_tools() {
  // The tool directory is the process's for good: so is the fake.
  static FakeTools tools;
  return tools;
}

class TranscodeFakeTools : public Transcode {
 protected:
  void SetUp() override {
    if (!fake_tools().in_use()) GTEST_SKIP() << "another test of this process set the tool directory first";
    fake_tools().set_mode("pass");
  }
  // The script stays in place for the whole process, so later tests that know nothing of it run
  // through it too. Leaving a pass-through mode behind keeps them on the real ffmpeg.
  void TearDown() override { fake_tools().set_mode("pass"); }

  // Starts a play and waits until its probe is done and the fake holds its
  // loudness pass; false when that never came.
  [[nodiscard]] bool start_held_in_loudness_pass(const test::LogCapture& logs,
                                                 std::future<test::HttpResponse>& answer) {
    // The mode has to be set before the play starts, because it clears the markers that are
    // counted below and the script reads it at its start.
    fake_tools().set_mode("loudhold");
    answer = std::async(std::launch::async, [this] { return play({{"file_path", path("clip.mkv")}}); });
    // Both signs are needed, as the probe and the loudness pass run side by side and either can be
    // first. The caller must create its log capture before this call, or the line could be missed.
    return test::eventually(
        [&] { return fake_tools().loudness_runs() == 1 && logs.contains("[Transcode] Detected"); },
        std::chrono::seconds(30));
  }
};

}  // namespace

TEST_F(TranscodeFakeTools, AFailedHardwareStartFallsBackToSoftware) {
  // Claims NVENC whatever the machine has, so the first attempt uses h264_nvenc and the fake can
  // fail it. The software attempt does not name that encoder and goes through to the real ffmpeg.
  use_manager([](ManagerOptions& options) { options.caps = [] { return HardwareCaps{.nvenc = true}; }; });
  fake_tools().set_mode("nvenc");
  test::LogCapture logs;
  const auto id = started(play({{"file_path", path("clip.mkv")}}));
  EXPECT_EQ(get(STREAM_PREFIX + id + "/playlist.m3u8").status, 200);
  EXPECT_EQ(fake_tools().stream_runs(), 2u);
  const auto warnings = logs.matching("Hardware startup failed; retrying software encoding");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_EQ(warnings[0].target, "quillmarsh_lib::services::transcode");
  EXPECT_EQ(warnings[0].message, "[Transcode " + id + "] Hardware startup failed; retrying software encoding");
  EXPECT_EQ(logs.matching("Starting FFmpeg").size(), 2u);
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{"transcode_" + id.substr(0, 8)});
}

TEST_F(TranscodeFakeTools, BothFailedStartsAreReported) {
  use_manager([](ManagerOptions& options) { options.caps = [] { return HardwareCaps{.nvenc = true}; }; });
  fake_tools().set_mode("fail");
  test::LogCapture logs;
  auto answer = play({{"file_path", path("clip.mkv")}});
  EXPECT_EQ(answer.status, 500);
  // The caller gets the reason alone; ffmpeg's words (paths, the build) go to the log, one line per attempt.
  const std::string attempt = "FFmpeg exited before HLS became ready (exit status: 1)";
  EXPECT_EQ(answer.json().value("detail", ""), "Failed to start transcode: " + attempt);
  // NVENC is claimed again, but this mode fails both attempts: one log line for the hardware start
  // and one for the software start.
  const auto told = logs.matching(attempt + ": fake encoder failure");
  EXPECT_EQ(told.size(), 2u);
  for (const auto& line : told) EXPECT_EQ(line.level, spdlog::level::warn);
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{});
  EXPECT_TRUE(server.state().transcode->stream_ids().empty());
}

TEST_F(TranscodeFakeTools, ANewerPlayOfTheSameClientSupersedesOneInFlight) {
  fake_tools().set_mode("hold");
  auto first = std::async(std::launch::async, [&] { return play({{"file_path", path("clip.mkv")}}); });
  // The second play must arrive while the first is waiting for its ffmpeg. The marker proves that
  // the first has got that far.
  ASSERT_TRUE(test::eventually([&] { return fake_tools().stream_runs() == 1; }, std::chrono::seconds(30)));
  auto second = std::async(std::launch::async, [&] { return play({{"file_path", path("clip.mkv")}}); });

  // The first gives up without its ffmpeg ever being let go.
  const auto first_answer = first.get();
  EXPECT_EQ(detail(first_answer), "409 Transcode start was superseded");
  // The markers add up, so two means that the second play's ffmpeg has started as well. The
  // release comes after the first answer was collected, which shows that the first play did not
  // depend on it.
  ASSERT_TRUE(test::eventually([&] { return fake_tools().stream_runs() == 2; }, std::chrono::seconds(30)));
  fake_tools().release();
  const auto id = started(second.get());
  EXPECT_EQ(server.state().transcode->stream_ids(), std::vector<std::string>{id});
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{"transcode_" + id.substr(0, 8)});
}

TEST_F(TranscodeFakeTools, TheExitStepEndsStartsInFlightAndEveryStream) {
  const auto token = lan_token();
  const auto running = started(play({{"file_path", path("long.mkv")}}, token, LAN_PEER));
  // The network client's stream is already running on the real ffmpeg. Changing the mode also
  // resets the counter, so the one run awaited below is the held one.
  fake_tools().set_mode("hold");
  auto held = std::async(std::launch::async, [&] { return play({{"file_path", path("clip.mkv")}}); });
  ASSERT_TRUE(test::eventually([&] { return fake_tools().stream_runs() == 1; }, std::chrono::seconds(30)));

  auto& state = server.state();
  // The shutdown is a coroutine, and the test drives it on its own event loop. run() returns when
  // no work is left, so the checks after it see a finished shutdown.
  boost::asio::io_context runtime;
  boost::asio::co_spawn(runtime, state.shutdown(), boost::asio::detached);
  runtime.run();

  EXPECT_EQ(detail(held.get()), "409 Transcode start was superseded");
  EXPECT_TRUE(state.transcode->stream_ids().empty());
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{});
  EXPECT_EQ(detail(play({{"file_path", path("clip.mkv")}})),
            "500 Failed to start transcode: Application shutdown is in progress");
  (void)running;
}

TEST_F(TranscodeFakeTools, ThePlayAnswersOnceThePlaylistAndAPlayableFirstSegmentExist) {
  fake_tools().set_mode("partial");
  std::atomic<bool> released{false};
  std::atomic<bool> answered_after_release{false};
  auto answer = std::async(std::launch::async, [&] {
    auto answered = play({{"file_path", path("clip.mkv")}});
    // Noted at the moment the play returns: false would mean that it took the partial files for a
    // stream. Two threads use the flags, hence the atomics.
    answered_after_release = released.load();
    return answered;
  });
  ASSERT_TRUE(test::eventually([&] { return fake_tools().partial_runs() == 1; }, std::chrono::seconds(30)));

  // A playlist and a first segment of 1000 bytes are not a stream yet; the
  // real ffmpeg's segment is.
  released = true;
  // The flag goes up before the file appears. The other way round, a quick answer could come in
  // between and look as if it were too early.
  fake_tools().release();
  const auto id = started(answer.get());
  EXPECT_TRUE(answered_after_release);
  const auto hls = app::transcode_folder(server.data_dir()) / ("transcode_" + id.substr(0, 8)) / "hls";
  EXPECT_TRUE(fs::exists(hls / "playlist.m3u8"));
  std::error_code ec;
  EXPECT_GT(fs::file_size(hls / "segment_0.ts", ec), 1000u) << ec.message();
  EXPECT_EQ(server.state().transcode->stream_ids(), std::vector<std::string>{id});
}

TEST_F(TranscodeFakeTools, AnFfmpegThatEndsBeforeItsFirstSegmentFailsTheStart) {
  const std::string prefix = "500 Failed to start transcode: FFmpeg exited before HLS became ready (";
  const struct {
    const char* mode;
    std::string detail;
    std::string logged;  // what ffmpeg said, in the log only
  } cases[] = {
      {"fail", prefix + "exit status: 1)", "fake encoder failure"},
      // Its playlist and a first segment of 1000 bytes are no stream.
      {"half", prefix + "exit status: 1)", "fake encoder died after its playlist"},
      {"killed", prefix + "signal: 9 (SIGKILL))", ""},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.mode);
    // Also resets the run counter, so the count of one below belongs to this case. The log capture
    // is new for each case for the same reason.
    fake_tools().set_mode(one.mode);
    test::LogCapture logs;
    EXPECT_EQ(detail(play({{"file_path", path("clip.mkv")}})), one.detail);
    // A process ended by SIGKILL has no chance to say anything, so that case has no words to look
    // for in the log.
    if (!one.logged.empty()) {
      EXPECT_EQ(logs.matching(one.logged).size(), 1u);
    }
    EXPECT_EQ(fake_tools().stream_runs(), 1u);
    EXPECT_TRUE(server.state().transcode->stream_ids().empty());
    EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{});
  }
}

TEST_F(TranscodeFakeTools, AStopWhileTheStartWaitsEndsIt) {
  fake_tools().set_mode("hold");
  auto answer = std::async(std::launch::async, [&] { return play({{"file_path", path("clip.mkv")}}); });
  ASSERT_TRUE(test::eventually([&] { return fake_tools().stream_runs() == 1; }, std::chrono::seconds(30)));
  const auto stopped =
      server.request("POST", "/api/settings/transcode/stop", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  // Well before the 20 s a start gives ffmpeg: its next readiness check
  // finds the stop.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(detail(answer.get()), "409 Transcode start was superseded");
  EXPECT_TRUE(server.state().transcode->stream_ids().empty());
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{});
}

// The loudness pass runs beside the probe; a stop or the exit step during it
// still ends the start before any ffmpeg stream runs.
TEST_F(TranscodeFakeTools, AStopDuringTheLoudnessPassEndsTheStartBeforeFfmpeg) {
  test::LogCapture logs;
  std::future<test::HttpResponse> answer;
  ASSERT_TRUE(start_held_in_loudness_pass(logs, answer));
  const auto stopped =
      server.request("POST", "/api/settings/transcode/stop", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  // The stop came first, so the pass can now finish. The start then has to notice that it was
  // stopped, and the count of zero shows that it launched no stream.
  fake_tools().release();
  EXPECT_EQ(detail(answer.get()), "409 Transcode start was superseded");
  EXPECT_EQ(fake_tools().stream_runs(), 0u);
  EXPECT_TRUE(server.state().transcode->stream_ids().empty());
  EXPECT_EQ(stream_folders(server.data_dir()), std::vector<std::string>{});
}

TEST_F(TranscodeFakeTools, TheExitStepInterruptsTheLoudnessPass) {
  test::LogCapture logs;
  std::future<test::HttpResponse> answer;
  ASSERT_TRUE(start_held_in_loudness_pass(logs, answer));

  // The probe is done and the pass still held: only the exit step can end the wait.
  auto& state = server.state();
  boost::asio::io_context runtime;
  boost::asio::co_spawn(runtime, state.shutdown(), boost::asio::detached);
  runtime.run();
  const auto detail_text = detail(answer.get());
  // The start ended while its loudness pass still ran (its time limit would
  // have killed and reaped it otherwise).
  const auto passes = fake_tools().loudness_pids();
  for (const auto pid : passes) EXPECT_EQ(::kill(pid, 0), 0) << pid;
  fake_tools().release();
  // Let go and reaped before the next test takes the release file away.
  for (const auto pid : passes)
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30))) << pid;
  // Superseded when the exit step came just before the checkpoint after probing.
  EXPECT_TRUE(detail_text == "500 Failed to start transcode: Application shutdown is in progress" ||
              detail_text == "409 Transcode start was superseded")
      << detail_text;
  EXPECT_EQ(fake_tools().stream_runs(), 0u);
  EXPECT_TRUE(state.transcode->stream_ids().empty());
}
