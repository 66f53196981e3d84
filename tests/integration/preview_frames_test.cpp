// The preview frames of a video through the real server and the real
// ffmpeg: the list starts their making and answers at once, the frames
// appear as immutable WebP files, pictures have none, and every request
// names the current content version.
#include "services/importer/import.h"
#include "services/video_preview.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Checks the preview-frame routes of a real server with media files written on the spot and
// imported into directory 1. A case imports a file, keeps its id and content hash, and puts both
// into the URLs it requests. For a video, the first listing starts the work in the background, and
// later listings report the frames and their URLs. A picture has no frames, and a video whose
// files are all discarded starts no work.
class PreviewFrames : public ::testing::Test {
 protected:
  // Registers the media folder as directory 1 and creates that directory's own database, which the
  // import needs. The members are initialised before this body runs, so the server and the path
  // are ready to use.
  PreviewFrames() {
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (1, ?1, 'Clips')");
    insert.bind(1, media.string());
    insert.exec();
    library().directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
  }

  db::library::Library& library() { return *server.state().libraries.primary(); }

  // The image id and its content hash.
  std::pair<std::int64_t, std::string> import(const fs::path& path) {
    // The import runs in the calling thread, so the row can be read right after it. The hash comes
    // from the database because that stored value is what the routes compare with.
    auto result = services::importer::import_file(server.state(), library(), path.string(), 1, true);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported);
    auto connection = library().directory_dbs().get_pool(1).get();
    SQLite::Statement query(*connection, "SELECT file_hash FROM images WHERE id = ?1");
    query.bind(1, *result.image_id);
    query.executeStep();
    return {*result.image_id, query.getColumn(0).getString()};
  }

  static std::string list_url(std::int64_t id, const std::string& hash) {
    return fmt::format("/api/images/{}/preview-frames?directory_id=1&library_id=primary&file_hash={}", id, hash);
  }

  // Joins status and message into one text, as in '404 Image not found', so a failed comparison
  // shows both. An answer without a detail leaves only the status and a space.
  static std::string detail(const test::HttpResponse& answer) {
    return std::to_string(answer.status) + " " + answer.json().value("detail", "");
  }

  test::TestServer server;
  test::TempDir media_dir;
  fs::path media = media_dir.path();
};

}  // namespace

