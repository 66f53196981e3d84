#include "routes/directories/dedup.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/importer/music.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

struct Registration {
  std::size_t rank = 0;  // the library's place in the registry's order
  std::int64_t id = 0;
};

// path -> its registrations, in the order read.
using PathMap = std::map<std::string, std::vector<Registration>>;

void read_library(const db::library::Library& library, std::size_t rank, PathMap& paths) {
  auto connection = request_steps::library_connection(library);
  try {
    SQLite::Statement query(*connection, "SELECT path, id FROM watch_directories");
    while (query.executeStep()) {
      if (!query.getColumn(0).isText() || !query.getColumn(1).isInteger()) continue;
      paths[query.getColumn(0).getString()].push_back({rank, query.getColumn(1).getInt64()});
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
}

// Music withdrawn, database deleted, row deleted; whether the row is gone.
// The first two may fail without stopping the removal. Blocking.
bool remove_registration(const db::library::Library& library, std::int64_t id, services::MusicUpdates& music_updates) {
  try {
    if (services::importer::mark_directory_music_unavailable(library, id)) music_updates.changed(library.uuid());
  } catch (const std::exception& e) {
    log()->warn("[Dedup] Failed to mark the music of directory {} unavailable: {}", id, e.what());
  }
  try {
    library.directory_dbs().delete_database(id);
  } catch (const std::exception& e) {
    log()->warn("[Dedup] Failed to delete the database of directory {}: {}", id, e.what());
  }
  try {
    auto connection = library.pool().get();
    SQLite::Statement remove(*connection, "DELETE FROM watch_directories WHERE id = ?1");
    remove.bind(1, id);
    remove.exec();
    return true;
  } catch (const std::exception& e) {
    log()->warn("[Dedup] Failed to remove directory {} of library {}: {}", id, library.uuid(), e.what());
    return false;
  }
}

}  // namespace

std::int64_t remove_duplicates_in_library(const db::library::Library& library, services::MusicUpdates& music_updates) {
  auto connection = request_steps::library_connection(library);
  std::vector<std::int64_t> doomed;
  try {
    SQLite::Statement query(*connection,
                            "SELECT id, path FROM watch_directories\n"
                            "  WHERE path IN (\n"
                            "    SELECT path FROM watch_directories GROUP BY path HAVING COUNT(*) > 1\n"
                            "  )\n"
                            "  ORDER BY path, id");
    std::set<std::string> seen;
    while (query.executeStep()) {
      if (!query.getColumn(0).isInteger() || !query.getColumn(1).isText()) continue;
      if (!seen.insert(query.getColumn(1).getString()).second) doomed.push_back(query.getColumn(0).getInt64());
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  for (const auto id : doomed) {
    if (services::importer::mark_directory_music_unavailable(library, id)) music_updates.changed(library.uuid());
    try {
      library.directory_dbs().delete_database(id);
    } catch (const std::exception& e) {
      log()->warn("[Dedup] Failed to delete the database of directory {}: {}", id, e.what());
    }
    try {
      SQLite::Statement remove(*connection, "DELETE FROM watch_directories WHERE id = ?1");
      remove.bind(1, id);
      remove.exec();
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }
  return static_cast<std::int64_t>(doomed.size());
}

boost::asio::awaitable<server::Response> dedup_directories(server::RequestContext& context) {
  auto state = context.state;
  auto& pool = *state->blocking_pool;
  const auto libraries = state->libraries.all_libraries();

  auto read = [&libraries] {
    PathMap paths;
    for (std::size_t rank = 0; rank < libraries.size(); ++rank) read_library(*libraries[rank], rank, paths);
    return paths;
  };
  const PathMap paths = co_await server::run_blocking(pool, read);

  std::int64_t removed = 0;
  for (const auto& [path, registrations] : paths) {
    if (registrations.size() < 2) continue;
    const auto by_rank = [](const Registration& a, const Registration& b) { return a.rank < b.rank; };
    const std::size_t keep = std::min_element(registrations.begin(), registrations.end(), by_rank)->rank;
    for (const auto& registration : registrations) {
      if (registration.rank == keep) continue;
      const auto library = libraries[registration.rank];
      auto remove = [state, library, id = registration.id] {
        return remove_registration(*library, id, *state->music_updates);
      };
      if (!co_await server::run_blocking(pool, remove)) continue;
      ++removed;
      log()->info("[Dedup] Removed cross-library duplicate: {} (id {} from lib {})", path, registration.id,
                  library->uuid());
    }
  }

  for (const auto& library : libraries) {
    auto within = [state, library] { return remove_duplicates_in_library(*library, *state->music_updates); };
    removed += co_await server::run_blocking(pool, within);
  }

  if (removed > 0) {
    state->events.directories_changed();
    co_await refresh_watches(state);
  }
  co_return server::Response::json(
      {{"message", fmt::format("Removed {} duplicate directories", removed)}, {"removed", removed}});
}

}  // namespace quillmarsh::routes::directories
