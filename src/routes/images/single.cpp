/*
 * Finds the file behind an image id and serves it. Resolving reads the content hash and the
 * candidate paths from a database the viewer may use, gives the connection back, and only then
 * picks the current file; answering checks that the path is reachable, opens it inside the watched
 * folders and builds the response from that open descriptor. serve_media_file runs these as two
 * successive jobs on the blocking pool. The visibility and hash helpers are also used by the
 * preview frame routes, so a change to them reaches those too.
 */
#include "routes/images/single.h"

#include "db/directory_db.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/static_files.h"
#include "services/catalog/libraries.h"
#include "services/containment.h"
#include "services/file_tracker/presence.h"
#include "services/images/image_files.h"
#include "util/log.h"
#include "util/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace quillmarsh::routes::images {
namespace {

using server::AppError;
namespace fs = std::filesystem;
namespace http = server::http;

std::shared_ptr<spdlog::logger> media_log() { return util::log::get("quillmarsh_lib::routes::images::single"); }

// Browsers show these themselves; anything else (a page, a script, SVG with
// its scripts) would run in the API's origin if it were shown inline.
bool shown_inline(std::string_view content_type) {
  // "image/png" is shown, while "image/svg+xml" is caught by the prefix and "text/html" matches
  // nothing; both of these are sent as attachments.
  if (content_type.starts_with("image/")) return !content_type.starts_with("image/svg");
  return content_type.starts_with("video/") || content_type.starts_with("audio/");
}

// Gives the number and its standard phrase for the log, such as "404 Not Found".
std::string status_text(http::status status) {
  return fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status)));
}

// The availability check and the file service's answer for a resolved path.
// The file is served only from where it really is once opened: a record
// whose file became a link to somewhere outside the library's watched
// folders answers as a missing file.
server::Response answer_media_file(const fs::path& path, const services::containment::WatchedFolders& folders,
                                   const server::Request& request, std::int64_t image_id,
                                   const std::string& directory_id, const std::string& library_id) {
  // Asked before opening, because a failed open alone would not tell an unplugged drive (503, may
  // come back) from a file that is gone (404).
  switch (services::file_tracker::classify_missing_path(path)) {
    case services::file_tracker::PathAvailability::DriveOffline:
      media_log()->warn("[Media] Drive offline for image_id={} directory_id={} library_id={} path={}", image_id,
                        directory_id, library_id, path.string());
      throw AppError::service_unavailable("Drive is offline");
    case services::file_tracker::PathAvailability::Missing:
      media_log()->warn("[Media] File missing for image_id={} directory_id={} library_id={} path={}", image_id,
                        directory_id, library_id, path.string());
      throw AppError::not_found("File not found on disk");
    case services::file_tracker::PathAvailability::Present:
      break;
  }
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOCTTY keeps a terminal device
  // from becoming the process's controlling terminal.
  util::UniqueFd fd = services::containment::open_inside(folders, path, O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    media_log()->warn("[Media] File outside the watched folders for image_id={} directory_id={} library_id={} path={}",
                      image_id, directory_id, library_id, path.string());
    // Same answer as for a missing file, so the caller can't tell the two apart; only the log
    // does.
    throw AppError::not_found("File not found on disk");
  }
  const std::string_view content_type = server::mime_type_for(path);
  // release() hands the descriptor to OpenFile, so the local handle no longer closes it when this
  // function returns.
  server::Response response =
      server::file_response(path, std::make_shared<server::OpenFile>(fd.release()), request, content_type);
  // The type is derived from the path, so browsers are told to keep to it and not guess another
  // from the bytes.
  response.set_header("X-Content-Type-Options", "nosniff");
  if (!shown_inline(content_type)) response.set_header(http::field::content_disposition, "attachment");
  return response;
}

}  // namespace

std::string read_image_hash(SQLite::Database& db, std::int64_t image_id) {
  return services::images::read_image_hash(db, image_id);
}

db::DbPool visible_directory_pool(const db::library::Library& library, std::int64_t directory_id,
                                  const visibility::Viewer& viewer) {
  // A hidden directory answers as a missing one.
  if (!visibility::is_directory_visible(library, directory_id, viewer)) throw AppError::not_found("Directory not found");
  // Uses the same message as the visibility failure above, so the text doesn't reveal whether a
  // directory is hidden or absent.
  return request_steps::directory_pool(library, directory_id, request_steps::DirectoryCheck::DatabaseFile,
                                       "Directory not found");
}

