// One image through the real server: its file with byte ranges, thumbnails
// made when missing, the detail record, favourite and rating, and the
// visibility rule that keeps hidden directories' images out of reach.
// Fixtures are real pictures and clips imported by the program's importer.
#include "server/middleware/access_control.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Passed as the peer of a request to make it look like it comes from the local network. Requests
// that name no peer are answered as the host machine's own.
const std::string LAN_PEER = "192.168.1.20";

// Each test gets a fresh server, a temporary media folder and watched directory 1 at media/photos.
// The data is split over two kinds of database: watch_directories, users and tags are reached
// through library().pool(), while images, image_files and image_tags are in a database per
// directory, reached through exec() and value().
class SingleImage : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the server and the media path are ready
  // for use here.
  SingleImage() { add_directory(1, media / "photos"); }

  db::library::Library& library() { return *server.state().libraries.primary(); }

  // Registers a watched folder in the library database, then opens that directory's own database.
  // The settings text is pasted into an UPDATE as its SET part, for example "lan_visible = 0";
  // when it is empty, the columns keep their defaults.
  void add_directory(std::int64_t id, const fs::path& folder, const std::string& settings = "") {
    fs::create_directories(folder);
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'Photos')");
    insert.bind(1, id);
    insert.bind(2, folder.string());
    insert.exec();
    if (!settings.empty()) connection->exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
    // OpenOrCreate makes the directory's database here, since exec() and value() later ask for the
    // pool by id alone, without naming a mode.
    library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  }

  // Imports through the program's own importer, so that the rows, the hash and the first thumbnail
  // come from real code. A failure is recorded with EXPECT, because ASSERT cannot be used in a
  // function that returns a value; the test then goes on, with id 0 if the importer gave none.
  std::int64_t import(const fs::path& path, std::int64_t directory = 1) {
    auto result = services::importer::import_file(server.state(), library(), path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    return result.image_id.value_or(0);
  }

  // Writes a one-colour picture and imports it. The shade is the first colour component, so
  // pictures of different shades have different content; tests that need several images give each
  // its own shade. The 600 by 400 default is what the size checks in the thumbnail and detail
  // tests rely on.
  std::int64_t picture(const std::string& name, int shade, std::int64_t directory = 1, int width = 600,
                       int height = 400) {
    // This must agree with the folders given to add_directory: 1 is media/photos, 2 is media/dir2.
    const auto folder = directory == 1 ? media / "photos" : media / ("dir" + std::to_string(directory));
    test::write_picture(folder / name, width, height, {static_cast<double>(shade), 90, 40}, ".png");
    return import(folder / name, directory);
  }

  // Runs SQL on one directory's database. The pooled connection is a temporary, so it is given
  // back as soon as the statement ends and is not held during later requests.
  void exec(std::int64_t directory, const std::string& sql) {
    library().directory_dbs().get_pool(directory).get()->exec(sql);
  }

  // Returns the first column of the first row as text. A query without WHERE is therefore only
  // clear while the table holds a single row, as in the favourite test.
  std::string value(std::int64_t directory, const std::string& sql) {
    auto connection = library().directory_dbs().get_pool(directory).get();
    SQLite::Statement query(*connection, sql);
    // No row and a NULL get marker texts of their own, so a failed comparison shows which of the
    // two happened.
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }

  // Reads the hash stored by the import, not one computed from the file as it is now. Tests put it
  // in file_hash parameters and use it to find the thumbnail on disk.
  std::string hash_of(std::int64_t image, std::int64_t directory = 1) {
    return value(directory, "SELECT file_hash FROM images WHERE id = " + std::to_string(image));
  }

  // Begins the query string, so callers add further parameters with "&". For example, where(2)
  // gives "?directory_id=2&library_id=primary".
  static std::string where(std::int64_t directory = 1) {
    return "?directory_id=" + std::to_string(directory) + "&library_id=primary";
  }

  test::HttpResponse get(const std::string& target, test::Headers headers = {}) {
    return server.request("GET", target, std::move(headers));
  }

  // A local-network caller's bearer token (a user who may write).
  test::Headers lan_token() {
    // OR IGNORE lets a test ask for a token more than once: later calls find user 5 already there
    // and leave the row as it is.
    library().pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    // The id, name, access level and write permission repeat the row above, and the token expires
    // an hour from now.
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    // encode_claims is found through the namespace of its Claims argument, so it needs no
    // qualifier. Signing with the running server's secret is what makes the token acceptable to
    // it.
    return {{"Authorization", "Bearer " + encode_claims(claims, server.state().jwt_secret)}};
  }

  // Joins status and error message into one string, such as "404 Image not found", so a single
  // comparison checks both.
  static std::string detail(const test::HttpResponse& answer) {
    try {
      return std::to_string(answer.status) + " " + answer.json().value("detail", "");
    } catch (const std::exception&) {
      // Reached when the body is not JSON, or is JSON but not an object. The raw body is shown
      // instead, so an unexpected answer can still be read in the failure output.
      return std::to_string(answer.status) + " " + answer.body;
    }
  }

  test::TestServer server;
  test::TempDir media_dir;
  // Must stay below media_dir: members are initialised in the order they are declared, and this
  // one reads the folder's path.
  fs::path media = media_dir.path();
};

}  // namespace

