// Deleting one image through the real server: the answers, what goes from
// the databases and the disk, what stays (files outside the watched folder
// or holding other content, content another directory still shows), and
// names from the database that must not reach outside the library.
#include "server/middleware/access_control.h"
#include "services/images/image_lock.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <future>

using namespace quillmarsh;
namespace fs = std::filesystem;
using services::importer::ThumbnailSpec;

namespace {

// A private, non-loopback address, given as the peer of a request to play a caller from the local
// network.
const std::string LAN_PEER = "192.168.1.20";

class ImageDelete : public ::testing::Test {
 protected:
  // Directory 1 is there for every test. Members are initialised before the constructor's body
  // runs, so server and media are ready to use here.
  ImageDelete() { add_directory(1, media / "photos"); }

  db::library::Library& library() { return *server.state().libraries.primary(); }

  // Registers a watched folder in the library's database and creates the directory's own database.
  // The row starts with image_count 1, standing for the one picture a test is about to import.
  // settings is pasted into the UPDATE as raw SQL, such as "lan_visible = 0".
  void add_directory(std::int64_t id, const fs::path& folder, const std::string& settings = "") {
    fs::create_directories(folder);
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (id, path, name, image_count) VALUES (?1, ?2, 'Photos', 1)");
    insert.bind(1, id);
    insert.bind(2, folder.string());
    insert.exec();
    if (!settings.empty()) connection->exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
    // Creates the directory's database up front; exec and value ask for its pool without naming an
    // open mode.
    library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  }

  // A picture imported by the program, with a thumbnail and a preview-frame folder for its content.
  std::int64_t picture(const fs::path& path, int shade, std::int64_t directory = 1) {
    // shade is the red part of the colour, so pictures with different shades have different
    // content and hashes, while the same shade reproduces the same image.
    test::write_picture(path, 64, 48, {static_cast<double>(shade), 90, 40}, ".png");
    auto result = services::importer::import_file(server.state(), library(), path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    const auto hash = hash_of(*result.image_id, directory);
    // A thumbnail made by the import is left as it is; otherwise a placeholder stands in, so that
    // a later check for its absence means something.
    if (!fs::exists(thumbnail(hash))) test::write_file(thumbnail(hash), "webp");
    fs::create_directories(previews(hash));
    test::write_file(previews(hash) / "frame_0.webp", "webp");
    return result.image_id.value_or(0);
  }

  fs::path thumbnail(const std::string& hash) { return ThumbnailSpec::path(library().root(), hash); }
  // The folder is named after the first 16 characters of the hash. This must match the program's
  // own naming, or the checks would look at a folder the delete doesn't touch.
  fs::path previews(const std::string& hash) { return library().root() / "previews" / hash.substr(0, 16); }

  void exec(std::int64_t directory, const std::string& sql) {
    library().directory_dbs().get_pool(directory).get()->exec(sql);
  }

  // Directory 0 means the library's own database, other numbers a directory's. The result is text,
  // so counts compare as "0" or "1", and a missing row can be told from a NULL column.
  std::string value(std::int64_t directory, const std::string& sql) {
    auto connection = directory == 0 ? library().pool().get() : library().directory_dbs().get_pool(directory).get();
    SQLite::Statement query(*connection, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }

  // Also serves as an existence check: it gives "<no row>" once the image's record is gone.
  std::string hash_of(std::int64_t image, std::int64_t directory = 1) {
    return value(directory, "SELECT file_hash FROM images WHERE id = " + std::to_string(image));
  }
  std::string image_count(std::int64_t directory = 1) {
    return value(0, "SELECT image_count FROM watch_directories WHERE id = " + std::to_string(directory));
  }

  // query carries its own question mark, so that a test can also leave the parameters out
  // entirely.
  test::HttpResponse remove(std::int64_t image, const std::string& query, test::Headers headers = {},
                            std::optional<std::string> peer = std::nullopt) {
    return server.request("DELETE", fmt::format("/api/images/{}{}", image, query), std::move(headers), {},
                          std::move(peer));
  }

  // The claims repeat the row in users: same id, name, level and write permission. OR IGNORE lets
  // a test call this more than once. The token is made with the running server's secret and
  // expires an hour ahead.
  test::Headers lan_token() {
    library().pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server.state().jwt_secret)}};
  }

  // Joins status and message so that one comparison covers both, as in "404 Image not found". An
  // answer that isn't a JSON object falls back to its raw body instead of ending the test with an
  // exception.
  static std::string detail(const test::HttpResponse& answer) {
    try {
      return std::to_string(answer.status) + " " + answer.json().value("detail", answer.body);
    } catch (const std::exception&) {
      return std::to_string(answer.status) + " " + answer.body;
    }
  }

