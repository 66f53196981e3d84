// What every music route shares: the query record, the library and viewer a
// request addresses, and the step that runs a service call on the blocking
// pool and answers its JSON. The music feature itself (its queries, rules
// and records) is services/music/.
#pragma once

#include "app/state.h"
#include "db/library.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/http.h"
#include "services/music/records.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::music {

// The query string of every music route; each route reads what it needs.
struct MusicQuery {
  std::optional<std::string> library_id;
  std::optional<std::string> q;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;
  std::optional<bool> favorites_only;
  std::optional<std::int64_t> directory_id;
  std::optional<std::int64_t> collection_id;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> exclude_ids;
};
QUILLMARSH_RECORD(MusicQuery, OPTIONAL(library_id), OPTIONAL(q), OPTIONAL(artist), OPTIONAL(album), OPTIONAL(genre),
                  OPTIONAL(year), OPTIONAL(favorites_only), OPTIONAL(directory_id), OPTIONAL(collection_id),
                  OPTIONAL(page), OPTIONAL(per_page), OPTIONAL(limit), OPTIONAL(exclude_ids));

// The filters and paging of the two listings.
services::music::ListQuery list_query(const MusicQuery& query);

// The library a request addresses and who is asking. No database work:
// callable on the request's own thread.
struct MusicScope {
  db::library::LibraryHandle library;
  visibility::Viewer viewer;
};
MusicScope music_scope(const server::RequestContext& context, const MusicQuery& query);

// Runs `work` (a named local returning json) on the blocking pool and
// answers it as JSON. An SQLite failure is answered by the dispatcher as 500
// "Database error: {}".
template <class Work>
boost::asio::awaitable<server::Response> answer_json(app::AppState& state, const Work& work) {
  const nlohmann::json result = co_await server::run_blocking(*state.blocking_pool, work);
  co_return server::Response::json(result);
}

}  // namespace quillmarsh::routes::music