// Goes through a partial read, a HEAD, a full read and a range past the end of the same file, and
// compares the bodies with the bytes on disk.
TEST_F(SingleImage, TheFileIsStreamedWithByteRanges) {
  const auto id = picture("photo.png", 10);
  const std::string bytes = test::read_file(media / "photos" / "photo.png");
  const std::string file_url = fmt::format("/api/images/{}/file{}", id, where());
  test::LogCapture log;

  // Both ends of a range are included, so 0-99 is 100 bytes. Content-Range then names the size of
  // the whole file, not that of the part.
  auto part = get(file_url, {{"Range", "bytes=0-99"}});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 100));
  EXPECT_EQ(*part.header("content-type"), "image/png");
  EXPECT_EQ(*part.header("content-range"), fmt::format("bytes 0-99/{}", bytes.size()));
  EXPECT_EQ(*part.header("x-content-type-options"), "nosniff");
  // header() gives a null pointer for a header that was not sent, so this checks that a picture is
  // not offered as a download.
  EXPECT_EQ(part.header("content-disposition"), nullptr);
  // Has to come before the 416 request below, which does write a [Media] line. A 206 counts as
  // success and is not logged.
  EXPECT_FALSE(log.contains("[Media]"));

  auto head = server.request("HEAD", file_url);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD sends no body but still announces the full length of the file.
  EXPECT_EQ(*head.header("content-length"), std::to_string(bytes.size()));

  // The library by its uuid and the current version name the same file.
  auto whole = get(
      fmt::format("/api/images/{}/file?directory_id=1&library_id={}&file_hash={}", id, library().uuid(), hash_of(id)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);

  // The range starts ten bytes past the end, so no byte of the file falls in it.
  auto beyond = get(file_url, {{"Range", fmt::format("bytes={}-", bytes.size() + 10)}});
  EXPECT_EQ(beyond.status, 416);
  // The count of exactly one shows that the refusal is logged once, and that none of the
  // successful requests before it left the same line.
  EXPECT_EQ(log.matching(fmt::format("[Media] Non-success response for image_id={} directory_id=1 library_id=primary "
                                     "path={} status=416 Range Not Satisfiable",
                                     id, (media / "photos" / "photo.png").string()))
                .size(),
            1u);
}

// A file of zero bytes is still imported and served with 200. It has no byte 0, so even the
// smallest range, 0-0, cannot be met; the Content-Range of a 416 then has "*" in place of a range,
// followed by the length 0.
TEST_F(SingleImage, AnEmptyFileIsAnEmptyAnswerAndOnlyARangeOfItIsRefused) {
  test::write_file(media / "photos" / "zero.jpg", "");
  const auto id = import(media / "photos" / "zero.jpg");
  const std::string file_url = fmt::format("/api/images/{}/file{}", id, where());

  auto whole = get(file_url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(*whole.header("content-length"), "0");
  EXPECT_TRUE(whole.body.empty());

  auto ranged = get(file_url, {{"Range", "bytes=0-0"}});
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(*ranged.header("content-range"), "bytes */0");
}

// The table also fixes the order of the checks: with both ids absent, the answer names
// directory_id first. An empty library_id or file_hash counts as given, so it fails as an unknown
// library or an outdated version and is not treated as left out.
TEST_F(SingleImage, TheFileRouteNeedsBothIdsAndTheCurrentVersion) {
  const auto id = picture("photo.png", 10);
  const struct {
    std::string target;
    std::string expected;
  } cases[] = {
      {fmt::format("/api/images/{}/file", id), "400 directory_id is required"},
      {fmt::format("/api/images/{}/file?library_id=primary", id), "400 directory_id is required"},
      {fmt::format("/api/images/{}/file?directory_id=1", id), "400 library_id is required"},
      {fmt::format("/api/images/{}/file?directory_id=1&library_id=", id), "404 Library '' not found or not mounted"},
      {fmt::format("/api/images/{}/file?directory_id=1&library_id=elsewhere", id),
       "404 Library 'elsewhere' not found or not mounted"},
      {fmt::format("/api/images/{}/file{}", id, where(9)), "404 Directory not found"},
      {fmt::format("/api/images/999/file{}", where()), "404 Image not found"},
      {fmt::format("/api/images/{}/file{}&file_hash=0000000000000000", id, where()),
       "404 Media version is no longer current"},
      {fmt::format("/api/images/{}/file{}&file_hash=", id, where()), "404 Media version is no longer current"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(get(c.target)), c.expected) << c.target;
  // An id that is not a number is refused as a bad request, not reported as an image that was not
  // found.
  EXPECT_EQ(get("/api/images/x1/file" + where()).status, 400);
}

// The two cases differ in what is gone. In the first the path's top folder does not exist, which
// gives 503; in the second the photos folder is there and only the file is missing, which gives
// 404.
TEST_F(SingleImage, AnOfflineDriveIsToldFromAMissingFile) {
  const auto id = picture("photo.png", 10);
  const std::string url = fmt::format("/api/images/{}/file{}", id, where());
  // Only the stored path changes; the real picture stays where it is. No WHERE is needed, as the
  // test has a single image.
  exec(1, "UPDATE image_files SET original_path = '/quillmarsh-offline-drive/photos/photo.png'");
  auto offline = get(url);
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body, R"({"detail":"Drive is offline"})");
  fs::remove(media / "photos" / "photo.png");
  exec(1, "UPDATE image_files SET original_path = '" + (media / "photos" / "photo.png").string() + "'");
  EXPECT_EQ(detail(get(url)), "404 File not found on disk");
}

// One image has two file rows, and their contents are changed step by step: first one still
// matches the stored hash, then neither does, then neither file exists. Each step has its own
// answer.
TEST_F(SingleImage, AmongSeveralFilesTheOneWithTheCurrentContentIsServed) {
  const auto id = picture("photo.png", 10);
  const auto first = media / "photos" / "photo.png";
  const auto second = media / "photos" / "copy.png";
  fs::copy_file(first, second);
  // The copy and these bytes must be taken before the first file is overwritten below, since they
  // stand for the imported content.
  const std::string original = test::read_file(first);
  exec(1, fmt::format("INSERT INTO image_files (image_id, original_path, file_extension) VALUES ({}, '{}', 'png')", id,
                      second.string()));
  const std::string url = fmt::format("/api/images/{}/file{}", id, where());

  // The first file still exists but no longer has the imported content, so the server has to pass
  // over it and send the copy.
  test::write_picture(first, 600, 400, {200, 0, 0}, ".png");
  auto answer = get(url);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, original);

  // Now both files exist with other content. The answer says that no version matches, which
  // differs from the message below for files that are absent.
  test::write_picture(second, 600, 400, {0, 200, 0}, ".png");
  EXPECT_EQ(detail(get(url)), "404 No file matches the current image version");

  fs::remove(first);
  fs::remove(second);
  EXPECT_EQ(detail(get(url)), "404 File not found on disk");
}