  test::TestServer server;
  test::TempDir media_dir;
  // Must stay below media_dir, since members are initialised in the order they are declared.
  fs::path media = media_dir.path();
};

}  // namespace

TEST_F(ImageDelete, RefusalsChangeNothing) {
  const auto photo = media / "photos" / "photo.png";
  const auto id = picture(photo, 10);
  add_directory(2, media / "private", "lan_visible = 0");
  // Image ids are counted per directory database, so this picture takes up the id that photo.png
  // has in directory 1. secret.png then gets an id that directory 1 doesn't have.
  picture(media / "private" / "first.png", 30, 2);
  const auto hidden = picture(media / "private" / "secret.png", 20, 2);
  // With equal ids the "another directory" case below would name an existing image and delete it.
  ASSERT_NE(hidden, id);
  const struct {
    std::string query;
    std::string expected;
    std::int64_t image;
  } cases[] = {
      {"", "400 directory_id is required", id},
      {"?library_id=primary", "400 directory_id is required", id},
      {"?directory_id=1", "400 library_id is required", id},
      {"?directory_id=1&library_id=nope", "404 Library 'nope' not found or not mounted", id},
      {"?directory_id=9&library_id=primary", "404 Directory not found", id},
      {"?directory_id=1&library_id=primary", "404 Image not found", 999},
      // The id exists, but in another directory.
      {"?directory_id=1&library_id=primary", "404 Image not found", hidden},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(remove(c.image, c.query)), c.expected) << c.query;
  // Only the status is compared: a delete_file value that can't be understood must refuse the
  // whole request, not count as false.
  EXPECT_EQ(remove(id, "?directory_id=1&library_id=primary&delete_file=yes").status, 400);
  // Hidden from a local-network caller: as if it did not exist.
  EXPECT_EQ(detail(remove(hidden, "?directory_id=2&library_id=primary&delete_file=true", lan_token(), LAN_PEER)),
            "404 Directory not found");

  EXPECT_TRUE(fs::exists(photo));
  EXPECT_TRUE(fs::exists(media / "private" / "secret.png"));
  // Compares the stored hash with one computed afresh from the file, so it covers the record and
  // the picture together.
  EXPECT_EQ(hash_of(id), services::importer::compute_quick_hash(photo));
  EXPECT_NE(hash_of(hidden, 2), "<no row>");
  EXPECT_EQ(image_count(), "1");
  EXPECT_TRUE(fs::exists(thumbnail(hash_of(id))));
}

