/*
 * Writes fixture rows with plain SQL into a library's databases. The directory goes in first:
 * add_image then uses that directory's own database, while add_legacy_image puts the same rows
 * into library.db and ties each file to the directory by watch_directory_id. Both look up tag
 * names in library.db, then insert the image, its files and its tag links in that order, since the
 * later rows carry the id the image got. No transaction encloses these steps, so an exception
 * midway leaves the earlier rows in place.
 */
#include "support/image_library.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace quillmarsh::test {
namespace {

// SQLiteCpp's bind with a position alone binds NULL, which is how an absent value is stored.
template <class T>
void bind_optional(SQLite::Statement& statement, int position, const std::optional<T>& value) {
  if (value)
    statement.bind(position, *value);
  else
    statement.bind(position);
}

// For an optional 64-bit integer, overload resolution prefers this plain function to the template
// above.
void bind_optional(SQLite::Statement& statement, int position, const std::optional<std::int64_t>& value) {
  if (value)
    statement.bind(position, static_cast<int64_t>(*value));
  else
    statement.bind(position);
}

std::int64_t insert_image(SQLite::Database& db, const FixtureImage& image, const std::string& hash) {
  SQLite::Statement insert(db,
                           "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, "
                           "duration, rating, is_favorite, num_faces, min_detected_age, max_detected_age, "
                           "import_source, created_at, file_modified_at, prompt) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  bind_optional(insert, 1, image.id);
  // Needs at least one entry in files, as front() of an empty vector is undefined. The first file
  // names the image: hash "ab12" with extension "png" gives ab12.png.
  insert.bind(2, hash + "." + image.files.front().extension);
  bind_optional(insert, 3, image.original_filename);
  insert.bind(4, hash);
  bind_optional(insert, 5, image.width);
  bind_optional(insert, 6, image.height);
  bind_optional(insert, 7, image.file_size);
  bind_optional(insert, 8, image.duration);
  insert.bind(9, image.rating);
  insert.bind(10, image.is_favorite ? 1 : 0);
  bind_optional(insert, 11, image.num_faces);
  bind_optional(insert, 12, image.min_age);
  bind_optional(insert, 13, image.max_age);
  bind_optional(insert, 14, image.import_source);
  insert.bind(15, image.created_at);
  bind_optional(insert, 16, image.file_modified_at);
  bind_optional(insert, 17, image.prompt);
  insert.exec();
  // The last row id belongs to the connection, so it is read from the one that ran the insert.
  // This also yields the id when the database chose it.
  return db.getLastInsertRowid();
}

void insert_files(SQLite::Database& db, const FixtureImage& image, std::int64_t id, const std::string& hash,
                  std::optional<std::int64_t> watch_directory_id) {
  int n = 0;
  for (const auto& file : image.files) {
    // The argument of value_or is evaluated even when a path is given, so n counts such files too:
    // a given path followed by an absent one makes the second /fixture/<hash>-1.png.
    const std::string path = file.path.value_or(fmt::format("/fixture/{}-{}.{}", hash, n++, file.extension));
    // The parameter ?6 exists only in the first form. The bind further down depends on the same
    // condition, because binding a parameter the statement lacks throws.
    SQLite::Statement insert(db, watch_directory_id
                                     ? "INSERT INTO image_files (image_id, original_path, file_extension, file_status, "
                                       "curation_discarded_at, watch_directory_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                                     : "INSERT INTO image_files (image_id, original_path, file_extension, file_status, "
                                       "curation_discarded_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, static_cast<int64_t>(id));
    insert.bind(2, path);
    insert.bind(3, file.extension);
    insert.bind(4, file.status);
    if (file.discarded)
      insert.bind(5, "2024-01-02T00:00:00+00:00");
    else
      insert.bind(5);
    if (watch_directory_id) insert.bind(6, static_cast<int64_t>(*watch_directory_id));
    insert.exec();
  }
}

void link_tags(SQLite::Database& db, std::int64_t id, const std::vector<std::int64_t>& tags) {
  for (const std::int64_t tag : tags) {
    SQLite::Statement link(db, "INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)");
    link.bind(1, static_cast<int64_t>(id));
    link.bind(2, static_cast<int64_t>(tag));
    link.exec();
  }
}

}  // namespace

void ImageLibrary::add_directory_row(std::int64_t id, const FixtureDirectory& directory) {
  auto connection = library_.pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO watch_directories (id, path, name, lan_visible, public_access, family_safe, "
                           "show_images, show_videos) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind(1, static_cast<int64_t>(id));
  insert.bind(2, fmt::format("/fixture/directory-{}", id));
  insert.bind(3, directory.name);
  insert.bind(4, directory.lan_visible ? 1 : 0);
  insert.bind(5, directory.public_access ? 1 : 0);
  insert.bind(6, directory.family_safe ? 1 : 0);
  insert.bind(7, directory.show_images ? 1 : 0);
  insert.bind(8, directory.show_videos ? 1 : 0);
  insert.exec();
}

void ImageLibrary::add_directory(std::int64_t id, const FixtureDirectory& directory) {
  add_directory_row(id, directory);
  // OpenOrCreate makes the database now, so that add_image, which asks for the pool without naming
  // a mode, finds it there.
  library_.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
}

std::int64_t ImageLibrary::tag_id(const std::string& name, const std::string& category) {
  auto connection = library_.pool().get();
  // When the row clashes with an existing tag the insert does nothing, and that tag keeps its
  // category. An ignored insert leaves the last row id unchanged, so the id is selected by name
  // instead.
  SQLite::Statement insert(*connection, "INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)");
  insert.bind(1, name);
  insert.bind(2, category);
  insert.exec();
  SQLite::Statement query(*connection, "SELECT id FROM tags WHERE name = ?1");
  query.bind(1, name);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

std::int64_t ImageLibrary::add_image(std::int64_t directory_id, const FixtureImage& image) {
  // Sixteen hex digits, the first image getting f1c5000000000001. serial_ goes up even when the
  // image brings its own hash, so numbers may be skipped but do not repeat.
  const std::string hash = image.file_hash.value_or(fmt::format("{:016x}", 0xf1c5000000000000ULL + ++serial_));
  std::vector<std::int64_t> tags;
  for (const auto& name : image.tags) tags.push_back(tag_id(name));
  auto pool = library_.directory_dbs().get_pool(directory_id);
  auto connection = pool.get();
  const std::int64_t id = insert_image(*connection, image, hash);
  insert_files(*connection, image, id, hash, std::nullopt);
  link_tags(*connection, id, tags);
  return id;
}

std::int64_t ImageLibrary::add_legacy_image(std::int64_t directory_id, const FixtureImage& image) {
  // Shares serial_ with add_image: a legacy image added after one image there gets
  // 1e6ac00000000002.
  const std::string hash = image.file_hash.value_or(fmt::format("{:016x}", 0x1e6ac00000000000ULL + ++serial_));
  std::vector<std::int64_t> tags;
  // Tags are resolved before the connection below is taken, because tag_id takes one from the same
  // pool; the other way round, two would be held at once.
  for (const auto& name : image.tags) tags.push_back(tag_id(name));
  auto connection = library_.pool().get();
  const std::int64_t id = insert_image(*connection, image, hash);
  insert_files(*connection, image, id, hash, directory_id);
  link_tags(*connection, id, tags);
  return id;
}

void ImageLibrary::add_watch(std::int64_t directory_id, std::int64_t image_id, double position, bool completed) {
  auto connection = library_.pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO watch_history (image_id, directory_id, library_id, playback_position, "
                           "completed) VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.bind(1, static_cast<int64_t>(image_id));
  insert.bind(2, static_cast<int64_t>(directory_id));
  // Image ids can repeat between directories, each having its own database, so the row names the
  // image, the directory and the library together.
  insert.bind(3, library_.uuid());
  insert.bind(4, position);
  insert.bind(5, completed ? 1 : 0);
  insert.exec();
}

}  // namespace quillmarsh::test
