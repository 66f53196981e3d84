/*
 * Finds the thumbnail of an image's current content in the library's thumbnails folder, makes it
 * when it is missing, and serves it. get_image_thumbnail settles the query, library and viewer in
 * the coroutine, then runs the database and disk steps in one blocking lambda. That lambda picks
 * the pool, reads the active hash, compares it with the URL's and looks for the file. On a miss it
 * hands the live paths to make_thumbnail_on_demand, whose outcome decides between serving the file
 * and a 404.
 */
#include "routes/images/thumbnail.h"

#include "routes/images/single.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "app/state.h"
#include "services/images/image_files.h"
#include "services/importer/hashing.h"
#include "services/importer/media_kinds.h"
#include "services/importer/thumbnails.h"
#include "util/work_files.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

namespace quillmarsh::routes::images {
namespace {

using server::AppError;
namespace fs = std::filesystem;

constexpr const char* STALE = "Thumbnail version is no longer current";
// Shared by a fresh refusal and a remembered one, so both give the client the same answer.
constexpr const char* REFUSED = "Thumbnail could not be made";

// stat follows symbolic links, so a link to a regular file passes; a failed stat counts as no
// file.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The current hash, refused when no live file is left that curation has not discarded.
std::string active_image_hash(const db::DbPool& pool, std::int64_t image_id) {
  return services::images::active_image_hash(*request_steps::connection(pool), image_id);
}

fs::path work_file_in(const fs::path& folder) { return folder / util::work_file_name(".webp"); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

OnDemandThumbnail make_thumbnail_on_demand(const fs::path& thumbnails_folder, std::string_view file_hash,
                                           const std::vector<std::string>& sources) {
  namespace importer = services::importer;
  // A successful rename must leave the file where get_image_thumbnail looks, which it works out
  // separately through ThumbnailSpec::path.
  const fs::path destination = thumbnails_folder / (std::string(file_hash.substr(0, 16)) + ".webp");
  bool refused = false;
  for (const auto& text : sources) {
    const fs::path source(text);
    if (!regular_file_at(source)) continue;
    // The work file shares the destination's folder, so the rename stays on one filesystem and
    // swaps the name in a single step.
    const fs::path work = work_file_in(thumbnails_folder);
    if (!importer::file_matches_image_hash(source, file_hash)) continue;
    const auto outcome = importer::is_video_file(text)
                             ? importer::make_video_thumbnail(source, work, importer::ON_REQUEST_THUMBNAIL_SIZE)
                             : importer::make_image_thumbnail(source, work, importer::ON_REQUEST_THUMBNAIL_SIZE);
    // Only what the content itself did counts: bytes that changed meanwhile say nothing of it.
    const bool still_same = importer::file_matches_image_hash(source, file_hash);
    if (outcome == importer::ThumbnailOutcome::Made && still_same) {
      std::error_code error;
      fs::rename(work, destination, error);
      // A failed rename still counts as Made when a regular file stands at the destination, as
      // when a concurrent request put it there.
      if (!error || regular_file_at(destination)) {
        remove_quietly(work);
        return OnDemandThumbnail::Made;
      }
    }
    remove_quietly(work);
    // One refusal does not end the search: if the first source is refused and the second succeeds,
    // the result is Made and no failure is remembered.
    if (outcome == importer::ThumbnailOutcome::Refused && still_same) refused = true;
  }
  if (!refused) return OnDemandThumbnail::NotMade;
  importer::remember_thumbnail_failure(thumbnails_folder, file_hash);
  return OnDemandThumbnail::Refused;
}

boost::asio::awaitable<server::Response> get_image_thumbnail(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<ImageFileQuery>(context);
  if (query.directory_id && !query.library_id) throw AppError::bad_request("library_id is required");
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  const auto viewer = visibility::viewer_of(context);

  // A bare id names an image of library.db, in a library that keeps its images nowhere else.
  auto image_pool = [&] {
    // The library_id check above has already passed here, so a directory id always comes with a
    // named library.
    if (query.directory_id) return visible_directory_pool(*library, *query.directory_id, viewer);
    if (!keeps_images_in_library_db(*library)) throw AppError::bad_request("directory_id is required");
    return visible_library_image_pool(*library, image_id, viewer);
  };
  // The lambda refers to locals of the coroutine, which therefore has to await it before they go
  // out of scope.
  auto answer = [&] {
    const auto pool = image_pool();
    const std::string hash = active_image_hash(pool, image_id);
    if (query.file_hash && *query.file_hash != hash) throw AppError::not_found(STALE);
    const fs::path thumbnail = services::importer::ThumbnailSpec::path(library->root(), hash);
    const fs::path folder = services::importer::ThumbnailSpec::folder(library->root());
    if (!metadata_readable(thumbnail)) {
      if (services::importer::thumbnail_failure_remembered(folder, hash)) throw AppError::not_found(REFUSED);
      const std::vector<std::string> sources = services::images::live_file_paths(
          *request_steps::connection(pool), image_id, services::images::LiveFiles::Undiscarded);
      if (sources.empty()) throw AppError::not_found("Image file not found");
      // The paths were read after the hash, so the hash is read again: had the image changed in
      // between, they would belong to another version.
      if (active_image_hash(pool, image_id) != hash) throw AppError::not_found(STALE);
      switch (make_thumbnail_on_demand(folder, hash, sources)) {
        case OnDemandThumbnail::Made:
          break;
        case OnDemandThumbnail::Refused:
          throw AppError::not_found(REFUSED);
        case OnDemandThumbnail::NotMade:
          throw AppError::not_found("Thumbnail not found");
      }
    }
    return serve_immutable_file(thumbnail, "image/webp");
  };
  co_return co_await server::run_blocking(*context.state->blocking_pool, answer);
}

}  // namespace quillmarsh::routes::images