// The same script text is stored under each name, so the content type can only come from the
// extension. SVG is an image type but can carry scripts, so it is sent as an attachment like HTML;
// a name without an extension falls back to application/octet-stream.
TEST_F(SingleImage, OnlyMediaIsShownInline) {
  const auto id = picture("photo.png", 10);
  const struct {
    std::string name;
    std::string type;
    bool attachment;
  } cases[] = {
      {"page.html", "text/html; charset=utf-8", true},
      {"drawing.svg", "image/svg+xml", true},
      {"notes", "application/octet-stream", true},
      {"clip.mp4", "video/mp4", false},
      {"song.flac", "audio/flac", false},
      {"photo.webp", "image/webp", false},
  };
  for (const auto& c : cases) {
    test::write_file(media / "photos" / c.name, "<script>alert(1)</script>");
    // Points the image's file row at the new file instead of importing it. The bytes no longer
    // match the stored hash, yet this lone file is served, as the request names no version.
    exec(1, "UPDATE image_files SET original_path = '" + (media / "photos" / c.name).string() + "'");
    auto answer = get(fmt::format("/api/images/{}/file{}", id, where()));
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(*answer.header("content-type"), c.type) << c.name;
    EXPECT_EQ(*answer.header("x-content-type-options"), "nosniff") << c.name;
    // The header is tested for null before it is read, so a missing one fails the comparison
    // instead of crashing the test.
    if (c.attachment)
      EXPECT_EQ(answer.header("content-disposition") ? *answer.header("content-disposition") : "", "attachment");
    else
      EXPECT_EQ(answer.header("content-disposition"), nullptr) << c.name;
  }
}