// Follows a video from the first listing, which finds nothing, to eight finished frames and their
// files.
TEST_F(PreviewFrames, AVideoGetsEightFramesMadeInTheBackground) {
  test::write_video(media / "clip.mp4", 100, 64, 36);
  const auto [id, hash] = import(media / "clip.mp4");

  auto first = server.request("GET", list_url(id, hash));
  ASSERT_EQ(first.status, 200) << first.body;
  // The listing does not wait for ffmpeg: it reports no frames yet and says that they are being
  // made.
  EXPECT_EQ(first.body, R"({"count":0,"frames":[],"generating":true,"is_video":true})");
  EXPECT_EQ(detail(server.request("GET", fmt::format("/api/images/{}/preview-frame/0?directory_id=1&library_id=primary"
                                                     "&file_hash={}",
                                                     id, hash))),
            "404 Preview frame not found");

  json listed;
  // The frames come from a lowest-priority ffmpeg run, which a busy machine starves for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Asks again every 200 ms and stops at eight frames. The loop can also end at the deadline, so
  // the assertion after it decides and prints the last listing.
  while (std::chrono::steady_clock::now() < deadline) {
    listed = server.request("GET", list_url(id, hash)).json();
    if (listed["count"] == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(listed["count"], 8) << listed.dump();
  EXPECT_EQ(listed["generating"], false);
  EXPECT_EQ(listed["is_video"], true);
  ASSERT_EQ(listed["frames"].size(), 8u);
  for (int index = 0; index < 8; ++index) {
    const std::string url = listed["frames"][index];
    // The library is named by its uuid, and the URL is the route's own.
    EXPECT_EQ(url, fmt::format("/api/images/{}/preview-frame/{}?directory_id=1&library_id={}&file_hash={}", id, index,
                               library().uuid(), hash));
    // The request asks for ten bytes, but the answer is a plain 200 whose length equals the whole
    // body, so the Range header is not honoured here.
    auto frame = server.request("GET", url, {{"Range", "bytes=0-9"}});
    ASSERT_EQ(frame.status, 200) << url;
    EXPECT_EQ(*frame.header("content-type"), "image/webp");
    // Caching for a year works because the URL carries the content hash: changed content gets
    // another URL, so a stored frame cannot go stale.
    EXPECT_EQ(*frame.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(*frame.header("content-length"), std::to_string(frame.body.size()));
    EXPECT_TRUE(test::inspect_webp(frame.body).riff_webp);
  }
  // Reads the fourth frame from the library's folder instead of over HTTP. The 64 by 36 video is
  // scaled to a width of 400, and its height keeps the shape: 400 * 36 / 64 = 225.
  const auto picture =
      test::decode_picture(services::video_preview::existing_preview_frames(library().root(), hash)[3]);
  EXPECT_EQ(picture.width, 400);
  EXPECT_EQ(picture.height, 225);
}

// Checks the short answer for a picture, then the refusals of both routes.
TEST_F(PreviewFrames, PicturesHaveNoFramesAndRequestsNameTheCurrentVersion) {
  test::write_picture(media / "photo.png", 32, 32, {10, 20, 30}, ".png");
  const auto [photo, photo_hash] = import(media / "photo.png");
  auto answer = server.request("GET", list_url(photo, photo_hash));
  // A picture's listing has no count and no generating field, unlike a video's, so a client should
  // look at is_video first.
  EXPECT_EQ(answer.body, R"({"frames":[],"is_video":false})");

  const std::string frame = fmt::format("/api/images/{}/preview-frame/", photo);
  // The targets grow by one parameter at a time, which fixes the order of the checks: the index
  // first, then directory_id, library_id and file_hash. A bad index is refused even though the
  // parameters are missing too. A complete request for the photo ends in 'not found', as a picture
  // has no frames.
  const struct {
    std::string target;
    std::string expected;
  } cases[] = {
      {frame + "8", "400 Invalid frame index (must be 0-7)"},
      {frame + "7", "400 directory_id is required"},
      {frame + "7?directory_id=1&file_hash=" + photo_hash, "400 library_id is required"},
      {frame + "7?directory_id=1&library_id=primary", "400 file_hash is required"},
      {frame + "7?directory_id=1&library_id=primary&file_hash=0000000000000000",
       "404 Preview version is no longer current"},
      {frame + "7?directory_id=1&library_id=primary&file_hash=" + photo_hash, "404 Preview frame not found"},
      {list_url(photo, "0000000000000000"), "404 Preview version is no longer current"},
      {fmt::format("/api/images/{}/preview-frames?directory_id=1&file_hash={}", photo, photo_hash),
       "400 library_id is required"},
      {list_url(404, photo_hash), "404 Image not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(server.request("GET", c.target)), c.expected) << c.target;
  // Only the status is compared here, so the wording for a negative index is left open.
  EXPECT_EQ(server.request("GET", frame + "-1").status, 400);
}

// The image row and its hash stay valid, so the request passes the version check and still is a
// video. What is missing is a file to make frames from.
TEST_F(PreviewFrames, AVideoWithoutUsableFilesStartsNothing) {
  test::write_video(media / "clip.mkv", 2, 32, 18);
  const auto [id, hash] = import(media / "clip.mkv");
  // Without a WHERE clause this marks every file row of the directory as discarded, while the file
  // itself stays on disk.
  library().directory_dbs().get_pool(1).get()->exec("UPDATE image_files SET curation_discarded_at = 'now'");
  EXPECT_EQ(server.request("GET", list_url(id, hash)).body,
            R"({"count":0,"frames":[],"generating":false,"is_video":true})");
  // A job started by mistake would run in the background, so the test gives it a moment to leave
  // traces before it looks for the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(library().root() / "previews"));
}
