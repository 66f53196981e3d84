// Video information and media dimensions against the real ffprobe, with
// fixtures that ffmpeg makes at test time.
#include "server/middleware/access_control.h"
#include "services/video_preview.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>

using namespace quillmarsh;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// These tests send HTTP requests to an in-process server and compare its answers about video
// streams and picture sizes with files of known content. The media files are built once for the
// suite and shared, while each test gets its own server, into whose database the two folders are
// registered before the test body runs. Requests without a peer act as the host machine; requests
// with the LAN peer carry a bearer token signed with that server's secret. Tests must leave the
// shared files unchanged, since later tests read them too.
const std::string LAN_PEER = "192.168.1.20";
const std::string OUTSIDE = "403 Path is not within a watched directory";

// Made once: ffmpeg takes a moment for each.
struct Fixtures {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in declaration order.
  test::TempDir dir;
  fs::path watched = dir / "watched";
  fs::path hidden = dir / "hidden";

  Fixtures() {
    fs::create_directories(watched);
    fs::create_directories(hidden);
    // Gives the ffmpeg input arguments for two seconds of 320x240 test picture plus a tone; the
    // caller appends codecs and the output path. The rate is a string so that an exact fraction
    // can be passed.
    const auto pattern = [](const std::string& rate) {
      return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=320x240:duration=2:rate=" + rate,
                                      "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
    };
    auto ntsc = pattern("30000/1001");
    ntsc.insert(ntsc.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                             (watched / "ntsc.mp4").string()});
    test::run_ffmpeg(ntsc);
    auto clip = pattern("30");
    clip.insert(clip.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                             (watched / "clip.mkv").string()});
    test::run_ffmpeg(clip);
    // Same bytes under an upper-case name, to show that the extension's case does not matter. It
    // needs a case-sensitive file system, because copy_file throws when the target already exists.
    fs::copy_file(watched / "clip.mkv", watched / "CLIP.MKV");
    // A real video whose last extension is not a video one, so the dimensions route has to treat
    // it as a picture and fail.
    fs::copy_file(watched / "clip.mkv", watched / "clip.mkv.part");
    fs::copy_file(watched / "clip.mkv", hidden / "private.mkv");
    test::write_audio(watched / "tone.wav", 1);
    test::write_picture(watched / "pic.png", 320, 240, {10, 120, 200}, ".png");
    // A valid picture without an extension. The dimensions test expects an error for it, which
    // pins that good content alone is not enough.
    fs::copy_file(watched / "pic.png", watched / "pic");
    std::ofstream(watched / "x.mp4") << "not a video at all\n";
    // Opening a FIFO with no writer blocks: a probe of it never ends by itself.
    if (::mkfifo((watched / "stuck.mp4").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Has no video extension, so the dimensions route must answer with the picture error instead
    // of waiting on the FIFO.
    if (::mkfifo((watched / "stuck").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
};

class MediaInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures = new Fixtures; }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }

  // Runs for each test, after the suite set-up has filled the shared pointer. Folder 2 is watched
  // as well, but switched off for LAN callers.
  MediaInfo() {
    add_directory(1, fixtures->watched, "");
    add_directory(2, fixtures->hidden, "lan_visible = 0");
  }

  // The settings text is spliced into the UPDATE as raw SQL, so pass only literals. When it is
  // empty the UPDATE is skipped, as a SET with nothing after it would not parse.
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
  test::Headers lan_token(bool can_write) {
    // OR IGNORE lets a test call this again without an error, but a conflicting row stays as first
    // stored, so a different can_write would then change the token and not the table.
    auto& library = *server.state().libraries.primary();
    library.pool().get()->exec(fmt::format(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', {})",
        can_write ? 1 : 0));
    // The id, name and access level repeat the row above, so token and table agree. It expires one
    // hour from now.
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", can_write, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server.state().jwt_secret)}};
  }

  test::HttpResponse video_info(const json& body, test::Headers headers = {},
                                std::optional<std::string> peer = std::nullopt) {
    headers["Content-Type"] = "application/json";
    return server.request("POST", "/api/settings/video-info", headers, body.dump(), peer);
  }

  // The query goes in as written, with its leading question mark and no URL encoding, so paths
  // used here must not need escaping.
  test::HttpResponse dimensions(const std::string& query, test::Headers headers = {},
                                std::optional<std::string> peer = std::nullopt) {
    return server.request("GET", "/api/settings/util/dimensions" + query, headers, {}, peer);
  }

  static std::string path(const std::string& name) { return (fixtures->watched / name).string(); }

  // Joins status and message so one comparison covers both, as in "400 Invalid file path". A body
  // that is not a JSON object throws in the try block and is shown raw instead.
  static std::string detail(const test::HttpResponse& answer) {
    try {
      return std::to_string(answer.status) + " " + answer.json().value("detail", "");
    } catch (const std::exception&) {
      return std::to_string(answer.status) + " " + answer.body;
    }
  }

  static inline Fixtures* fixtures = nullptr;
  test::TestServer server;
};

}  // namespace