// Removes the thumbnail that the import made, to force the route to make it again, first for one
// request and then for two at once.
TEST_F(SingleImage, AMissingThumbnailIsMadeOnRequestAndAnsweredAsImmutable) {
  const auto id = picture("photo.png", 10);
  const std::string hash = hash_of(id);
  // The path depends only on the library root and the content hash, so the test can find the file
  // without asking the server.
  const auto thumbnail = services::importer::ThumbnailSpec::path(library().root(), hash);
  const std::string url = fmt::format("/api/images/{}/thumbnail{}&file_hash={}", id, where(), hash);
  ASSERT_TRUE(fs::exists(thumbnail));
  fs::remove(thumbnail);

  // A Range is sent, but the answer is 200 with the complete thumbnail, as the body check below
  // confirms.
  auto answer = get(url, {{"Range", "bytes=0-9"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(*answer.header("content-type"), "image/webp");
  // 31536000 seconds are 365 days. Such long caching works because the URL carries the content
  // hash: changed content gets a new URL.
  EXPECT_EQ(*answer.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(*answer.header("accept-ranges"), "bytes");
  EXPECT_EQ(answer.body, test::read_file(thumbnail));
  // The 600 by 400 source is halved to 300 by 200, which keeps its proportions.
  const auto made = test::decode_picture(thumbnail);
  EXPECT_EQ(made.width, 300);
  EXPECT_EQ(made.height, 200);

  // Two requests for the same missing thumbnail both succeed.
  fs::remove(thumbnail);
  // Each thread writes only its own element, and the results are read after both joins, so no lock
  // is needed.
  test::HttpResponse parallel[2];
  std::thread a([&] { parallel[0] = test::http_request(server.port(), "GET", url); });
  std::thread b([&] { parallel[1] = test::http_request(server.port(), "GET", url); });
  a.join();
  b.join();
  for (const auto& one : parallel) {
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, test::read_file(thumbnail));
  }
  // Listing the folder shows that the two makers left one finished thumbnail and no temporary file
  // beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(thumbnail.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{thumbnail.filename().string()});

  auto head = server.request("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

// Follows a thumbnail through a wrong version, a changed source and a discarded image. Without
// file_hash the current version is meant; an empty file_hash is a version that does not match.
TEST_F(SingleImage, ThumbnailsBelongToOneContentVersion) {
  const auto id = picture("photo.png", 10);
  const std::string hash = hash_of(id);
  const auto thumbnail = services::importer::ThumbnailSpec::path(library().root(), hash);
  const std::string url = fmt::format("/api/images/{}/thumbnail{}", id, where());
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(detail(get(url + "&file_hash=ffffffffffffffff")), "404 Thumbnail version is no longer current");
  EXPECT_EQ(detail(get(url + "&file_hash=")), "404 Thumbnail version is no longer current");
  EXPECT_EQ(detail(get(fmt::format("/api/images/{}/thumbnail?directory_id=1", id))), "400 library_id is required");

  // The source no longer holds the content: nothing is made, nothing is left.
  fs::remove(thumbnail);
  // The file stays at its path but its content no longer has the stored hash. A thumbnail made
  // from it would show the wrong picture under the old hash.
  test::write_picture(media / "photos" / "photo.png", 50, 50, {1, 2, 3}, ".png");
  EXPECT_EQ(detail(get(url)), "404 Thumbnail not found");
  EXPECT_TRUE(fs::is_empty(thumbnail.parent_path()));

  // Every file discarded by curation: no thumbnail, even one on disk.
  test::write_file(thumbnail, "old");
  exec(1, "UPDATE image_files SET curation_discarded_at = '2024-01-01T00:00:00+00:00'");
  EXPECT_EQ(detail(get(url)), "404 Image file not found");
}

TEST_F(SingleImage, AVideoThumbnailIsCutWithFfmpeg) {
  test::write_video(media / "photos" / "clip.mkv", 2, 64, 36);
  const auto id = import(media / "photos" / "clip.mkv");
  const auto thumbnail = services::importer::ThumbnailSpec::path(library().root(), hash_of(id));
  // Without this removal the request could be answered with the thumbnail that the import made.
  fs::remove(thumbnail);
  auto answer = get(fmt::format("/api/images/{}/thumbnail{}", id, where()));
  EXPECT_EQ(answer.status, 200);
  // Checks only that the body is a WebP container; the size of the frame is not tested.
  EXPECT_TRUE(test::inspect_webp(answer.body).riff_webp);
}

// Orientation 6 means the picture must be turned a quarter to stand upright. The record keeps the
// stored 1200 by 600, while the thumbnails follow the upright 600 by 1200.
TEST_F(SingleImage, AnOrientedPhotoKeepsItsStoredSizeAndGetsUprightThumbnails) {
  test::write_oriented_picture(media / "photos" / "phone.jpg", 1200, 600, 6);
  const auto id = import(media / "photos" / "phone.jpg");
  const auto record = get(fmt::format("/api/images/{}{}", id, where())).json();
  EXPECT_EQ(record["width"], 1200);
  EXPECT_EQ(record["height"], 600);

  // Made by the import, then made on request.
  const auto thumbnail = services::importer::ThumbnailSpec::path(library().root(), hash_of(id));
  auto made = test::decode_picture(thumbnail);
  // The import's thumbnail has a longer side of 400, so 600 by 1200 becomes 200 by 400. The one
  // made on request below has a longer side of 300, which gives 150 by 300.
  EXPECT_EQ(made.width, 200);
  EXPECT_EQ(made.height, 400);
  fs::remove(thumbnail);
  // ASSERT stops the test here if no thumbnail was made, because the next line decodes the file.
  ASSERT_EQ(get(record["thumbnail_url"]).status, 200);
  made = test::decode_picture(thumbnail);
  EXPECT_EQ(made.width, 150);
  EXPECT_EQ(made.height, 300);
}

// A failed attempt leaves a marker file tied to the content hash, and while it exists the route
// answers 404 without decoding again. Attempts are counted by the decoder's failure lines in the
// log.
TEST_F(SingleImage, AThumbnailThatCannotBeMadeIsNotTriedAgainUntilTheFileChanges) {
  const fs::path path = media / "photos" / "fake.png";
  test::write_file(path, "plain text with a picture's name");
  // Capturing starts before the import, so that the import's own failed attempt is counted as the
  // first.
  test::LogCapture log;
  const auto decodes = [&] { return log.matching("[Thumbnail] Decoder failed for path=" + path.string()).size(); };
  const auto id = import(path);
  const std::string hash = hash_of(id);
  const std::string url = fmt::format("/api/images/{}/thumbnail{}&file_hash={}", id, where(), hash);
  const auto marker = services::importer::ThumbnailSpec::failure_marker(library().root(), hash);
  EXPECT_EQ(decodes(), 1u);
  EXPECT_TRUE(fs::exists(marker));

  // The import's attempt is remembered; without it, the first request's.
  for (int round = 0; round < 2; ++round) {
    // In round 0 the import's marker stands, so three views leave the count at 1. The marker is
    // then removed, so in round 1 the first view decodes and fails, the other two find the new
    // marker, and the count is 2.
    for (int view = 0; view < 3; ++view) EXPECT_EQ(detail(get(url)), "404 Thumbnail could not be made");
    EXPECT_EQ(decodes(), 1u + round);
    fs::remove(marker);
  }

  // New content: a new hash, a new attempt.
  test::write_picture(path, 60, 40, {200, 10, 10}, ".png");
  // Calls the importer directly because the import() helper always passes false as the last
  // argument. The image id is taken from this result, not assumed to be the old one.
  const auto changed = services::importer::import_file(server.state(), library(), path.string(), 1, true);
  ASSERT_EQ(changed.status, services::importer::ImportStatus::Imported);
  const std::string new_hash = hash_of(*changed.image_id);
  ASSERT_NE(new_hash, hash);
  auto answer = get(fmt::format("/api/images/{}/thumbnail{}&file_hash={}", *changed.image_id, where(), new_hash));
  EXPECT_EQ(answer.status, 200);
  // The count stays at 2: the new content decoded without a failure. The old hash's marker was
  // already removed in the loop above.
  EXPECT_EQ(decodes(), 2u);
}

// Each POST flips the stored flag and answers with the new state.
TEST_F(SingleImage, TheFavouriteFlipsAtomically) {
  const auto id = picture("photo.png", 10);
  const std::string url = fmt::format("/api/images/{}/favorite{}", id, where());
  EXPECT_EQ(server.request("POST", url).body, R"({"is_favorite":true})");
  EXPECT_EQ(value(1, "SELECT is_favorite FROM images"), "1");
  // Unlike the file and thumbnail routes, this one ignores an outdated file_hash and flips the
  // flag all the same.
  EXPECT_EQ(server.request("POST", url + "&file_hash=stale").body, R"({"is_favorite":false})");
  EXPECT_EQ(value(1, "SELECT is_favorite FROM images"), "0");
  // Any value other than 0 counts as set, so 2 flips to 0 and not to 1.
  exec(1, "UPDATE images SET is_favorite = 2");
  EXPECT_EQ(server.request("POST", url).body, R"({"is_favorite":false})");

  EXPECT_EQ(detail(server.request("POST", fmt::format("/api/images/{}/favorite", id))), "400 directory_id is required");
  EXPECT_EQ(detail(server.request("POST", fmt::format("/api/images/{}/favorite?directory_id=1", id))),
            "400 library_id is required");
  EXPECT_EQ(detail(server.request("POST", "/api/images/999/favorite" + where())), "404 Image not found");

  // Ten toggles at once: five answer true, five false, and none is lost.
  constexpr int TOGGLES = 10;
  // Sized before the threads start, so that each one can write its own element without the vector
  // moving.
  std::vector<std::string> answers(TOGGLES);
  std::vector<std::thread> threads;
  for (int i = 0; i < TOGGLES; ++i)
    threads.emplace_back([&, i] { answers[i] = test::http_request(server.port(), "POST", url).body; });
  for (auto& thread : threads) thread.join();
  // The flag is 0 at the start, so ten flips in sequence answer true, false, true and so on: five
  // of each, ending at 0. Two requests that read the same old value would answer alike and upset
  // these counts.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), R"({"is_favorite":true})"), TOGGLES / 2);
  EXPECT_EQ(value(1, "SELECT is_favorite FROM images"), "0");
}

// The directory given for a rating is where the search starts, not a strict condition: if it does
// not hold the id, the image is found elsewhere.
TEST_F(SingleImage, TheRatingIsStoredWhereverTheImageLives) {
  add_directory(2, media / "dir2");
  // Takes id 1 in directory 1, so that second.png gets an id that directory 2 does not have. The
  // fallback checks below depend on this.
  picture("first.png", 10);
  const auto id = picture("second.png", 30);
  ASSERT_EQ(picture("other.png", 20, 2), 1);  // ids are counted per directory: 1 is in both
  const auto rating_of = [&](std::int64_t directory, std::int64_t image) {
    return value(directory, "SELECT rating FROM images WHERE id = " + std::to_string(image));
  };

  auto answer = server.request("PATCH", fmt::format("/api/images/{}/rating?rating=xxx&directory_id=1", id));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"rating":"xxx"})");
  EXPECT_EQ(rating_of(1, id), "xxx");

  // A directory without a database, or one without the id: the directory that holds it.
  EXPECT_EQ(server.request("PATCH", fmt::format("/api/images/{}/rating?rating=r&directory_id=7", id)).status, 200);
  EXPECT_EQ(rating_of(1, id), "r");
  EXPECT_EQ(server.request("PATCH", fmt::format("/api/images/{}/rating?rating=x&directory_id=2", id)).status, 200);
  EXPECT_EQ(rating_of(1, id), "x");
  // Id 1 exists in both directories, so here the given directory decides. The image with id 1 in
  // directory 1 keeps its default "pg".
  EXPECT_EQ(server.request("PATCH", "/api/images/1/rating?rating=pg13&directory_id=2&library_id=primary").status, 200);
  EXPECT_EQ(rating_of(2, 1), "pg13");
  EXPECT_EQ(rating_of(1, 1), "pg");

  // The image and the library are wrong here too, yet the answer names the rating, so the rating
  // is checked first. The comparison is exact: capitals, the hyphen in "pg-13" and an empty text
  // are refused.
  for (const char* bad : {"PG", "R", "pg-13", ""})
    EXPECT_EQ(detail(server.request("PATCH", fmt::format("/api/images/999/rating?rating={}&library_id=nowhere", bad))),
              std::string("400 Invalid rating: ") + bad);
  EXPECT_EQ(server.request("PATCH", "/api/images/1/rating").status, 400);
  EXPECT_EQ(detail(server.request("PATCH", "/api/images/999/rating?rating=pg")), "404 Image not found");
  EXPECT_EQ(detail(server.request("PATCH", "/api/images/1/rating?rating=pg&library_id=nowhere")),
            "404 Library 'nowhere' not found or not mounted");
}

// Compares the full record, including the order of its keys, then follows the view count and the
// lookup with and without a directory.
TEST_F(SingleImage, TheDetailIsTheWholeRecordAndCountsEveryView) {
  add_directory(2, media / "dir2");
  const auto id = picture("photo.png", 10);
  const std::string hash = hash_of(id);
  {
    // Tag names live in the library database, while the links between images and tags are in the
    // directory's. The braces return the connection to the pool before any request is sent.
    auto connection = library().pool().get();
    connection->exec(
        "INSERT INTO tags (id, name, category) VALUES (1, 'sky', 'general'), (2, 'alice', 'character'), "
        "(3, 'beach', 'general')");
  }
  // alice from the tagger, beach by hand, sky with the columns' defaults.
  exec(1, fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES ({0}, 2, 0.87, 0), "
                      "({0}, 3, NULL, 1)",
                      id));
  // No tag has id 44, so this link points at nothing. The record below lists three tags, which
  // shows that such a link is left out without an error.
  exec(1, fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({0}, 1), ({0}, 44)", id));

  auto first = get(fmt::format("/api/images/{}?directory_id=1", id));
  ASSERT_EQ(first.status, 200) << first.body;
  // ordered_json keeps the keys as they were sent. The plain json type sorts them, so it could not
  // show a change of order.
  const auto ordered = nlohmann::ordered_json::parse(first.body);
  std::vector<std::string> keys;
  for (const auto& [key, unused] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"age_detection_data",
                                            "created_at",
                                            "detected_ages",
                                            "directory_id",
                                            "file_hash",
                                            "file_size",
                                            "file_status",
                                            "filename",
                                            "files",
                                            "height",
                                            "id",
                                            "import_source",
                                            "is_favorite",
                                            "library_id",
                                            "max_age",
                                            "min_age",
                                            "model_name",
                                            "negative_prompt",
                                            "num_faces",
                                            "original_filename",
                                            "prompt",
                                            "rating",
                                            "seed",
                                            "source_url",
                                            "tags",
                                            "thumbnail_url",
                                            "url",
                                            "view_count",
                                            "width"}));
  const json record = first.json();
  // The request named no library; the record still identifies it, by its uuid and not by the alias
  // "primary".
  const std::string uuid = library().uuid();
  EXPECT_EQ(record["library_id"], uuid);
  EXPECT_EQ(record["directory_id"], 1);
  EXPECT_EQ(record["file_hash"], hash);
  EXPECT_EQ(record["width"], 600);
  EXPECT_EQ(record["is_favorite"], false);
  // The record shows the count from before this view, so the first answer says 0.
  EXPECT_EQ(record["view_count"], 0);
  EXPECT_EQ(record["file_status"], "available");
  // The doubled braces are how fmt writes a single brace, so the text becomes a JSON array with
  // one object.
  EXPECT_EQ(record["files"], json::parse(fmt::format(R"([{{"exists":true,"path":"{}","status":"available"}}])",
                                                     (media / "photos" / "photo.png").string())));
  // JSON arrays compare in order, so this also fixes the order of the tags. It differs from the
  // order of their ids: sky has id 1 but comes last.
  EXPECT_EQ(record["tags"], json::parse(R"([{"category":"character","confidence":0.87,"is_manual":false,"name":"alice"},
                                            {"category":"general","confidence":null,"is_manual":true,"name":"beach"},
                                            {"category":"general","confidence":null,"is_manual":false,"name":"sky"}])"));
  // The members of each tag, in the order the record sends them.
  std::vector<std::string> tag_keys;
  for (const auto& [key, unused] : ordered["tags"][0].items()) tag_keys.push_back(key);
  EXPECT_EQ(tag_keys, (std::vector<std::string>{"category", "confidence", "is_manual", "name"}));
  EXPECT_EQ(record["url"],
            fmt::format("/api/images/{}/file?directory_id=1&library_id={}&file_hash={}", id, uuid, hash));
  EXPECT_EQ(record["thumbnail_url"],
            fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id={}&file_hash={}", id, uuid, hash));
  // The URLs it hands out work.
  EXPECT_EQ(get(record["url"]).status, 200);
  EXPECT_EQ(get(record["thumbnail_url"]).status, 200);

  // Found without the directory too, and each call counts.
  auto second = get(fmt::format("/api/images/{}?library_id={}", id, uuid)).json();
  // The count is 1 after one earlier detail request: fetching the file and the thumbnail in
  // between did not count as views.
  EXPECT_EQ(second["view_count"], 1);
  EXPECT_EQ(second["directory_id"], 1);
  EXPECT_EQ(get(fmt::format("/api/images/{}", id)).json()["view_count"], 2);

  // A directory named here is binding, unlike in the rating route: the image exists in directory 1
  // but is not looked for there. Directory 8, which does not exist, gets the same wording.
  EXPECT_EQ(detail(get(fmt::format("/api/images/{}?directory_id=2", id))),
            fmt::format("404 Image {} not found in directory 2", id));
  EXPECT_EQ(detail(get(fmt::format("/api/images/{}?directory_id=8", id))),
            fmt::format("404 Image {} not found in directory 8", id));
  EXPECT_EQ(detail(get("/api/images/999")), "404 Image not found");
}

// Sends the same requests as a LAN caller, as the host, and as the host in family mode. The
// token's user may write, so a refused write is due to the directory and not to a missing
// permission.
TEST_F(SingleImage, HiddenDirectoriesKeepTheirImagesFromLanCallers) {
  add_directory(2, media / "dir2", "lan_visible = 0");
  const auto shown = picture("shown.png", 10);
  const auto hidden = picture("hidden.png", 20, 2);
  const auto token = lan_token();
  const auto hidden_hash = hash_of(hidden, 2);

  // Despite the name, the table includes two writes, the favourite and the rating.
  const struct {
    std::string method;
    std::string target;
  } reads[] = {
      {"GET", fmt::format("/api/images/{}/file{}", hidden, where(2))},
      {"GET", fmt::format("/api/images/{}/thumbnail{}", hidden, where(2))},
      {"GET", fmt::format("/api/images/{}?directory_id=2", hidden)},
      {"POST", fmt::format("/api/images/{}/favorite{}", hidden, where(2))},
      {"PATCH", fmt::format("/api/images/{}/rating?rating=x&directory_id=2", hidden)},
      {"GET", fmt::format("/api/images/{}/preview-frames{}&file_hash={}", hidden, where(2), hidden_hash)},
      {"GET", fmt::format("/api/images/{}/preview-frame/0{}&file_hash={}", hidden, where(2), hidden_hash)},
  };
  for (const auto& read : reads) {
    // The expected status is 404, not 403, so the answer does not confirm that the image exists.
    auto lan = server.request(read.method, read.target, token, {}, LAN_PEER);
    EXPECT_EQ(lan.status, 404) << read.method << " " << read.target << ": " << lan.body;
  }
  // Joins both columns into one text. "pg 0" are the values from the import, so neither refused
  // write reached the database.
  EXPECT_EQ(value(2, "SELECT rating || ' ' || is_favorite FROM images"), "pg 0");

  // Image ids repeat across directories: without a directory the LAN caller
  // reaches the visible one, never the hidden one.
  ASSERT_EQ(shown, hidden);
  // Both directories hold this id, so the directory_id in the answer tells which image was found.
  auto found = server.request("GET", fmt::format("/api/images/{}", shown), token, {}, LAN_PEER);
  EXPECT_EQ(found.json()["directory_id"], 1);
  EXPECT_EQ(server.request("GET", fmt::format("/api/images/{}/file{}", shown, where(1)), token, {}, LAN_PEER).status,
            200);

  // The host machine sees everything...
  for (const auto& read : reads) {
    if (read.target.find("preview-frame/") != std::string::npos) continue;  // no frames for a picture
    // This pass really changes the hidden image's favourite and rating, so it has to come after
    // the check above that they were untouched.
    EXPECT_EQ(server.request(read.method, read.target).status, 200) << read.method << " " << read.target;
  }
  // ...until family mode locks what is not family-safe.
  library().pool().get()->exec("UPDATE watch_directories SET family_safe = 0 WHERE id = 2");
  // Set directly on the server's state, so it applies from the next request. Only directory 2 was
  // marked as not family-safe, so the image in directory 1 is still served.
  server.state().family_mode_locked = true;
  EXPECT_EQ(get(fmt::format("/api/images/{}/file{}", hidden, where(2))).status, 404);
  EXPECT_EQ(get(fmt::format("/api/images/{}?directory_id=2", hidden)).status, 404);
  EXPECT_EQ(get(fmt::format("/api/images/{}/file{}", shown, where(1))).status, 200);
}

// Access is decided by where a path really leads after links and ".." are resolved, not by how it
// is written.
TEST_F(SingleImage, FileInformationIsGivenOnlyInsideVisibleWatchedDirectories) {
  add_directory(2, media / "dir2", "lan_visible = 0");
  fs::create_directories(media / "outside");
  test::write_file(media / "photos" / "a b.jpg", "12345");
  test::write_file(media / "dir2" / "private.jpg", "123");
  test::write_file(media / "outside" / "secret.txt", "x");
  // The link lies inside a watched folder but its target does not, so a check of the written path
  // alone would let it through.
  fs::create_symlink(media / "outside" / "secret.txt", media / "photos" / "link.txt");
  // The path is put in the query as it stands, so each call chooses its own encoding. A token is
  // sent only when a peer is given; otherwise the request is the host's.
  const auto info = [&](const std::string& path, std::optional<std::string> peer = std::nullopt) {
    test::Headers headers = peer ? lan_token() : test::Headers{};
    return server.request("GET", "/api/images/media/file-info?path=" + path, headers, {}, peer);
  };
  const std::string photos = (media / "photos").string();

  auto found = info(photos + "/./a+b.jpg");  // '+' is a blank in a query value
  ASSERT_EQ(found.status, 200) << found.body;
  // The answer holds the resolved path, without the "/./" part, and the size 5 of "12345".
  EXPECT_EQ(found.json(), (json{{"path", fs::canonical(media / "photos" / "a b.jpg").string()}, {"size", 5}}));

  const std::string outside = "403 Path is not within a watched directory";
  EXPECT_EQ(detail(info(photos + "/link.txt")), outside);
  EXPECT_EQ(detail(info((media / "outside" / "secret.txt").string())), outside);
  // A missing file outside gets the same answer as an existing one, so a caller cannot find out
  // what is there. Inside a watched directory a missing file is reported as an invalid path.
  EXPECT_EQ(detail(info((media / "outside" / "absent.txt").string())), outside);
  EXPECT_EQ(detail(info(photos + "/../outside/secret.txt")), outside);
  EXPECT_EQ(detail(info(photos + "/absent.jpg")), "400 Invalid file path");
  EXPECT_EQ(detail(info(photos)), "400 Path is not a file");
  auto missing = server.request("GET", "/api/images/media/file-info");
  EXPECT_EQ(missing.status, 400);
  // This body is plain text and not a JSON object with a detail member, so it is compared
  // directly.
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `path`");

  EXPECT_EQ(info((media / "dir2" / "private.jpg").string()).status, 200);
  // For a LAN caller a hidden directory gives the same answer as an unwatched one, though the host
  // could read the same file just above.
  EXPECT_EQ(detail(info((media / "dir2" / "private.jpg").string(), LAN_PEER)), outside);
  EXPECT_EQ(info(photos + "/a%20b.jpg", LAN_PEER).status, 200);
}

// These images have their rows in the library database and not in a directory's own. The detail
// and rating routes still find them by id, and the visibility of their directory still applies.
TEST_F(SingleImage, ImagesKeptInLibraryDbAnswerWithoutDirectory) {
  test::ImageLibrary legacy(library());
  legacy.add_directory_row(5);
  legacy.add_directory_row(6, {.lan_visible = false});
  const auto shown = legacy.add_legacy_image(5, {.id = 40, .original_filename = "old.png", .tags = {"sky"}});
  const auto hidden = legacy.add_legacy_image(6, {.id = 41});

  auto answer = get(fmt::format("/api/images/{}", shown));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json record = answer.json();
  // The 29 keys of the full record listed in the detail test, less directory_id and library_id.
  EXPECT_EQ(record.size(), 27u);
  EXPECT_FALSE(record.contains("directory_id"));
  EXPECT_FALSE(record.contains("library_id"));
  EXPECT_EQ(record["url"], "/api/images/40/file");
  EXPECT_EQ(record["thumbnail_url"], "/api/images/40/thumbnail");
  EXPECT_EQ(record["files"], json::array());
  // The image was given the tag "sky", but a record of this kind is sent with an empty tag list.
  EXPECT_EQ(record["tags"], json::array());
  EXPECT_EQ(record["file_status"], "unknown");
  // Views are counted for these images too: the first request above brought the count from 0 to 1.
  EXPECT_EQ(get(fmt::format("/api/images/{}", shown)).json()["view_count"], 1);

  const auto token = lan_token();
  EXPECT_EQ(server.request("GET", fmt::format("/api/images/{}", shown), token, {}, LAN_PEER).status, 200);
  EXPECT_EQ(detail(server.request("GET", fmt::format("/api/images/{}", hidden), token, {}, LAN_PEER)),
            "404 Image not found");
  // The rating search goes through directories when none is given, so it has to respect visibility
  // as well. The host's identical request below succeeds, which shows that the image is there.
  EXPECT_EQ(detail(server.request("PATCH", fmt::format("/api/images/{}/rating?rating=x", hidden), token, {}, LAN_PEER)),
            "404 Image not found");
  EXPECT_EQ(server.request("PATCH", fmt::format("/api/images/{}/rating?rating=x", hidden)).status, 200);
}
