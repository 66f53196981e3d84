// What every route under /api/directories shares: the `library_id` query
// and the library it names, the visibility check of one directory, the
// connection of a library's database, and the resynchronisation of the
// directory watcher after `watch_directories` changed. The scan task they
// queue is services/directories/scan.h.
//
// A directory hidden from the caller (routes/visibility.h) answers exactly
// as one that does not exist: 404 "Directory not found".
//
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/extract.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::routes::directories {

struct LibraryQuery {
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(LibraryQuery, OPTIONAL(library_id));

// NotFound "Directory not found" when `viewer` may not see the directory
// (its row does not let the caller through, or there is no row). The
// unrestricted viewer passes without a query. Blocking.
void require_visible(const db::library::Library& library, std::int64_t directory_id,
                     const visibility::Viewer& viewer);

// Brings the watched roots (db/watched_roots.h) and the directory watcher's
// watches in line with the directories of every open library, on the
// blocking pool; only the roots while the watcher has not started.
boost::asio::awaitable<void> refresh_watches(std::shared_ptr<app::AppState> state);

// The blocking work of a route on one directory, given the directory id of
// its path, the library its `library_id` names and the caller's view.
using DirectoryWork = nlohmann::json (*)(const app::AppState& state, const db::library::Library& library,
                                         std::int64_t directory_id, const visibility::Viewer& viewer);

// Answers a route on one directory: reads `directory_id` and `library_id`,
// resolves the library, and runs `work` on the blocking pool; its JSON is the
// answer. A plain function, not a lambda: a lambda passed straight into a
// coroutine's parameter is destroyed twice by GCC 12.
boost::asio::awaitable<server::Response> answer_for_directory(server::RequestContext& context, DirectoryWork work);

}  // namespace quillmarsh::routes::directories
