/*
 * Opens a program state on a fresh data directory and gives its primary library a watched
 * directory. The constructor creates the state, takes the library from it and then registers the
 * media folder, which needs both. row and count reduce query results to plain values for
 * comparison.
 */
#include "support/library_fixture.h"

#include "support/media_fixtures.h"

namespace quillmarsh::test {

LibraryFixture::LibraryFixture(const std::string& columns) {
  state = app::AppState::create(data.path(), 0, 4);
  library = state->libraries.primary();
  add_directory(media, columns);
}

std::int64_t add_watch_directory(db::library::Library& library, const std::filesystem::path& path,
                                 const std::string& columns, std::optional<std::int64_t> id) {
  std::filesystem::create_directories(path);
  auto connection = library.pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)");
  // Without an id the parameter stays unbound and is inserted as NULL; the rowid read back below
  // serves as the id either way.
  if (id) insert.bind(1, *id);
  insert.bind(2, path.string());
  insert.bind(3, path.filename().string());
  insert.exec();
  const auto row_id = connection->getLastInsertRowid();
  // The text goes into the statement as it stands, so it must be valid SQL assignments:
  // "show_videos = 0" gives SET show_videos = 0.
  if (!columns.empty())
    connection->exec("UPDATE watch_directories SET " + columns + " WHERE id = " + std::to_string(row_id));
  library.directory_dbs().get_pool(row_id, db::OpenMode::OpenOrCreate);
  return row_id;
}

std::int64_t LibraryFixture::add_directory(const std::filesystem::path& path, const std::string& columns) {
  return add_watch_directory(*library, path, columns);
}

db::DbPool::Connection LibraryFixture::directory_db(std::int64_t id) const {
  return library->directory_dbs().get_pool(id).get();
}

std::string LibraryFixture::row(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  // Only the first row is read; values 1, NULL and x give "1|<null>|x".
  if (!query.executeStep()) return "<no row>";
  std::string text;
  for (int i = 0; i < query.getColumnCount(); ++i) {
    if (i) text += "|";
    text += query.getColumn(i).isNull() ? "<null>" : query.getColumn(i).getString();
  }
  return text;
}

std::int64_t LibraryFixture::count(SQLite::Database& db, const std::string& sql) {
  return db.execAndGet(sql).getInt64();
}

void LibraryFixture::picture(const std::filesystem::path& path, int shade) const {
  std::filesystem::create_directories(path.parent_path());
  write_picture(path, 8, 8, {static_cast<double>(shade), 40, 90}, ".png");
}

}  // namespace quillmarsh::test
