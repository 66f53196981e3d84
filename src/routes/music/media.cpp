// A track's favourite mark, and its audio file and artwork as files: the
// targets of the stream_url and artwork_url of the track record.
#include "routes/music/handlers.h"

#include "routes/music/common.h"
#include "routes/request_steps.h"
#include "server/static_files.h"
#include "services/containment.h"
#include "services/importer/artwork.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

namespace quillmarsh::routes::music {

struct FavoriteBody {
  bool is_favorite = false;
};
QUILLMARSH_RECORD(FavoriteBody, REQUIRED(is_favorite));

// The artwork route's own key: the picture version its URL was made for.
struct ArtworkQuery {
  std::optional<std::string> v;
};
QUILLMARSH_RECORD(ArtworkQuery, OPTIONAL(v));

namespace {

namespace fs = std::filesystem;
namespace http = server::http;
using nlohmann::json;
using server::AppError;

enum class Media { Audio, Artwork };

json favorite_blocking(const db::library::Library& library, const visibility::Viewer& viewer, std::int64_t track_id,
                       bool is_favorite) {
  auto connection = request_steps::library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, viewer);
  std::string sql = "UPDATE music_tracks SET is_favorite=?1 WHERE id=?2";
  if (visible) sql += " AND directory_id IN (SELECT value FROM json_each(?3))";
  SQLite::Statement update(db, sql);
  update.bind(1, is_favorite ? 1 : 0);
  update.bind(2, track_id);
  if (visible) update.bind(3, visible_json(*visible));
  // A row that already held the value counts as changed, so a repeated
  // request answers the same.
  if (update.exec() == 0) throw AppError::not_found("Track not found");
  return json{{"id", track_id}, {"is_favorite", is_favorite}};
}

// The file a track's media route serves: its audio file, or its artwork
// (the track's own, else its album's). The connection is given back before
// the file is sent, so a long download holds none.
fs::path resolve_track_media_path(const db::library::Library& library, const visibility::Viewer& viewer,
                                  std::int64_t track_id, Media media) {
  const char* missing = media == Media::Audio ? "Track not found" : "Artwork unavailable";
  std::string path;
  {
    auto connection = request_steps::library_connection(library);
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
    if (!query.executeStep() || query.getColumn(0).isNull()) throw AppError::not_found(missing);
    const SQLite::Column column = query.getColumn(0);
    if (!column.isText()) throw AppError::internal("Database error: a media path is not text");
    path = column.getString();
  }
  // Symbolic links are followed, but only into the library's own folders (see open_media).
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) throw AppError::not_found("File unavailable");
  return path;
}

// Opens the media file where it really is: a track or a folder picture only
// inside the library's watched folders, extracted artwork only in the
// library's artwork folder, so a link to anywhere else answers as a missing
// file.
util::UniqueFd open_media(const db::library::Library& library, const fs::path& path) {
  constexpr int flags = O_NONBLOCK | O_NOCTTY;
  util::UniqueFd fd;
  if (services::importer::is_cached_artwork_path(library.root(), path.native())) {
    fd = services::containment::open_in_folder(services::importer::artwork_folder(library.root()), path, flags);
  } else {
    fd = services::containment::open_inside(services::containment::load_watched_folders(library), path, flags);
  }
  if (!fd) throw AppError::not_found("File unavailable");
  return fd;
}

// The file service's answer for the media file, which must not be read as
// anything but its declared type.
server::Response media_response(const db::library::Library& library, const fs::path& path,
                                const server::Request& request) {
  auto opened = std::make_shared<server::OpenFile>(open_media(library, path).release());
  server::Response response = server::file_response(path, std::move(opened), request, server::mime_type_for(path));
  // Gone between the look and the open.
  if (response.status == http::status::not_found) throw AppError::not_found("File unavailable");
  response.set_header("X-Content-Type-Options", "nosniff");
  return response;
}

bool served(const server::Response& response) {
  return response.status == http::status::ok || response.status == http::status::partial_content;
}

}  // namespace

Handler set_track_favorite(server::RequestContext& context) {
  const auto track_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const auto body = server::json_body<FavoriteBody>(context);
  const MusicScope scope = music_scope(context, query);
  auto state = context.state;
  auto work = [scope, track_id, is_favorite = body.is_favorite] {
    return favorite_blocking(*scope.library, scope.viewer, track_id, is_favorite);
  };
  co_return co_await answer_json(*state, work);
}

Handler get_track_file(server::RequestContext& context) {
  const auto track_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto state = context.state;
  const server::Request* request = &context.request;
  auto work = [scope, track_id, request] {
    const fs::path path = resolve_track_media_path(*scope.library, scope.viewer, track_id, Media::Audio);
    return media_response(*scope.library, path, *request);
  };
  co_return co_await server::run_blocking(*state->blocking_pool, work);
}

// A picture from the music-artwork folder is named by its content, so an
// answer to the URL of that very version may be kept for good. Folder
// pictures change under one name; they, and requests for another version or
// none, are checked again on every use.
Handler get_track_artwork(server::RequestContext& context) {
  const auto track_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  auto version = server::query_params<ArtworkQuery>(context).v;
  const MusicScope scope = music_scope(context, query);
  auto state = context.state;
  const server::Request* request = &context.request;
  auto work = [scope, track_id, version, request] {
    const fs::path path = resolve_track_media_path(*scope.library, scope.viewer, track_id, Media::Artwork);
    server::Response response = media_response(*scope.library, path, *request);
    if (served(response)) {
      const auto served_version = artwork_version(scope.library->root(), path.native());
      const bool current = version && served_version == version;
      response.set_header(http::field::cache_control,
                          current ? "public, max-age=31536000, immutable" : "no-cache");
    }
    return response;
  };
  co_return co_await server::run_blocking(*state->blocking_pool, work);
}

}  // namespace quillmarsh::routes::music
