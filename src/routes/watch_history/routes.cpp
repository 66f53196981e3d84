// The five watch-history routes. Every one does its locating, legacy-row
// matching, visibility checks and statements in one task on the blocking
// pool; the request's own thread only decodes and answers.
#include "routes/watch_history/locate.h"
#include "routes/watch_history/router.h"

#include "app/state.h"
#include "routes/request_steps.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/http.h"
#include "services/catalog/filters.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::routes::watch_history {

struct WatchLocatorQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(WatchLocatorQuery, OPTIONAL(directory_id), OPTIONAL(library_id));

struct ContinueWatchingQuery {
  std::optional<std::int64_t> limit;
};
QUILLMARSH_RECORD(ContinueWatchingQuery, OPTIONAL(limit));

// The save body once `position` has been read as `playback_position`.
struct SavePositionBody {
  double playback_position = 0.0;
  double duration = 0.0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(SavePositionBody, DEFAULTED(playback_position), DEFAULTED(duration), OPTIONAL(directory_id),
                  OPTIONAL(library_id));

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;
using Handler = boost::asio::awaitable<server::Response>;

constexpr std::int64_t DEFAULT_LIMIT = 20;
constexpr std::int64_t MAX_LIMIT = 100;
// The share of a video after which it counts as watched.
constexpr double COMPLETED_AT = 0.9;

// The rows of a locator: its modern row, and the legacy rows that resolve
// to it (?1 uuid, ?2 directory, ?3 image, ?4 and ?5 the legacy flags).
constexpr const char* LOCATOR_ROWS =
    "WHERE image_id = ?3 AND ("
    "(library_id = ?1 AND directory_id = ?2) "
    "OR (?4 AND library_id IS NULL AND directory_id = ?2) "
    "OR (?5 AND library_id IS NULL AND directory_id IS NULL))";

double progress_of(double position, double duration) { return duration > 0 ? position / duration : 0.0; }

// NaN and infinities are no JSON numbers.
json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json watch_record(std::int64_t image_id, double position, double duration, bool completed,
                  std::optional<std::string> last_watched, const Locator& locator) {
  return json{
      {"completed", completed},
      {"directory_id", locator.directory_id},
      {"duration", number(duration)},
      {"image_id", image_id},
      {"last_watched", last_watched ? json(*last_watched) : json(nullptr)},
      {"library_id", locator.library_uuid},
      {"playback_position", number(position)},
      {"progress", number(progress_of(position, duration))},
  };
}

void bind_locator(SQLite::Statement& statement, const Locator& locator, std::int64_t image_id,
                  const LegacyMatch& legacy) {
  statement.bind(1, locator.library_uuid);
  statement.bind(2, locator.directory_id);
  statement.bind(3, image_id);
  statement.bind(4, legacy.with_directory ? 1 : 0);
  statement.bind(5, legacy.without_directory ? 1 : 0);
}

// The located image, if the viewer may see its directory; a hidden one is
// not told apart from a missing one.
std::optional<Locator> locate_visible(ImageFinder& finder, const app::AppState& state,
                                      const std::optional<std::string>& library_id,
                                      std::optional<std::int64_t> directory_id, std::int64_t image_id,
                                      const visibility::Viewer& viewer) {
  auto located = finder.locate_image(library_id, directory_id, image_id);
  if (!located) return std::nullopt;
  const auto library = state.libraries.get_library(located->library_uuid);
  if (!library || !visibility::is_directory_visible(*library, located->directory_id, viewer)) return std::nullopt;
  return located;
}

std::string not_found_text(std::int64_t image_id) { return fmt::format("Image {} was not found", image_id); }

json get_blocking(const app::AppState& state, const WatchLocatorQuery& query, std::int64_t image_id,
                  const visibility::Viewer& viewer) {
  ImageFinder finder(state.libraries);
  const auto located = locate_visible(finder, state, query.library_id, query.directory_id, image_id, viewer);
  if (!located) throw AppError::not_found(not_found_text(image_id));
  const auto& primary = *state.libraries.primary();
  const LegacyMatch legacy = match_legacy_rows(finder, primary, image_id, *located);

  auto connection = request_steps::library_connection(primary);
  try {
    // The modern row wins over a legacy one.
    SQLite::Statement row(*connection, std::string("SELECT playback_position, duration, completed, last_watched "
                                                   "FROM watch_history ") +
                                           LOCATOR_ROWS + " ORDER BY library_id IS NULL ASC, id DESC LIMIT 1");
    bind_locator(row, *located, image_id, legacy);
    if (!row.executeStep()) return watch_record(image_id, 0.0, 0.0, false, std::nullopt, *located);
    const SQLite::Column last_watched = row.getColumn(3);
    return watch_record(image_id, row.getColumn(0).getDouble(), row.getColumn(1).getDouble(),
                        row.getColumn(2).getInt64() != 0,
                        last_watched.isNull() ? std::nullopt : std::optional<std::string>(last_watched.getString()),
                        *located);
  } catch (const SQLite::Exception& e) {
    throw AppError::internal(e.what());
  }
}

json save_blocking(const app::AppState& state, const SavePositionBody& body, std::int64_t image_id,
                   const std::optional<std::string>& library_id, std::optional<std::int64_t> directory_id,
                   const visibility::Viewer& viewer) {
  ImageFinder finder(state.libraries);
  const auto located = locate_visible(finder, state, library_id, directory_id, image_id, viewer);
  if (!located)
    throw AppError::not_found(fmt::format("Image {} was not found at the requested watch-history locator", image_id));
  const auto& primary = *state.libraries.primary();
  const LegacyMatch legacy = match_legacy_rows(finder, primary, image_id, *located);

  const double position = body.playback_position;
  const double duration = body.duration;
  const bool completed = duration > 0 && position / duration >= COMPLETED_AT;

  auto connection = request_steps::library_connection(primary);
  // The legacy rows this save replaces go first; two saves of one locator
  // racing each other end with the last one's values.
  SQLite::Statement replaced(*connection,
                             "DELETE FROM watch_history WHERE library_id IS NULL AND image_id = ?1 AND ("
                             "(?2 AND directory_id = ?4) OR (?3 AND directory_id IS NULL))");
  replaced.bind(1, image_id);
  replaced.bind(2, legacy.with_directory ? 1 : 0);
  replaced.bind(3, legacy.without_directory ? 1 : 0);
  replaced.bind(4, located->directory_id);
  replaced.exec();

  SQLite::Statement upsert(*connection,
                           "INSERT INTO watch_history "
                           "(library_id, directory_id, image_id, playback_position, duration, completed, last_watched) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP) "
                           "ON CONFLICT(library_id, directory_id, image_id) DO UPDATE SET "
                           "playback_position = excluded.playback_position, duration = excluded.duration, "
                           "completed = excluded.completed, last_watched = CURRENT_TIMESTAMP");
  upsert.bind(1, located->library_uuid);
  upsert.bind(2, located->directory_id);
  upsert.bind(3, image_id);
  upsert.bind(4, position);
  upsert.bind(5, duration);
  upsert.bind(6, completed ? 1 : 0);
  upsert.exec();

  json saved = watch_record(image_id, position, duration, completed, std::nullopt, *located);
  saved.erase("last_watched");
  return saved;
}

json delete_blocking(const app::AppState& state, const WatchLocatorQuery& query, std::int64_t image_id,
                     const visibility::Viewer& viewer) {
  const std::string nothing = fmt::format("No watch history for image {}", image_id);
  ImageFinder finder(state.libraries);
  Locator locator;
  if (query.library_id && query.directory_id) {
    // Both parts name the row itself: the image is not looked up, so the
    // row of an image that is gone can still be forgotten.
    const auto library = resolve_library(state.libraries, *query.library_id);
    if (!library) throw AppError::not_found(fmt::format("Library {} was not found", *query.library_id));
    if (!visibility::is_directory_visible(*library, *query.directory_id, viewer)) throw AppError::not_found(nothing);
    locator = Locator{library->uuid(), *query.directory_id};
  } else {
    auto located = locate_visible(finder, state, query.library_id, query.directory_id, image_id, viewer);
    if (!located) throw AppError::not_found(not_found_text(image_id));
    locator = std::move(*located);
  }
  const auto& primary = *state.libraries.primary();
  const LegacyMatch legacy = match_legacy_rows(finder, primary, image_id, locator);

  auto connection = request_steps::library_connection(primary);
  SQLite::Statement remove(*connection, std::string("DELETE FROM watch_history ") + LOCATOR_ROWS);
  bind_locator(remove, locator, image_id, legacy);
  if (remove.exec() == 0) throw AppError::not_found(nothing);
  return json{{"directory_id", locator.directory_id},
              {"image_id", image_id},
              {"library_id", locator.library_uuid},
              {"success", true}};
}

json clear_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto& primary = *state.libraries.primary();
  if (viewer.unrestricted()) {
    auto connection = request_steps::library_connection(primary);
    return json{{"deleted", connection->exec("DELETE FROM watch_history")}, {"success", true}};
  }
  // A restricted caller forgets only the positions of directories it may
  // see; rows it cannot place (no library, no directory, a library not
  // mounted now) are not its to forget.
  std::int64_t deleted = 0;
  for (const auto& library : state.libraries.all_libraries()) {
    const auto visible = visibility::load_visible_directory_ids(*library, viewer);
    if (!visible || visible->empty()) continue;
    const std::vector<std::int64_t> ids(visible->begin(), visible->end());
    auto connection = request_steps::library_connection(primary);
    SQLite::Statement remove(*connection,
                             "DELETE FROM watch_history WHERE library_id = ?1 "
                             "AND directory_id IN (SELECT value FROM json_each(?2))");
    remove.bind(1, library->uuid());
    remove.bind(2, services::catalog::json_id_array(ids));
    deleted += remove.exec();
  }
  return json{{"deleted", deleted}, {"success", true}};
}