TEST_F(MediaInfo, VideoInformationDescribesTheFirstVideoStream) {
  auto answer = video_info({{"file_path", path("ntsc.mp4")}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json info = answer.json();
  ASSERT_TRUE(info["duration"].is_number()) << answer.body;
  EXPECT_NEAR(info["duration"].get<double>(), 2.0, 0.1);
  // The length is only near 2.0, so it is checked with a tolerance and removed; the rest is then
  // compared as a whole, where an extra or missing key fails.
  info.erase("duration");
  // 30000/1001 is 29.97003 when divided out, so equality with 29.97 also pins the rounding.
  EXPECT_EQ(info, (json{{"success", true}, {"codec", "h264"}, {"width", 320}, {"height", 240},
                        {"pix_fmt", "yuv420p"}, {"r_frame_rate", "30000/1001"}, {"avg_frame_rate", "30000/1001"},
                        {"r_fps", 29.97}, {"avg_fps", 29.97}, {"is_vfr", false}}));
  // Parsed objects compare equal whatever their key order, so the order and number format are
  // checked on the raw text.
  EXPECT_TRUE(answer.body.starts_with(R"({"avg_fps":29.97,"avg_frame_rate":"30000/1001","codec":"h264",)"))
      << answer.body;

  // A failed probe is still a 200, with exactly two keys: success and error.
  const auto failed = [&](const std::string& name) {
    auto reply = video_info({{"file_path", path(name)}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = reply.json();
    EXPECT_EQ(body.size(), 2u) << reply.body;
    EXPECT_EQ(body["success"], false) << reply.body;
    return body.value("error", "");
  };
  EXPECT_TRUE(failed("x.mp4").starts_with("ffprobe error: ")) << failed("x.mp4");
  EXPECT_EQ(failed("tone.wav"), "No video stream found");

  // The path is checked before anything touches it, existing or not.
  EXPECT_EQ(detail(video_info({{"file_path", "/etc/hostname"}})), OUTSIDE);
  // Beside the watched folder and missing: the 403 wins over the 400 that a missing file inside
  // gets on the next line.
  EXPECT_EQ(detail(video_info({{"file_path", (fixtures->dir / "absent.mp4").string()}})), OUTSIDE);
  EXPECT_EQ(detail(video_info({{"file_path", path("absent.mp4")}})), "400 Invalid file path");
  // The path climbs out of one watched folder into the other, which the host may read, so it is
  // accepted.
  EXPECT_EQ(video_info({{"file_path", path("../hidden/private.mkv")}}).status, 200);

  // Bodies the reader refuses never reach the check.
  EXPECT_EQ(video_info(json::object()).status, 422);
  EXPECT_EQ(video_info({{"file_path", 5}}).status, 422);
  // Sent directly because the helper always sets the content type, and its absence is what gives
  // 415.
  EXPECT_EQ(server.request("POST", "/api/settings/video-info", {}, json{{"file_path", path("ntsc.mp4")}}.dump()).status,
            415);
}

TEST_F(MediaInfo, LocalNetworkCallersAreCheckedWithTheirOwnScope) {
  const auto reader = lan_token(false);
  const std::string hidden = (fixtures->hidden / "private.mkv").string();
  // Reading a file's facts is open to a read-only credential.
  auto seen = video_info({{"file_path", path("clip.mkv")}}, reader, LAN_PEER);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.json()["codec"], "h264");
  EXPECT_EQ(detail(video_info({{"file_path", hidden}}, reader, LAN_PEER)), OUTSIDE);
  // Same answer as for the existing file above, so the reply does not reveal which hidden files
  // exist.
  EXPECT_EQ(detail(video_info({{"file_path", hidden + ".absent"}}, reader, LAN_PEER)), OUTSIDE);
  EXPECT_EQ(detail(dimensions("?file_path=" + hidden, reader, LAN_PEER)), OUTSIDE);
  EXPECT_EQ(dimensions("?file_path=" + path("pic.png"), reader, LAN_PEER).status, 200);
  EXPECT_EQ(video_info({{"file_path", path("clip.mkv")}}, {}, LAN_PEER).status, 401);

  // The host machine sees the hidden folder.
  EXPECT_EQ(video_info({{"file_path", hidden}}).json()["success"], true);
  EXPECT_EQ(dimensions("?file_path=" + hidden).json()["success"], true);
}

TEST_F(MediaInfo, DimensionsMeasurePicturesAndVideos) {
  // For failures the error holds just the expected beginning, since the text after it comes from
  // the underlying tool or library. Successful answers are compared whole.
  const struct {
    std::string query;
    json answer;
  } cases[] = {
      {"?file_path=" + path("pic.png"), {{"success", true}, {"width", 320}, {"height", 240}}},
      {"?file_path=" + path("CLIP.MKV"), {{"success", true}, {"width", 320}, {"height", 240}, {"fps", 30.0}}},
      {"?file_path=" + path("clip.mkv") + "&other=1", {{"success", true}, {"width", 320}, {"height", 240}, {"fps", 30.0}}},
      {"?file_path=" + path("tone.wav"), {{"success", false}, {"error", "Failed to read image dimensions: "}}},
      {"?file_path=" + path("pic"), {{"success", false}, {"error", "Failed to read image dimensions: "}}},
      {"?file_path=" + path("clip.mkv.part"), {{"success", false}, {"error", "Failed to read image dimensions: "}}},
      {"?file_path=" + path("stuck"), {{"success", false}, {"error", "Failed to read image dimensions: "}}},
      {"?file_path=" + path("x.mp4"), {{"success", false}, {"error", "ffprobe error: "}}},
  };
  for (const auto& c : cases) {
    auto answer = dimensions(c.query);
    ASSERT_EQ(answer.status, 200) << c.query << ": " << answer.body;
    auto body = answer.json();
    if (c.answer["success"] == false) {
      EXPECT_EQ(body["success"], false) << c.query << ": " << answer.body;
      EXPECT_TRUE(body.value("error", "").starts_with(c.answer["error"].get<std::string>()))
          << c.query << ": " << answer.body;
      EXPECT_EQ(body.size(), 2u) << answer.body;
    } else {
      // Whole-object equality also pins that a video carries fps and a picture does not.
      EXPECT_EQ(body, c.answer) << c.query;
    }
  }
  EXPECT_EQ(dimensions("?file_path=" + path("pic.png")).body, R"({"height":240,"success":true,"width":320})");

  const auto refused = [&](const std::string& query) { return detail(dimensions(query)); };
  EXPECT_EQ(refused(""), "400 Failed to deserialize query string: missing field `file_path`");
  // A repeated field is refused even when both values are the same.
  EXPECT_EQ(refused("?file_path=" + path("pic.png") + "&file_path=" + path("pic.png")),
            "400 Failed to deserialize query string: duplicate field `file_path`");
  EXPECT_EQ(refused("?file_path=/etc/hostname"), OUTSIDE);
  EXPECT_EQ(refused("?file_path=" + path("absent.png")), "400 Invalid file path");
}

TEST_F(MediaInfo, AProbeThatDoesNotEndIsStoppedAtTheTimeLimit) {
  // Set before the requests, on this test's own server, so other tests keep their limit. The limit
  // also appears in the error text: 300 gives "300 ms".
  server.state().probe_time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(video_info({{"file_path", path("stuck.mp4")}}).json(),
            (json{{"success", false}, {"error", "ffprobe took longer than 300 ms"}}));
  EXPECT_EQ(dimensions("?file_path=" + path("stuck.mp4")).json(),
            (json{{"success", false}, {"error", "ffprobe took longer than 300 ms"}}));
  // The limit as shipped, in the direct-file probe's wording.
  server.state().probe_time_limit = services::video_preview::ROUTE_PROBE_TIME_LIMIT;
  // Checks the constant alone, which avoids a thirty-second wait.
  EXPECT_EQ(services::video_preview::ROUTE_PROBE_TIME_LIMIT, std::chrono::milliseconds(30000));
}
