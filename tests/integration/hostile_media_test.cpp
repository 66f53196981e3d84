// Files that are named as videos but hold playlists or concat lists naming a
// video elsewhere on the machine, through the real server, ffprobe and
// ffmpeg: they are not imported, no route opens them, no thumbnail or
// preview frame shows the other video; a real clip still goes through.
#include "services/file_tracker/rescan.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "services/video_preview.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Made once: ffmpeg takes a moment for each.
struct Fixtures {
  // The two paths below are initialised from dir, so it has to stay declared ahead of them.
  test::TempDir dir;
  fs::path outside = dir / "outside";
  fs::path watched = dir / "watched";

  // Both folders must exist before ffmpeg and the streams write into them. Each list file is
  // written through a temporary stream that closes at the end of its statement, so its text is on
  // disk before a test reads it.
  Fixtures() {
    fs::create_directories(outside);
    fs::create_directories(watched);
    // The video outside every watched folder: 176x144 and 3 s long, unlike
    // the watched folder's own clip.
    for (const char* name : {"outside.ts", "outside.mp4"})
      test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:duration=3:rate=25", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", (outside / name).string()});
    // The tests tell the two videos apart by these numbers: 320x240 and 2 s here against 176x144
    // and 3 s outside. Change them and the expected width, height, duration and thumbnail size
    // must change too.
    test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:duration=2:rate=25", "-c:v", "libx264", "-pix_fmt",
                      "yuv420p", (watched / "clip.mp4").string()});
    // An HLS playlist under an .avi name, whose single segment is the absolute path of outside.ts.
    // A reader that goes by content would open that file.
    std::ofstream(watched / "trip.avi") << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n"
                                        << (outside / "outside.ts").string() << "\n#EXT-X-ENDLIST\n";
    // The same trick with ffmpeg's concat script, this time naming outside.mp4.
    std::ofstream(watched / "x.mkv") << "ffconcat version 1.0\nfile '" << (outside / "outside.mp4").string() << "'\n";
  }
};

// Set only while the suite runs. A pointer lets the clips be made at suite setup rather than at
// program start, and deleted at teardown.
Fixtures* fixtures = nullptr;

// These must match the names Fixtures writes into the watched folder.
const char* const DISGUISED[] = {"trip.avi", "x.mkv"};

// Each test gets its own server and library, while the media files are shared, so tests must leave
// the watched folder as they found it.
class HostileMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures = new Fixtures; }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }

  // The server member is already built when this body runs. Directory 1 needs both its row and its
  // own database, which is opened here with OpenOrCreate because recorded() later asks for pool 1
  // without a mode.
  HostileMedia() {
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (1, ?1, 'Media')");
    insert.bind(1, fixtures->watched.string());
    insert.exec();
    library().directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
  }
  // This body runs before the server member is destroyed, so a stream started by a play request is
  // stopped while the transcoder still exists.
  ~HostileMedia() override { server.state().transcode->stop_all_streams(); }

  db::library::Library& library() { return *server.state().libraries.primary(); }

  static std::string path(const std::string& name) { return (fixtures->watched / name).string(); }

  test::HttpResponse post(const std::string& target, const json& body) {
    return server.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }

  // Every recorded file's name with its width and duration.
  std::vector<std::tuple<std::string, std::int64_t, double>> recorded() {
    auto connection = library().directory_dbs().get_pool(1).get();
    // A width or duration that was not stored reads as 0, which cannot pass for the clip's 320 or
    // 2.0.
    SQLite::Statement query(*connection,
                            "SELECT original_filename, IFNULL(width, 0), IFNULL(duration, 0) FROM images ORDER BY 1");
    std::vector<std::tuple<std::string, std::int64_t, double>> rows;
    while (query.executeStep())
      rows.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getInt64(),
                        query.getColumn(2).getDouble());
    return rows;
  }

  test::TestServer server;
};

}  // namespace

