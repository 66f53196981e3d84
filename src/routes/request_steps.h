// The steps a route takes before it calls its service, written once: which
// library a request addresses, a connection of a pool, the database of one
// directory the request names, a walk over the directory databases a caller may see,
// and the ratings a caller may see. Tags use them now; every route that
// reads across a library's directories should.
//
// Failures are AppError (or a service's DomainError, which the dispatcher
// answers the same way):
//   404 "Library '{}' not found or not mounted"  library_id names no library
//   500 "Connection pool error: {}"              no connection in time
//   404 the route's own text                     a named directory fails its check
//   500 the failure's own text                   a named directory cannot be opened
//
// Nothing here creates a database: directory pools are asked for in the
// existing-only mode, so a directory whose file is gone is passed over (in
// a walk) or not found (when named), and no empty file appears for it.
//
// Every function but resolve_library and allowed_ratings blocks: call them
// from the blocking pool.
#pragma once

#include "app/state.h"
#include "db/library.h"
#include "db/pool.h"
#include "routes/visibility.h"
#include "services/directory_walk.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::routes::request_steps {

// Absent or exactly "primary": the primary library; any other text goes to
// the registry, which also knows the primary library by its uuid. The id
// is taken as sent: no trimming, no case folding ("Primary" is not found).
db::library::LibraryHandle resolve_library(const app::AppState& state, const std::optional<std::string>& library_id);

// A connection of `pool`; the connection goes back when it is dropped.
db::DbPool::Connection connection(const db::DbPool& pool);
// A connection of the library's own library.db.
db::DbPool::Connection library_connection(const db::library::Library& library);

// How a route makes sure a directory it is named exists before its pool is
// opened: its database file, or its watch_directories row (asked on
// `library_db`). Either way a database that is missing is not created.
enum class DirectoryCheck { DatabaseFile, WatchRow };

// The pool of the directory's database, or NotFound `not_found` when the
// check fails or the database file is missing.
db::DbPool directory_pool(const db::library::Library& library, std::int64_t directory_id, DirectoryCheck check,
                          std::string_view not_found, SQLite::Database* library_db = nullptr);

// Who is asking, as far as a read across directories cares: the directories
// the caller may see (nothing: every directory, no restriction) and the
// ratings of the images it may see.
struct ContentScope {
  std::optional<visibility::DirectorySet> directories;
  std::vector<std::string> ratings;

  // Off the host machine, or under the family-mode lock.
  bool restricted() const { return directories.has_value(); }
};

// "pg" and "pg13" under the family-mode lock, otherwise all five ratings.
std::vector<std::string> allowed_ratings(bool family_mode_locked);

// The viewer's scope on a connection of the library's library.db: no query
// for the unrestricted viewer; Internal "Failed to query visible
// directories: {}" when the directories cannot be read.
ContentScope content_scope(SQLite::Database& library_db, const visibility::Viewer& viewer);

// The walk over a library's visible directory databases (services/directory_walk.h).
using services::for_each_directory;

}  // namespace quillmarsh::routes::request_steps
