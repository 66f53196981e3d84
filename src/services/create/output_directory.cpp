/*
 * Puts the library's default save folder on disk and sees to it that a watch_directories row
 * stands behind it. ensure_output_directory runs the path: the folder is made and checked first,
 * then its text form is looked up in the library's database. A row with the right settings is
 * reused, with its own database, scan, watch and page access renewed; without a row, the ordinary
 * addition registers the folder. When a later step throws, nothing here undoes the earlier ones,
 * so the folder may remain.
 */
#include "services/create/output_directory.h"

#include "services/catalog/libraries.h"
#include "services/context.h"
#include "services/directories/scan.h"
#include "services/directories/watch.h"
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace quillmarsh::services::create {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

constexpr std::string_view OTHER_SETTINGS =
    "Created Images already exists with different settings. Enable Images only in Settings > Directories.";

DomainError io_error(const std::error_code& error) {
  return DomainError::internal(fmt::format("IO error: {}", error.message()));
}

// The folder, made when missing (one level only: the root exists), and
// proven to be a real folder rather than a file or a link.
fs::path make_folder(const fs::path& folder) {
  // EEXIST passes because a repeated call finds the folder in place; whatever else may bear that
  // name is refused below.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) throw io_error(std::error_code(errno, std::generic_category()));
  std::error_code error;
  // symlink_status looks at the entry itself, so a link to a folder counts as a link and fails the
  // next test; fs::status would follow it.
  const auto status = fs::symlink_status(folder, error);
  if (error) throw io_error(error);
  if (!fs::is_directory(status)) throw DomainError::invalid("Created Images must be a real directory");
  return folder;
}

// The id of the folder's registration when it is one this route may reuse;
// nothing without one.
std::optional<std::int64_t> find_created_images_row(const db::library::Library& library, const std::string& path) {
  auto connection = catalog::connect(library.pool());
  try {
    SQLite::Statement query(*connection,
                            "SELECT id,enabled,show_images,show_videos,show_music FROM watch_directories WHERE path=?1");
    query.bind(1, path);
    if (!query.executeStep()) return std::nullopt;
    // Reuse needs enabled=1, images=1, videos=0 and music=0. A row of 1,1,1,0 throws rather than
    // giving nothing, since nothing would send the caller on to register the same path again. The
    // recursive flag is not judged here.
    const bool acceptable = query.getColumn(1).getInt64() == 1 && query.getColumn(2).getInt64() == 1 &&
                            query.getColumn(3).getInt64() == 0 && query.getColumn(4).getInt64() == 0;
    if (!acceptable) throw DomainError::invalid(std::string(OTHER_SETTINGS));
    return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

bool read_directory_recursive(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = catalog::connect(library.pool());
  try {
    SQLite::Statement query(*connection, "SELECT recursive FROM watch_directories WHERE id=?1");
    query.bind(1, directory_id);
    // The id comes from an earlier query, so the row may have gone since.
    if (!query.executeStep()) throw DomainError::internal("Database error: Query returned no rows");
    return query.getColumn(0).getInt64() != 0;
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

// A registration made before: its database (made again when it went), a
// scan (the queue keeps one pending per directory), the watch and the
// page's access, as a fresh addition would have them.
void reuse_registration(const ServiceContext& context, const db::library::LibraryHandle& library, std::int64_t id,
                        const std::string& path) {
  // The database is opened before anything is queued or watched: if that fails, no scan, watch or
  // access is added.
  try {
    library->directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  } catch (const std::exception& error) {
    throw DomainError::internal(error.what());
  }
  // Scan and watch both take the stored flag, so they agree on depth even if the row is not
  // recursive.
  const bool recursive = read_directory_recursive(*library, id);
  task_queue::enqueue_task(context, task_queue::kTypeScanDirectory,
                           directories::scan_payload(*library, id, path, recursive), directories::SCAN_PRIORITY);
  if (auto watcher = context.directory_watcher.get())
    directory_watcher::add_watch(*watcher, id, path, recursive, library);
  context.allow_asset_directory(path);
}

}  // namespace

nlohmann::ordered_json to_json(const CreatedImagesDirectory& directory) {
  nlohmann::ordered_json answer;
  answer["directory_id"] = directory.directory_id;
  answer["library_id"] = directory.library_id;
  answer["name"] = directory.name;
  answer["path"] = directory.path;
  return answer;
}

fs::path created_images_folder(const db::library::Library& library) {
  std::error_code error;
  // Resolves links and fails on a missing root. The row is found by exact path text, so a root /a
  // that links to /b must give the same path as /b itself.
  const fs::path root = fs::canonical(library.root(), error);
  if (error) throw io_error(error);
  return root / CREATED_IMAGES;
}

CreatedImagesDirectory ensure_output_directory(const ServiceContext& context, const db::library::LibraryHandle& library) {
  const fs::path folder = make_folder(created_images_folder(*library));
  const std::string path = util::utf8_lossy(folder.native());
  std::int64_t id = 0;
  // The look-up throws on a row with other settings, so neither branch runs for it and the row
  // stays as it was.
  if (const auto existing = find_created_images_row(*library, path)) {
    id = *existing;
    reuse_registration(context, library, id, path);
  } else {
    id = directories::watch_created_images(context, library, folder);
  }
  return {.directory_id = id, .library_id = library->uuid(), .name = std::string(CREATED_IMAGES), .path = path};
}

}  // namespace quillmarsh::services::create
