// A track's favourite mark, and its audio file and artwork as files: the
// targets of the stream_url and artwork_url of the track record
// (services/music/media.h). The files are answered by the file service.
#include "routes/music/handlers.h"

#include "routes/music/common.h"
#include "server/app_error.h"
#include "server/static_files.h"
#include "services/music/media.h"

#include <filesystem>
#include <memory>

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
using server::AppError;
using services::music::Media;

// The file service's answer for the media file, which must not be read as
// anything but its declared type.
server::Response media_response(const db::library::Library& library, const fs::path& path,
                                const server::Request& request) {
  auto opened = std::make_shared<server::OpenFile>(services::music::open_media(library, path).release());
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
    return services::music::set_favorite(*scope.library, scope.viewer, track_id, is_favorite);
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
    const fs::path path = services::music::media_path(*scope.library, scope.viewer, track_id, Media::Audio);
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
    const fs::path path = services::music::media_path(*scope.library, scope.viewer, track_id, Media::Artwork);
    server::Response response = media_response(*scope.library, path, *request);
    if (served(response)) {
      const bool current = services::music::is_current_artwork(scope.library->root(), path, version);
      response.set_header(http::field::cache_control,
                          current ? "public, max-age=31536000, immutable" : "no-cache");
    }
    return response;
  };
  co_return co_await server::run_blocking(*state->blocking_pool, work);
}

}  // namespace quillmarsh::routes::music