struct Candidate {
  std::int64_t image_id = 0;
  double position = 0;
  double duration = 0;
  std::optional<std::string> last_watched;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

std::vector<Candidate> unfinished_positions(const db::library::Library& primary) {
  auto connection = request_steps::library_connection(primary);
  // Equal times put the later row first.
  SQLite::Statement rows(*connection,
                         "SELECT image_id, playback_position, duration, last_watched, directory_id, library_id "
                         "FROM watch_history WHERE completed = 0 AND playback_position > 0 "
                         "ORDER BY last_watched DESC, id DESC");
  std::vector<Candidate> candidates;
  while (rows.executeStep()) {
    const SQLite::Column image = rows.getColumn(0);
    const SQLite::Column position = rows.getColumn(1);
    const SQLite::Column duration = rows.getColumn(2);
    const SQLite::Column last_watched = rows.getColumn(3);
    const SQLite::Column directory = rows.getColumn(4);
    const SQLite::Column library = rows.getColumn(5);
    const bool readable = image.isInteger() && (position.isFloat() || position.isInteger()) &&
                          (duration.isFloat() || duration.isInteger()) && (last_watched.isNull() || last_watched.isText()) &&
                          (directory.isNull() || directory.isInteger()) && (library.isNull() || library.isText());
    if (!readable) continue;
    Candidate candidate{image.getInt64(), position.getDouble(), duration.getDouble(), std::nullopt, std::nullopt,
                        std::nullopt};
    if (!last_watched.isNull()) candidate.last_watched = last_watched.getString();
    if (!directory.isNull()) candidate.directory_id = directory.getInt64();
    if (!library.isNull()) candidate.library_id = library.getString();
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

json continue_watching_blocking(const app::AppState& state, std::int64_t limit, const visibility::Viewer& viewer) {
  const std::vector<Candidate> candidates = unfinished_positions(*state.libraries.primary());

  ImageFinder finder(state.libraries);
  // What a walk learns about a library or a directory holds for the rest
  // of the walk: the visible set once per library, each directory's row
  // and folder once.
  std::map<std::string, std::optional<visibility::DirectorySet>> visible_by_library;
  std::map<std::pair<std::string, std::int64_t>, bool> shown_by_directory;

  json items = json::array();
  for (const Candidate& candidate : candidates) {
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    const auto located = finder.locate_image(candidate.library_id, candidate.directory_id, candidate.image_id);
    if (!located) continue;
    const auto key = std::make_pair(located->library_uuid, located->directory_id);
    auto shown = shown_by_directory.find(key);
    if (shown == shown_by_directory.end()) {
      const auto library = state.libraries.get_library(located->library_uuid);
      bool show = false;
      if (library) {
        auto connection = request_steps::library_connection(*library);
        auto visible = visible_by_library.find(library->uuid());
        if (visible == visible_by_library.end())
          visible = visible_by_library
                        .emplace(library->uuid(), visibility::load_visible_directory_ids(*connection, viewer))
                        .first;
        SQLite::Statement path(*connection, "SELECT path FROM watch_directories WHERE id = ?1");
        path.bind(1, located->directory_id);
        if (path.executeStep() && visibility::allows(visible->second, located->directory_id)) {
          // A folder on a drive that is not attached has nothing to resume.
          std::error_code error;
          show = fs::is_directory(fs::path(path.getColumn(0).getString()), error) && !error;
        }
      }
      shown = shown_by_directory.emplace(key, show).first;
    }
    if (!shown->second) continue;
    items.push_back(watch_record(candidate.image_id, candidate.position, candidate.duration, false,
                                 candidate.last_watched, *located));
  }
  const auto total = items.size();
  return json{{"items", std::move(items)}, {"total", total}};
}

template <class Work>
Handler answer(app::AppState& state, const Work& work) {
  const json result = co_await server::run_blocking(*state.blocking_pool, work);
  co_return server::Response::json(result);
}

// The save body: `position` is another name of `playback_position`, and
// giving both is giving one field twice.
SavePositionBody save_body(const server::RequestContext& context) {
  json value = server::json_body_value(context);
  if (value.is_object() && value.contains("position")) {
    if (value.contains("playback_position"))
      server::extract_detail::reject_json_data("duplicate field `playback_position`");
    value["playback_position"] = std::move(value["position"]);
    value.erase("position");
  }
  SavePositionBody body;
  try {
    server::extract_detail::DecodePath path;
    server::extract_detail::decode_json(value, path, body);
  } catch (const server::extract_detail::DecodeError& error) {
    server::extract_detail::reject_json_data(error.what());
  }
  return body;
}

json skipped_record(std::int64_t image_id) {
  return json{{"completed", false}, {"duration", 0.0},  {"image_id", image_id},
              {"playback_position", 0.0}, {"progress", 0.0}, {"skipped", true}};
}

Handler continue_watching(server::RequestContext& context) {
  const auto query = server::query_params<ContinueWatchingQuery>(context);
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, limit, viewer] { return continue_watching_blocking(*state, limit, viewer); };
  co_return co_await answer(*state, work);
}

Handler get_watch_position(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<WatchLocatorQuery>(context);
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, query, image_id, viewer] { return get_blocking(*state, query, image_id, viewer); };
  co_return co_await answer(*state, work);
}

Handler save_watch_position(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<WatchLocatorQuery>(context);
  const SavePositionBody body = save_body(context);
  // Nothing played yet: nothing to keep, whatever the locator says.
  if (body.playback_position <= 0 && body.duration <= 0) co_return server::Response::json(skipped_record(image_id));
  if (query.directory_id && body.directory_id && *query.directory_id != *body.directory_id)
    throw AppError::bad_request("Watch history directory locator does not match request body");
  // Compared as sent: "primary" and the primary's uuid are different texts.
  if (query.library_id && body.library_id && *query.library_id != *body.library_id)
    throw AppError::bad_request("Watch history library locator does not match request body");
  const std::optional<std::int64_t> directory_id = query.directory_id ? query.directory_id : body.directory_id;
  const std::optional<std::string> library_id = query.library_id ? query.library_id : body.library_id;
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, body, image_id, library_id, directory_id, viewer] {
    return save_blocking(*state, body, image_id, library_id, directory_id, viewer);
  };
  co_return co_await answer(*state, work);
}

Handler delete_watch_position(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<WatchLocatorQuery>(context);
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, query, image_id, viewer] { return delete_blocking(*state, query, image_id, viewer); };
  co_return co_await answer(*state, work);
}

Handler clear_watch_history(server::RequestContext& context) {
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, viewer] { return clear_blocking(*state, viewer); };
  co_return co_await answer(*state, work);
}

}  // namespace

server::SubRouter router() {
  const server::RouteOptions bodiless{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::RouteOptions with_body = bodiless;
  with_body.json_body = true;
  server::SubRouter routes;
  routes.route("DELETE", "/", clear_watch_history, bodiless);
  routes.route("GET", "/continue-watching", continue_watching, bodiless);
  routes.route("GET", "/{image_id}", get_watch_position, bodiless);
  routes.route("POST", "/{image_id}", save_watch_position, with_body);
  routes.route("DELETE", "/{image_id}", delete_watch_position, bodiless);
  return routes;
}

}  // namespace quillmarsh::routes::watch_history