TEST_F(HostileMedia, AScanCountsDisguisedListsAsFailedAndImportsTheRealClip) {
  for (const bool fast_import : {true, false}) {
    SCOPED_TRACE(fast_import ? "fast import" : "full import");
    // Both passes expect the same counts, so the second must not start with the clip already
    // recorded by the first.
    library().directory_dbs().get_pool(1).get()->exec("DELETE FROM image_files; DELETE FROM images");
    const auto result = services::file_tracker::rescan_directory(server.state_ptr(), library(),
                                                                 {1, fixtures->watched.string(), true, false,
                                                                  fast_import});
    // Three files are found, clip.mp4 and the two lists: 1 imported plus 2 errors.
    EXPECT_EQ(result.found, 3u);
    EXPECT_EQ(result.imported, 1u);
    EXPECT_EQ(result.errors, 2u);
    const auto rows = recorded();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), "clip.mp4");
    // Dimensions are checked after a full import only. The outside video would show here as 176
    // and about 3.0, well beyond the 0.1 tolerance.
    if (!fast_import) {
      EXPECT_EQ(std::get<1>(rows[0]), 320);
      EXPECT_NEAR(std::get<2>(rows[0]), 2.0, 0.1);
    }
  }
  // Imported one by one, each is refused with the reason.
  for (const char* name : DISGUISED) {
    SCOPED_TRACE(name);
    try {
      services::importer::import_file(server.state(), library(), path(name), 1, false);
      // Reached only if import_file returns instead of throwing.
      ADD_FAILURE() << "imported";
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.message(), "Not a video");
    }
  }
  // The one row is the clip left by the full pass; the refused imports added none.
  EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(HostileMedia, RoutesThatOpenAVideoRefuseThemAndStillServeARealClip) {
  for (const char* name : DISGUISED) {
    SCOPED_TRACE(name);
    const auto play = post("/api/settings/transcode/play", {{"file_path", path(name)}});
    EXPECT_EQ(play.status, 415) << play.body;
    EXPECT_EQ(play.body, "Not a video");
    const auto info = post("/api/settings/video-info", {{"file_path", path(name)}});
    EXPECT_EQ(info.status, 415) << info.body;
    EXPECT_EQ(info.body, "Not a video");
    const auto size = server.request("GET", "/api/settings/util/dimensions?file_path=" + path(name));
    EXPECT_EQ(size.status, 415) << size.body;
    EXPECT_EQ(size.body, "Not a video");
  }
  // This has to come before the real clip is played below, since that starts a stream.
  EXPECT_TRUE(server.state().transcode->stream_ids().empty());

  const auto info = post("/api/settings/video-info", {{"file_path", path("clip.mp4")}});
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().value("width", 0), 320);
  const auto size = server.request("GET", "/api/settings/util/dimensions?file_path=" + path("clip.mp4"));
  ASSERT_EQ(size.status, 200) << size.body;
  EXPECT_EQ(size.json().value("height", 0), 240);
  // The reported source resolution is the clip's own 320x240, whatever the preset asked for.
  const auto play = post("/api/settings/transcode/play", {{"file_path", path("clip.mp4")}, {"quality_preset", "480p"}});
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_EQ(play.json()["source_resolution"], (json{{"width", 320}, {"height", 240}}));
  const auto playlist = server.request("GET", play.json().value("stream_url", ""));
  EXPECT_EQ(playlist.status, 200);
  EXPECT_NE(playlist.body.find("segment_0.ts"), std::string::npos) << playlist.body;
}

TEST_F(HostileMedia, NoThumbnailOrPreviewFrameIsCutFromThem) {
  const auto& root = library().root();
  for (const char* name : DISGUISED) {
    SCOPED_TRACE(name);
    // The thumbnail, the remembered failure and the preview frames are all looked up by this hash,
    // so the checks below must share it.
    const std::string hash = services::importer::compute_quick_hash(path(name));
    EXPECT_EQ(services::importer::make_library_thumbnail(root, hash, path(name), 400),
              services::importer::ThumbnailOutcome::Refused);
    // The outcome alone would not show that no picture was left on disk.
    EXPECT_FALSE(fs::exists(services::importer::ThumbnailSpec::path(root, hash)));
    // Remembered, as for a picture that does not decode.
    EXPECT_TRUE(services::importer::thumbnail_failure_remembered(services::importer::ThumbnailSpec::folder(root), hash));
    // The call's own result is not examined; what counts is that no frames exist under the hash
    // afterwards.
    services::video_preview::generate_preview_frames({path(name)}, hash, root);
    EXPECT_TRUE(services::video_preview::existing_preview_frames(root, hash).empty());
  }

  // The real clip, imported in full, has its thumbnail, a frame of its own size.
  const auto imported = services::importer::import_file(server.state(), library(), path("clip.mp4"), 1, false);
  // Stops the test here if the import failed, before image_id is dereferenced below.
  ASSERT_EQ(imported.status, services::importer::ImportStatus::Imported);
  const std::string hash = services::importer::compute_quick_hash(path("clip.mp4"));
  const auto thumbnail = server.request(
      "GET", fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=primary&file_hash={}", *imported.image_id,
                         hash));
  ASSERT_EQ(thumbnail.status, 200);
  EXPECT_EQ(*thumbnail.header("content-type"), "image/webp");
  const auto picture = test::decode_picture(services::importer::ThumbnailSpec::path(root, hash));
  // The clip scaled to 400 wide is 400 * 240 / 320 = 300 high. A frame of the outside video would
  // come to about 327, so the height shows which video was cut.
  EXPECT_EQ(picture.width, 400);
  EXPECT_EQ(picture.height, 300);
}
