/*
 * Sets up directory 1 over media/photos and gives tests short ways to add pictures, run SQL and
 * read single values. A picture is first written to disk and then passed through the program's
 * importer, so the rows that tests work on are the importer's own. Watched directories and users
 * are rows of the library database, while images and image_files are reached through a pool for
 * each directory, which is why many helpers take a directory id. refused_sources builds on all of
 * this by importing pictures and then changing a file or a row.
 */
#include "support/adjustment_fixture.h"

#include "server/middleware/access_control.h"
#include "services/importer/image_codec.h"
#include "services/importer/import.h"
#include "support/media_fixtures.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <ctime>

namespace quillmarsh::test {

namespace fs = std::filesystem;

AdjustmentFixture::AdjustmentFixture() {
  services::importer::ensure_image_codec();
  add_directory(1, media / "photos");
}

// `settings` goes into the UPDATE as SQL text, because a column name cannot be bound as a
// parameter. It runs after the insert, so columns it does not name keep what the insert gave them.
void AdjustmentFixture::add_directory(std::int64_t id, const fs::path& folder, const std::string& settings) {
  fs::create_directories(folder);
  auto connection = library().pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'Photos')");
  insert.bind(1, id);
  insert.bind(2, folder.string());
  insert.exec();
  if (!settings.empty()) connection->exec(fmt::format("UPDATE watch_directories SET {} WHERE id = {}", settings, id));
  // Opening with OpenOrCreate creates the directory's database now; exec and value later ask for
  // the same pool without naming a mode.
  library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
}

// EXPECT_EQ rather than ASSERT_EQ, as the latter cannot be used in a function that returns a
// value. A failed import therefore marks the test as failed but lets it run on, with id 0 if the
// importer gave none.
std::int64_t AdjustmentFixture::import(const fs::path& path, std::int64_t directory) {
  auto result = services::importer::import_file(server.state(), library(), path.string(), directory, false);
  EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
  return result.image_id.value_or(0);
}

std::int64_t AdjustmentFixture::picture(const std::string& name, const std::vector<double>& pixel, int width,
                                        int height, const std::string& format) {
  write_picture(media / "photos" / name, width, height, pixel, format);
  return import(media / "photos" / name);
}

void AdjustmentFixture::exec(const std::string& sql, std::int64_t directory) {
  library().directory_dbs().get_pool(directory).get()->exec(sql);
}

// Reads just the first row and gives its column as text, so an integer 1 comes back as "1". The
// two markers keep a missing row, a NULL and an empty string apart.
std::string AdjustmentFixture::value(std::int64_t directory, const std::string& sql) {
  auto connection = library().directory_dbs().get_pool(directory).get();
  SQLite::Statement query(*connection, sql);
  if (!query.executeStep()) return "<no row>";
  return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
}

std::string AdjustmentFixture::hash_of(std::int64_t image, std::int64_t directory) {
  return value(directory, "SELECT file_hash FROM images WHERE id = " + std::to_string(image));
}

Headers AdjustmentFixture::lan_token() {
  // OR IGNORE lets a test ask for several tokens: the second call finds user 5 already there. The
  // claims below repeat this row's id, name and access level, so the two must be changed together.
  library().pool().get()->exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (5, 'phone', 'x', 'local_network', 1)");
  server::middleware::access_control::Claims claims{
      5, "phone", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  // Signed with the running server's own secret, and valid for an hour from the call.
  const auto token = server::middleware::access_control::encode_claims(claims, server.state().jwt_secret);
  return {{"Authorization", "Bearer " + token}};
}

// A 404 with {"detail": "Image file not found"} becomes "404 Image file not found". JSON without a
// detail falls back to the whole body, and so does a body that is not JSON, by way of the
// exception.
std::string AdjustmentFixture::detail(const HttpResponse& answer) {
  try {
    return std::to_string(answer.status) + " " + answer.json().value("detail", answer.body);
  } catch (const std::exception&) {
    return std::to_string(answer.status) + " " + answer.body;
  }
}

// Call it once per fixture: it adds directory 2 and makes a symbolic link, and a second run would
// meet both already in place.
std::vector<AdjustmentFixture::SourceRefusal> AdjustmentFixture::refused_sources() {
  const auto photos = media / "photos";
  const auto image = picture("dot.png", {100, 150, 200});
  const std::string in_1 = "?library_id=primary&directory_id=1";
  // These three need no damage: the image is sound and only the query or the id is wrong. Where
  // the library is found, the expected text names it by its uuid although the query says
  // "primary".
  std::vector<SourceRefusal> refused = {
      {"unknown library", image, 1, "?library_id=nope&directory_id=1", false,
       "404 Library 'nope' not found or not mounted"},
      {"directory without its database", image, 9, "?library_id=primary&directory_id=9", false,
       fmt::format("404 Directory 9 not found in library '{}'", uuid())},
      {"unknown image", 5000, 1, in_1, false,
       fmt::format("404 Image 5000 not found in library '{}' directory 1", uuid())},
  };

  // A directory hidden from the caller is answered like a missing one.
  add_directory(2, media / "hidden", "lan_visible = 0");
  write_picture(media / "hidden" / "h.png", 2, 2, {1, 2, 3}, ".png");
  // The image is really imported into directory 2, so only the caller's place on the network
  // stands in the way. It is the one entry with from_lan set.
  refused.push_back({"hidden directory", import(media / "hidden" / "h.png", 2), 2, "?library_id=primary&directory_id=2",
                     true, fmt::format("404 Directory 2 not found in library '{}'", uuid())});

  // The one live file: a link, two paths, gone, none.
  const auto linked = picture("target.png", {1, 1, 1});
  fs::create_symlink(photos / "target.png", photos / "link.png");
  // The link leads to a sound picture inside the same folder, so the refusal can rest only on the
  // path being a link.
  exec(fmt::format("UPDATE image_files SET original_path = '{}' WHERE image_id = {}", (photos / "link.png").string(),
                   linked));
  refused.push_back({"symbolic link", linked, 1, in_1, false, "400 Image adjustments do not follow symbolic links"});

  const auto doubled = picture("twice.png", {2, 2, 2});
  write_picture(photos / "twice-copy.png", 1, 1, {2, 2, 2}, ".png");
  // Both rows are marked as existing and both files are on disk, so nothing tells which one is
  // meant.
  exec(fmt::format("INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
                   "VALUES ({}, '{}', 'png', 1, 'available')",
                   doubled, (photos / "twice-copy.png").string()));
  refused.push_back({"two live paths", doubled, 1, in_1, false,
                     "400 Image adjustment is ambiguous because multiple existing file paths share this image"});

  const auto gone = picture("gone.png", {3, 3, 3});
  // The row still says the file exists and only the disk disagrees. The next case is the reverse,
  // with the file in place and the row denying it, and the two answers differ by "on disk".
  fs::remove(photos / "gone.png");
  refused.push_back({"file gone", gone, 1, in_1, false, "404 Image file not found on disk"});

  const auto unrecorded = picture("unrecorded.png", {4, 4, 4});
  exec(fmt::format("UPDATE image_files SET file_exists = 0 WHERE image_id = {}", unrecorded));
  refused.push_back({"no live file row", unrecorded, 1, in_1, false, "404 Image file not found"});
  return refused;
}

}  // namespace quillmarsh::test