TEST_F(ImageDelete, TheRecordGoesAndTheFileOnlyWhenAskedForWithTheContentNoImageShowsAnyMore) {
  const auto kept = media / "photos" / "kept.png";
  const auto kept_id = picture(kept, 10);
  // A row that hangs on the image, to show that its tags go along with it.
  exec(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(kept_id) + ", 1)");
  const auto kept_hash = hash_of(kept_id);
  // Started before the first delete, so the check for "[Media]" at the end covers all three.
  test::LogCapture log;

  EXPECT_EQ(remove(kept_id, "?directory_id=1&library_id=primary").body, R"({"deleted":true})");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(hash_of(kept_id), "<no row>");
  EXPECT_EQ(value(1, "SELECT COUNT(*) FROM image_files"), "0");
  EXPECT_EQ(value(1, "SELECT COUNT(*) FROM image_tags"), "0");
  EXPECT_EQ(image_count(), "0");
  EXPECT_FALSE(fs::exists(thumbnail(kept_hash)));
  EXPECT_FALSE(fs::exists(previews(kept_hash)));

  // The same content in two directories: the first delete keeps what the other still shows.
  add_directory(2, media / "other");
  const auto gone = media / "photos" / "gone.png";
  const auto first = picture(gone, 30);
  fs::copy_file(gone, media / "other" / "copy.png");
  const auto second = picture(media / "other" / "copy.png", 30, 2);
  const auto shared = hash_of(first);
  // The rest of the test depends on both directories recording the same hash; with different ones
  // the thumbnail would rightly go with the first delete.
  ASSERT_EQ(hash_of(second, 2), shared);
  exec(1, "UPDATE images SET file_hash = file_hash");
  // Sets the count to 0 while an image is still recorded, so that a plain subtraction would end at
  // -1.
  library().pool().get()->exec("UPDATE watch_directories SET image_count = 0 WHERE id = 1");

  EXPECT_EQ(remove(first, "?directory_id=1&library_id=primary&delete_file=true").body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(image_count(), "0");  // never below zero
  EXPECT_TRUE(fs::exists(thumbnail(shared)));
  EXPECT_TRUE(fs::exists(previews(shared)));
  // A recorded path already missing does not stop the delete.
  fs::remove(media / "other" / "copy.png");
  EXPECT_EQ(remove(second, "?directory_id=2&library_id=primary&delete_file=true").body, R"({"deleted":true})");
  // Directory 2 held the last image with this hash, so now the thumbnail and the preview frames go
  // as well.
  EXPECT_FALSE(fs::exists(thumbnail(shared)));
  EXPECT_FALSE(fs::exists(previews(shared)));
  EXPECT_EQ(image_count(2), "0");
  EXPECT_FALSE(log.contains("[Media]"));
  // No per-image lock entry may be left behind once the deletes are done; otherwise the table
  // would grow with each deleted image.
  EXPECT_EQ(services::images::image_lock_entries(), 0u);
}

TEST_F(ImageDelete, OnlyFilesInsideTheWatchedFolderThatStillHoldTheImageAreRemoved) {
  const auto photos = media / "photos";
  const auto outside = media / "outside";
  fs::create_directories(outside);
  const auto id = picture(photos / "photo.png", 10);
  const std::string hash = hash_of(id);
  // Copies the imported bytes exactly, so the hash of each copy matches and its location is the
  // one reason left to keep it.
  const auto same_content = [&](const fs::path& path) { fs::copy_file(photos / "photo.png", path); };

  same_content(outside / "elsewhere.png");          // recorded outside the root
  same_content(outside / "through-dots.png");       // reached with ".."
  fs::create_directory_symlink(outside, photos / "linked");  // a folder inside that leads outside
  same_content(outside / "via-link.png");
  same_content(outside / "target.png");
  fs::create_symlink(outside / "target.png", photos / "link.png");  // a link inside, to a file outside
  test::write_picture(photos / "changed.png", 64, 48, {200, 10, 10}, ".png");  // other content now
  // The strings are recorded as written: joining paths doesn't resolve "..", so the second still
  // begins with the watched folder's name and a plain prefix comparison would accept it. The third
  // does the same through a linked folder.
  const std::vector<std::string> recorded = {
      (outside / "elsewhere.png").string(), (photos / ".." / "outside" / "through-dots.png").string(),
      (photos / "linked" / "via-link.png").string(), (photos / "link.png").string(),
      (photos / "changed.png").string()};
  for (const auto& path : recorded)
    exec(1, fmt::format("INSERT INTO image_files (image_id, original_path, file_extension) VALUES ({}, '{}', 'png')",
                        id, path));
  test::LogCapture log;

  EXPECT_EQ(remove(id, "?directory_id=1&library_id=primary&delete_file=true").body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(photos / "photo.png"));
  // is_symlink looks at the entry itself, whereas exists would follow the link to its target.
  EXPECT_FALSE(fs::is_symlink(photos / "link.png"));  // the entry itself went...
  EXPECT_TRUE(fs::exists(outside / "target.png"));    // ...never what it pointed at
  for (const auto& name : {"elsewhere.png", "through-dots.png", "via-link.png"})
    EXPECT_TRUE(fs::exists(outside / name)) << name;
  EXPECT_TRUE(fs::exists(photos / "changed.png"));
  // One entry each for elsewhere.png, through-dots.png and via-link.png. link.png isn't among
  // them, because the entry itself lies in the watched folder.
  EXPECT_EQ(log.matching("lies outside its watched directory").size(), 3u);
  EXPECT_EQ(log.matching("holds other content now").size(), 1u);
  // Files that were kept don't hold up the delete: the record goes all the same.
  EXPECT_EQ(hash_of(id), "<no row>");
}

TEST_F(ImageDelete, HashesThatNameNoFileRemoveNothingOutsideTheLibrary) {
  const auto id = picture(media / "photos" / "photo.png", 10);
  // A crafted database: the thumbnail and preview names would walk out of their folders.
  exec(1, fmt::format("UPDATE images SET file_hash = '../victim' WHERE id = {}", id));
  const auto root = library().root();
  test::write_file(root / "victim.webp", "x");
  fs::create_directories(root / "victim");
  test::write_file(root / "victim" / "keep.txt", "x");
  test::LogCapture log;

  // Unusable names don't fail the request: the record is deleted, the derived files are left
  // alone, and the log says so.
  EXPECT_EQ(remove(id, "?directory_id=1&library_id=primary").body, R"({"deleted":true})");
  EXPECT_TRUE(fs::exists(root / "victim.webp"));
  EXPECT_TRUE(fs::exists(root / "victim" / "keep.txt"));
  EXPECT_TRUE(log.contains("[Media] Thumbnail and preview frames of image #"));
}
