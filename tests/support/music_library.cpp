/*
 * Fills a library's tables with music rows through plain SQL and reads them back through the HTTP
 * routes. The MusicRows methods insert a row and answer its id, which a later row can refer to: a
 * track takes the ids of its directory and album. MusicListingTest then requests a listing from
 * its server and reduces the answer to ids, so a test can compare them with the ones it inserted.
 * lan_token adds an account and signs a matching token for requests that need a caller.
 */
#include "support/music_library.h"

#include "server/middleware/access_control.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <ctime>

namespace quillmarsh::test {

namespace {

// An empty optional becomes SQL NULL, through the bind overload that takes only an index, and not
// an empty string or 0.
template <class T>
void bind_optional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  if (value)
    statement.bind(index, *value);
  else
    statement.bind(index);
}

// Shared by the whole test process, so generated paths stay distinct across MusicRows objects and
// threads.
std::atomic<int> made_up_paths{0};

}  // namespace

void MusicRows::exec(const std::string& sql) const { library_.pool().get()->exec(sql); }

std::int64_t MusicRows::count(const std::string& sql) const {
  return library_.pool().get()->execAndGet(sql).getInt64();
}

// `settings` is pasted unquoted into the SET clause, so it must be valid SQL assignments separated
// by commas, with text values already quoted.
std::int64_t MusicRows::directory(const std::filesystem::path& path, const std::optional<std::string>& name,
                                  const std::string& settings) const {
  // One connection is kept for the whole method because SQLite tracks the last insert id per
  // connection; another one from the pool could answer a different id.
  auto connection = library_.pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)");
  insert.bind(1, path.string());
  bind_optional(insert, 2, name);
  insert.exec();
  const std::int64_t id = connection->getLastInsertRowid();
  if (!settings.empty())
    connection->exec("UPDATE watch_directories SET " + settings + " WHERE id = " + std::to_string(id));
  return id;
}

std::int64_t MusicRows::album(const MusicAlbumRow& row) const {
  auto connection = library_.pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO music_albums (album_key, title, artist, genre, year, artwork_path) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // Without a key of its own, an album gets artist and title joined by the unit separator 0x1f.
  // Artist "Artist" and title "Blue" give "Artist\x1fBlue", so two rows with the same artist and
  // title get the same key.
  insert.bind(1, row.key.empty() ? row.artist + "\x1f" + row.title : row.key);
  insert.bind(2, row.title);
  insert.bind(3, row.artist);
  bind_optional(insert, 4, row.genre);
  bind_optional(insert, 5, row.year);
  bind_optional(insert, 6, row.artwork);
  insert.exec();
  return connection->getLastInsertRowid();
}

std::int64_t MusicRows::track(const MusicTrackRow& row) const {
  auto connection = library_.pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, genre, year, "
                           "disc_number, track_number, duration, artwork_path, is_favorite, is_available) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  // The counter is raised before use, so the first generated path in a process is
  // /music/made-up-1.mp3.
  insert.bind(1, row.path.empty() ? "/music/made-up-" + std::to_string(++made_up_paths) + ".mp3" : row.path);
  insert.bind(2, row.directory_id);
  insert.bind(3, row.album_id);
  insert.bind(4, row.title);
  insert.bind(5, row.artist);
  bind_optional(insert, 6, row.genre);
  bind_optional(insert, 7, row.year);
  insert.bind(8, row.disc);
  insert.bind(9, row.number);
  // The C++ type chosen here decides whether SQLite is handed an integer or a floating-point
  // value. With integer_duration the fraction is cut off, so 180.7 is bound as 180.
  if (!row.duration)
    insert.bind(10);
  else if (row.integer_duration)
    insert.bind(10, static_cast<std::int64_t>(*row.duration));
  else
    insert.bind(10, *row.duration);
  bind_optional(insert, 11, row.artwork);
  insert.bind(12, row.favorite ? 1 : 0);
  insert.bind(13, row.available ? 1 : 0);
  insert.exec();
  return connection->getLastInsertRowid();
}

// The claims repeat the id, name, access level and write flag of the inserted row, so change both
// together. OR IGNORE lets a test call this repeatedly on one server. The token expires an hour
// after the call.
Headers lan_token(TestServer& server) {
  server.state().libraries.primary()->pool().get()->exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (41, 'listener', 'x', 'local_network', 1)");
  server::middleware::access_control::Claims claims{
      41, "listener", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  return {{"Authorization", "Bearer " + server::middleware::access_control::encode_claims(
                                              claims, server.state().jwt_secret)}};
}

// EXPECT_EQ records a wrong status without stopping, so the body is still parsed afterwards.
nlohmann::json MusicListingTest::get(const std::string& target) {
  const auto answer = server_.request("GET", target);
  EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
  return answer.json();
}

// listing_ serves twice, as the last part of the route and as the key of the array in the answer.
// `query` is appended as it stands and must bring its own leading "?".
std::vector<std::int64_t> MusicListingTest::ids(const std::string& query) {
  std::vector<std::int64_t> found;
  const auto answer = get("/api/music/" + listing_ + query);
  for (const auto& record : answer[listing_]) found.push_back(record["id"]);
  return found;
}

}  // namespace quillmarsh::test