std::string current_image_hash(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                               const visibility::Viewer& viewer) {
  const auto pool = visible_directory_pool(library, directory_id, viewer);
  // The temporary connection lasts until the end of this statement, long enough for the read.
  return read_image_hash(*request_steps::connection(pool), image_id);
}

// The visible ids go into the search instead of being tested on its result: several directories
// can hold the same id, and a single hit checked afterwards might be a hidden one.
std::optional<std::int64_t> find_visible_image_directory(const db::library::Library& library, std::int64_t image_id,
                                                         const visibility::Viewer& viewer) {
  return db::directory_db::find_image_directory(library.directory_dbs(), image_id,
                                                visibility::load_visible_directory_ids(library, viewer));
}

bool legacy_image_visible(SQLite::Database& library_db, std::int64_t image_id, const visibility::Viewer& viewer) {
  return services::images::library_db_image_visible(library_db, image_id, viewer);
}

// Takes the file's path from the directory's own database. Visibility is decided for the directory
// as a whole, in visible_directory_pool, before any row is read.
ResolvedFile resolve_current_image_file(const db::library::Library& library, std::int64_t directory_id,
                                        std::int64_t image_id, const visibility::Viewer& viewer) {
  const auto pool = visible_directory_pool(library, directory_id, viewer);
  std::string hash;
  std::vector<std::string> paths;
  {
    // Held only for the two reads; choosing among several files may hash them, which would
    // otherwise keep a pooled connection busy for as long as the disk takes.
    auto connection = request_steps::connection(pool);
    hash = read_image_hash(*connection, image_id);
    // Discarded files count here, unlike in the preview frame list, so a discarded image can still
    // be fetched.
    paths = services::images::live_file_paths(*connection, image_id, services::images::LiveFiles::All);
  }
  return services::images::choose_current_file(std::move(hash), paths);
}

// The same for an image kept in library.db. There is no directory to test, so visibility is
// checked for the image itself, ahead of the reads and on the same connection.
ResolvedFile resolve_current_image_file(const db::DbPool& library_pool, std::int64_t image_id,
                                        const visibility::Viewer& viewer) {
  std::string hash;
  std::vector<std::string> paths;
  {
    // Hashing among several files happens after the connection is back.
    auto connection = request_steps::connection(library_pool);
    if (!legacy_image_visible(*connection, image_id, viewer)) throw AppError::not_found("Image not found");
    hash = read_image_hash(*connection, image_id);
    paths = services::images::live_file_paths(*connection, image_id, services::images::LiveFiles::All);
  }
  return services::images::choose_current_file(std::move(hash), paths);
}

// True when no directory database is listed under the base directory. Callers use it to decide
// whether an image id without a directory can be answered.
bool keeps_images_in_library_db(const db::library::Library& library) {
  return db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir()).empty();
}

db::DbPool visible_library_image_pool(const db::library::Library& library, std::int64_t image_id,
                                      const visibility::Viewer& viewer) {
  {
    // The block returns this connection before the pool is handed out, so a caller taking its own
    // does not need two at once.
    auto connection = request_steps::library_connection(library);
    if (!legacy_image_visible(*connection, image_id, viewer)) throw AppError::not_found("Image not found");
  }
  return library.pool();
}

