/*
 * Sets a track's favourite mark and finds and opens the file behind its audio or artwork.
 * media_path turns a track id into a path under the viewer's visibility, and open_media then opens
 * such a path only within the permitted folders, so they are called in that order.
 * is_current_artwork compares a requested version with the one carried by the picture's file name.
 */
#include "services/music/media.h"

#include "services/containment.h"
#include "services/importer/artwork.h"
#include "services/music/records.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>

#include <string>
#include <system_error>

namespace quillmarsh::services::music {

namespace fs = std::filesystem;
using nlohmann::json;
using util::DomainError;

json set_favorite(const db::library::Library& library, const visibility::Viewer& viewer, std::int64_t track_id,
                  bool is_favorite) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, viewer);
  std::string sql = "UPDATE music_tracks SET is_favorite=?1 WHERE id=?2";
  // A hidden track matches no row, exactly like a missing one, so both end in the same error
  // below.
  if (visible) sql += " AND directory_id IN (SELECT value FROM json_each(?3))";
  SQLite::Statement update(db, sql);
  update.bind(1, is_favorite ? 1 : 0);
  update.bind(2, track_id);
  if (visible) update.bind(3, visible_json(*visible));
  // A row that already held the value counts as changed, so a repeated
  // request answers the same.
  if (update.exec() == 0) throw DomainError::not_found("Track not found");
  return json{{"id", track_id}, {"is_favorite", is_favorite}};
}

fs::path media_path(const db::library::Library& library, const visibility::Viewer& viewer, std::int64_t track_id,
                    Media media) {
  const char* missing = media == Media::Audio ? "Track not found" : "Artwork unavailable";
  std::string path;
  {
    // This block ends before the file is looked at, so a slow disk does not keep the connection
    // from other requests.
    auto connection = library_connection(library);
    SQLite::Database& db = *connection;
    const Visible visible = visible_directories(db, viewer);
    std::string sql = media == Media::Audio
                          ? "SELECT t.path FROM music_tracks t WHERE t.id=?1 AND t.is_available=1"
                          : "SELECT COALESCE(t.artwork_path,a.artwork_path) FROM music_tracks t JOIN music_albums a "
                            "ON a.id=t.album_id WHERE t.id=?1 AND t.is_available=1";
    if (visible) sql += " AND t.directory_id IN (SELECT value FROM json_each(?2))";
    SQLite::Statement query(db, sql);
    query.bind(1, track_id);
    if (visible) query.bind(2, visible_json(*visible));
    // No matching row and a NULL path give the same error. For artwork, NULL means that neither
    // the track nor its album has a picture.
    if (!query.executeStep() || query.getColumn(0).isNull()) throw DomainError::not_found(missing);
    const SQLite::Column column = query.getColumn(0);
    if (!column.isText()) throw DomainError::internal("Database error: a media path is not text");
    path = column.getString();
  }
  // Symbolic links are followed, but only into the library's own folders (see open_media).
  std::error_code error;
  // The status is that of a link's target, so a link to a regular file passes here, while a
  // directory or a dangling link does not.
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) throw DomainError::not_found("File unavailable");
  return path;
}

util::UniqueFd open_media(const db::library::Library& library, const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  constexpr int flags = O_NONBLOCK | O_NOCTTY;
  util::UniqueFd fd;
  if (importer::is_cached_artwork_path(library.root(), path.native())) {
    fd = containment::open_in_folder(importer::artwork_folder(library.root()), path, flags);
  } else {
    fd = containment::open_inside(containment::load_watched_folders(library), path, flags);
  }
  if (!fd) throw DomainError::not_found("File unavailable");
  return fd;
}

bool is_current_artwork(const fs::path& library_root, const fs::path& path,
                        const std::optional<std::string>& requested) {
  // The check on `requested` comes first because two empty optionals compare equal: without it, a
  // picture that has no version would count as current for a request that names none. The
  // comparison is exact, so "3fa9" matches 3fa9.png in the artwork folder, but "3FA9" does not.
  return requested && artwork_version(library_root, path.native()) == requested;
}

}  // namespace quillmarsh::services::music
