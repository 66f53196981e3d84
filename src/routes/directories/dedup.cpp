/*
 * Removes repeated registrations of the same folder in two passes: first across libraries, keeping
 * the one that comes first in the registry's order, then within each library. The pool does the
 * reading and every removal, while the coroutine decides and counts. Only when something was
 * removed are listeners told and the watches refreshed.
 */
#include "routes/directories/dedup.h"

#include "routes/directories/frame.h"
#include "server/blocking.h"
#include "services/directories/dedup.h"
#include "util/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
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

// A path that one library registers twice yields two entries with the same rank, which the
// cross-library pass treats alike.
void read_library(const db::library::Library& library, std::size_t rank, PathMap& paths) {
  for (auto& [id, path] : services::directories::read_registrations(library))
    paths[std::move(path)].push_back({rank, id});
}

}  // namespace

boost::asio::awaitable<server::Response> dedup_directories(server::RequestContext& context) {
  auto state = context.state;
  auto& pool = *state->blocking_pool;
  const auto libraries = state->libraries.all_libraries();

  // Capturing libraries by reference works because the coroutine is suspended until the job ends,
  // which keeps the list alive.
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
    // Ranks 0, 2, 2 keep 0 and remove both entries of library 2. Ranks 1, 1 remove nothing here
    // and are left to the second pass.
    const std::size_t keep = std::min_element(registrations.begin(), registrations.end(), by_rank)->rank;
    for (const auto& registration : registrations) {
      if (registration.rank == keep) continue;
      const auto library = libraries[registration.rank];
      auto remove = [state, library, id = registration.id] {
        return services::directories::remove_registration(*library, id, *state->music_updates);
      };
      // A removal that reports false is neither counted nor logged.
      if (!co_await server::run_blocking(pool, remove)) continue;
      ++removed;
      log()->info("[Dedup] Removed cross-library duplicate: {} (id {} from lib {})", path, registration.id,
                  library->uuid());
    }
  }

  for (const auto& library : libraries) {
    auto within = [state, library] {
      return services::directories::remove_duplicates_in_library(*library, *state->music_updates);
    };
    removed += co_await server::run_blocking(pool, within);
  }

  if (removed > 0) {
    state->events.directories_changed();
    // Awaited before the answer, so the client hears of the removal only after the refresh has
    // finished.
    co_await refresh_watches(state);
  }
  co_return server::Response::json(
      {{"message", fmt::format("Removed {} duplicate directories", removed)}, {"removed", removed}});
}

}  // namespace quillmarsh::routes::directories