// The viewer, state and request come in as references and are used after suspension, so the caller
// must keep them alive until the coroutine ends; get_image_file does so by awaiting it directly.
boost::asio::awaitable<server::Response> serve_media_file(const std::shared_ptr<app::AppState>& state,
                                                          const visibility::Viewer& viewer, std::int64_t image_id,
                                                          std::optional<std::int64_t> directory_id,
                                                          std::optional<std::string> library_id,
                                                          std::optional<std::string> file_hash,
                                                          const server::Request& request) {
  if (!directory_id) {
    // Only a library without directory databases answers for a bare id.
    const auto library = request_steps::resolve_library(*state, library_id);
    // Listing the directory databases may touch the disk, so even this test goes to the blocking
    // pool.
    auto single_database = [&] { return keeps_images_in_library_db(*library); };
    if (!co_await server::run_blocking(*state->blocking_pool, single_database))
      throw AppError::bad_request("directory_id is required");
  } else if (!library_id) {
    // A directory id is looked up within one library, so it is not quietly applied to the primary
    // one when no library is named.
    throw AppError::bad_request("library_id is required");
  }
  // These two texts serve only the log lines; the lookups use the optionals themselves.
  const std::string directory_text = directory_id ? std::to_string(*directory_id) : "none";
  const std::string library_text = library_id.value_or("primary");

  // Filled by the resolve job and read by the answer job. They need no lock, because the second
  // starts only after the first has been awaited.
  services::containment::WatchedFolders folders;
  auto resolve = [&] {
    const auto library = request_steps::resolve_library(*state, library_id);
    // Without a directory id, the test above has already established that this library keeps its
    // images in library.db.
    auto resolved = directory_id ? resolve_current_image_file(*library, *directory_id, image_id, viewer)
                                 : resolve_current_image_file(library->pool(), image_id, viewer);
    // The hash is optional: without one the caller gets whatever version is current, with one an
    // outdated URL fails instead of showing other content.
    if (file_hash && *file_hash != resolved.file_hash) throw AppError::not_found("Media version is no longer current");
    folders = services::containment::load_watched_folders(*library);
    return resolved.path;
  };
  // The library text may come straight from the query, so it is clipped before it reaches the log.
  auto report = [&](const std::exception& e) {
    media_log()->warn("[Media] Failed to resolve image_id={} directory_id={} library_id={}: {}", image_id,
                      directory_text, util::clip_for_echo(library_text), e.what());
  };
  fs::path path;
  // Both kinds of expected failure are logged with the ids and passed on unchanged; other
  // exceptions go through without this line.
  try {
    path = co_await server::run_blocking(*state->blocking_pool, resolve);
  } catch (const AppError& e) {
    report(e);
    throw;
  } catch (const util::DomainError& e) {
    report(e);
    throw;
  }

  // A separate job, outside the try block above: answer_media_file logs its own failures, so they
  // are not reported twice.
  auto answer = [&] { return answer_media_file(path, folders, request, image_id, directory_text, library_text); };
  server::Response response = co_await server::run_blocking(*state->blocking_pool, answer);
  // A 206 for part of a file counts as success; a status outside 200 to 299 is logged even though
  // no exception was thrown.
  const auto code = static_cast<unsigned>(response.status);
  if (code < 200 || code > 299)
    media_log()->warn("[Media] Non-success response for image_id={} directory_id={} library_id={} path={} status={}",
                      image_id, directory_text, library_text, path.string(), status_text(response.status));
  co_return response;
}

boost::asio::awaitable<server::Response> get_image_file(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  auto query = server::query_params<ImageFileQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  co_return co_await serve_media_file(context.state, viewer, image_id, query.directory_id, std::move(query.library_id),
                                      std::move(query.file_hash), context.request);
}

// Sends a whole file with headers that let caches keep it. Only for URLs that change with the
// content, since a cached copy may not be asked for again.
server::Response serve_immutable_file(const fs::path& path, std::string_view content_type) {
  struct stat info {};
  // Tested before opening, so that a directory, pipe or device is refused without being opened.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw AppError::not_found("File not found");
  auto io_error = [](int error) {
    return AppError::internal(fmt::format("IO error: {}", std::generic_category().message(error)));
  };
  // The path can change between the test and this open, and O_NONBLOCK keeps it from waiting if a
  // pipe has taken its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // errno is read as the argument, before building the message can overwrite it.
  if (fd < 0) throw io_error(errno);
  // The descriptor gets its owner before the next call that can throw.
  auto opened = std::make_shared<server::OpenFile>(fd);
  // Measures the opened file, not the path again, so Content-Length and the body's length agree
  // with the descriptor even if the path was replaced meanwhile.
  if (::fstat(opened->fd(), &info) != 0) throw io_error(errno);

  server::Response response;
  response.set_header(http::field::content_type, content_type);
  response.set_header(http::field::content_length, std::to_string(info.st_size));
  response.set_header(http::field::accept_ranges, "bytes");
  // 31536000 seconds are 365 days; "immutable" tells browsers not to revalidate within that time,
  // even on a reload.
  response.set_header(http::field::cache_control, "public, max-age=31536000, immutable");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.body = server::FileBody{path, 0, static_cast<std::uint64_t>(info.st_size), std::move(opened)};
  return response;
}

}  // namespace quillmarsh::routes::images
