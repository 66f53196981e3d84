/*
 * Keeps watch positions in the primary library's database while the images they refer to live in
 * the directory databases of many libraries. Reading, saving and forgetting take the same path:
 * settle the locator, match the legacy rows that resolve to it, then run SQL on the primary
 * library. One ImageFinder serves both the locating and the matching, so its open probes are
 * reused. The order matters, because the legacy flags can only be computed against a settled
 * locator. The continue-watching walk goes the other way, from stored rows to locators, and drops
 * what it cannot place or show.
 */
#include "services/watch_history/positions.h"

#include "services/catalog/filters.h"
#include "services/database_steps.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace quillmarsh::services::watch_history {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

// With no limit asked the list holds 20 items; MAX_LIMIT only cuts down larger requests.
constexpr std::int64_t DEFAULT_LIMIT = 20;
constexpr std::int64_t MAX_LIMIT = 100;

// The rows of a locator: its modern row, and the legacy rows that resolve
// to it (?1 uuid, ?2 directory, ?3 image, ?4 and ?5 the legacy flags).
constexpr const char* LOCATOR_ROWS =
    "WHERE image_id = ?3 AND ("
    "(library_id = ?1 AND directory_id = ?2) "
    "OR (?4 AND library_id IS NULL AND directory_id = ?2) "
    "OR (?5 AND library_id IS NULL AND directory_id IS NULL))";

// The numbers here must stay in step with the ?1 to ?5 of LOCATOR_ROWS, which both the read and
// the forget statement embed. A flag bound as 0 switches off its OR branch, so with both flags 0
// only the modern row can match.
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
std::optional<Locator> locate_visible(ImageFinder& finder, const ServiceContext& context,
                                      const LocatorRequest& request, std::int64_t image_id,
                                      const visibility::Viewer& viewer) {
  // Parts missing from the request widen the search, and the finder then insists on a single
  // holder. The visibility check has to come after it, since the directory is not known until the
  // image has been located.
  auto located = finder.locate_image(request.library_id, request.directory_id, image_id);
  if (!located) return std::nullopt;
  const auto library = context.libraries.get_library(located->library_uuid);
  if (!library || !visibility::is_directory_visible(*library, located->directory_id, viewer)) return std::nullopt;
  return located;
}

std::string not_found_text(std::int64_t image_id) { return fmt::format("Image {} was not found", image_id); }

// An unfinished position as stored, before it is located.
struct Candidate {
  // A legacy row has no library_id and perhaps no directory_id. Both stay empty here instead of
  // getting a default, because the finder takes an absent part as a request to search.
  std::int64_t image_id = 0;
  double position = 0;
  double duration = 0;
  std::optional<std::string> last_watched;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

std::vector<Candidate> unfinished_positions(const db::library::Library& primary) {
  auto connection = connection_of(primary.pool());
  // Equal times put the later row first.
  SQLite::Statement rows(*connection,
                         "SELECT image_id, playback_position, duration, last_watched, directory_id, library_id "
                         "FROM watch_history WHERE completed = 0 AND playback_position > 0 "
                         "ORDER BY last_watched DESC, id DESC");
  // No LIMIT is applied in the SQL, since a row may still be dropped later for being unlocated,
  // hidden or without its folder. Cutting to the limit here could leave the list short while older
  // rows would have filled it.
  std::vector<Candidate> candidates;
  while (rows.executeStep()) {
    const SQLite::Column image = rows.getColumn(0);
    const SQLite::Column position = rows.getColumn(1);
    const SQLite::Column duration = rows.getColumn(2);
    const SQLite::Column last_watched = rows.getColumn(3);
    const SQLite::Column directory = rows.getColumn(4);
    const SQLite::Column library = rows.getColumn(5);
    // SQLite can hold a value of another type than the column declares, and its getters convert
    // silently, so text in a number column would read as some number. Types are therefore tested
    // before any getter runs. Whole numbers pass for position and duration, as 30 reads as 30.0; a
    // NULL duration drops the row.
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

}  // namespace

// The duration test comes first so that an unknown length never divides by zero and never counts
// as watched. With a duration of 600, a position of 540 gives 0.9 and is completed, while 539
// gives about 0.898 and is not.
bool is_completed(const Playback& playback) {
  return playback.duration > 0 && playback.position / playback.duration >= COMPLETED_AT;
}

// Both values must be zero or less: position 0 with duration 600 still counts as something to
// keep. save_position does not ask this itself, so a caller that wants such a save dropped has to
// ask first.
bool nothing_played(const Playback& playback) { return playback.position <= 0 && playback.duration <= 0; }

// The ratio is not capped, so a position past the duration gives more than 1: 660 of 600 is 1.1.
double progress_of(const Playback& playback) {
  return playback.duration > 0 ? playback.position / playback.duration : 0.0;
}

// A part given on one side only is taken without any check, so directory 7 in the query and a
// library in the body combine into a full locator. Only parts present on both sides are compared.
LocatorRequest save_locator(const LocatorRequest& query, const LocatorRequest& body) {
  if (query.directory_id && body.directory_id && *query.directory_id != *body.directory_id)
    throw DomainError::invalid("Watch history directory locator does not match request body");
  if (query.library_id && body.library_id && *query.library_id != *body.library_id)
    throw DomainError::invalid("Watch history library locator does not match request body");
  return LocatorRequest{query.directory_id ? query.directory_id : body.directory_id,
                        query.library_id ? query.library_id : body.library_id};
}

WatchRecord read_position(const ServiceContext& context, const LocatorRequest& locator, std::int64_t image_id,
                          const visibility::Viewer& viewer) {
  ImageFinder finder(context.libraries);
  const auto located = locate_visible(finder, context, locator, image_id, viewer);
  if (!located) throw DomainError::not_found(not_found_text(image_id));
  const auto& primary = *context.libraries.primary();
  const LegacyMatch legacy = match_legacy_rows(finder, primary, image_id, *located);

  auto connection = connection_of(primary.pool());
  // Only the row's own statement is covered here. The not-found raised above therefore keeps its
  // kind and is not turned into an internal error.
  try {
    // The modern row wins over a legacy one.
    SQLite::Statement row(*connection, std::string("SELECT playback_position, duration, completed, last_watched "
                                                   "FROM watch_history ") +
                                           LOCATOR_ROWS + " ORDER BY library_id IS NULL ASC, id DESC LIMIT 1");
    bind_locator(row, *located, image_id, legacy);
    // A located image without a stored row is not an error: the caller gets position 0, duration 0
    // and the locator that was found.
    if (!row.executeStep()) return WatchRecord{image_id, {}, false, std::nullopt, *located};
    const SQLite::Column last_watched = row.getColumn(3);
    return WatchRecord{image_id,
                       {row.getColumn(0).getDouble(), row.getColumn(1).getDouble()},
                       row.getColumn(2).getInt64() != 0,
                       last_watched.isNull() ? std::nullopt : std::optional<std::string>(last_watched.getString()),
                       *located};
  } catch (const SQLite::Exception& e) {
    throw DomainError::internal(e.what());
  }
}

WatchRecord save_position(const ServiceContext& context, const LocatorRequest& locator, std::int64_t image_id,
                          const Playback& playback, const visibility::Viewer& viewer) {
  ImageFinder finder(context.libraries);
  const auto located = locate_visible(finder, context, locator, image_id, viewer);
  if (!located)
    throw DomainError::not_found(
        fmt::format("Image {} was not found at the requested watch-history locator", image_id));
  const auto& primary = *context.libraries.primary();
  const LegacyMatch legacy = match_legacy_rows(finder, primary, image_id, *located);
  // Worked out once, so the stored flag and the answered record agree. Saving an earlier position
  // later sets the flag back to false, which puts the video on the continue-watching list again.
  const bool completed = is_completed(playback);

  auto connection = connection_of(primary.pool());
  auto save = [&] {
    // The legacy rows this save replaces go first; two saves of one locator
    // racing each other end with the last one's values.
    SQLite::Statement replaced(*connection,
                               "DELETE FROM watch_history WHERE library_id IS NULL AND image_id = ?1 AND ("
                               "(?2 AND directory_id = ?4) OR (?3 AND directory_id IS NULL))");
    // This statement numbers its parameters differently from LOCATOR_ROWS (the image is ?1, the
    // directory ?4), so bind_locator cannot be used for it.
    replaced.bind(1, image_id);
    replaced.bind(2, legacy.with_directory ? 1 : 0);
    replaced.bind(3, legacy.without_directory ? 1 : 0);
    replaced.bind(4, located->directory_id);
    replaced.exec();

    // The upsert needs a unique index over exactly these three columns. SQLite treats NULLs in a
    // unique index as distinct, so a legacy row without a library never conflicts with the new
    // one; left in place, it would stay beside it as a second position for the same image.
    SQLite::Statement upsert(*connection,
                             "INSERT INTO watch_history "
                             "(library_id, directory_id, image_id, playback_position, duration, completed, "
                             "last_watched) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP) "
                             "ON CONFLICT(library_id, directory_id, image_id) DO UPDATE SET "
                             "playback_position = excluded.playback_position, duration = excluded.duration, "
                             "completed = excluded.completed, last_watched = CURRENT_TIMESTAMP");
    upsert.bind(1, located->library_uuid);
    upsert.bind(2, located->directory_id);
    upsert.bind(3, image_id);
    upsert.bind(4, playback.position);
    upsert.bind(5, playback.duration);
    upsert.bind(6, completed ? 1 : 0);
    upsert.exec();
  };
  database_step(save);
  // The time is stamped inside the SQL and not read back, hence the empty last_watched.
  return WatchRecord{image_id, playback, completed, std::nullopt, *located};
}

Locator forget_position(const ServiceContext& context, const LocatorRequest& request, std::int64_t image_id,
                        const visibility::Viewer& viewer) {
  const std::string nothing = fmt::format("No watch history for image {}", image_id);
  ImageFinder finder(context.libraries);
  Locator locator;
  // Two complete parts are enough to name the row without asking a directory database. Visibility
  // must then be checked here, as locate_visible is bypassed.
  if (request.library_id && request.directory_id) {
    const auto library = resolve_library(context.libraries, *request.library_id);
    if (!library) throw DomainError::not_found(fmt::format("Library {} was not found", *request.library_id));
    if (!visibility::is_directory_visible(*library, *request.directory_id, viewer))
      throw DomainError::not_found(nothing);
    // Rows store the uuid, so a request for "primary" has to be turned into the resolved library's
    // uuid or the delete would match nothing.
    locator = Locator{library->uuid(), *request.directory_id};
  } else {
    auto located = locate_visible(finder, context, request, image_id, viewer);
    if (!located) throw DomainError::not_found(not_found_text(image_id));
    locator = std::move(*located);
  }
  const auto& primary = *context.libraries.primary();
  // Legacy rows are still matched by locating the image. When the image is gone they resolve to
  // nothing, both flags stay false and only the modern row can be deleted.
  const LegacyMatch legacy = match_legacy_rows(finder, primary, image_id, locator);

  auto connection = connection_of(primary.pool());
  auto forget = [&] {
    SQLite::Statement remove(*connection, std::string("DELETE FROM watch_history ") + LOCATOR_ROWS);
    bind_locator(remove, locator, image_id, legacy);
    return remove.exec();
  };
  // The number of deleted rows is the only sign that a position existed, and several legacy rows
  // may go at once.
  if (database_step(forget) == 0) throw DomainError::not_found(nothing);
  return locator;
}

std::int64_t clear_history(const ServiceContext& context, const visibility::Viewer& viewer) {
  const auto& primary = *context.libraries.primary();
  if (viewer.unrestricted()) {
    auto connection = connection_of(primary.pool());
    auto clear = [&] { return static_cast<std::int64_t>(connection->exec("DELETE FROM watch_history")); };
    return database_step(clear);
  }
  std::int64_t deleted = 0;
  for (const auto& library : context.libraries.all_libraries()) {
    const auto visible = visibility::load_visible_directory_ids(*library, viewer);
    // With no set, or an empty one, there is no directory to name, so this library's rows are left
    // alone.
    if (!visible || visible->empty()) continue;
    const std::vector<std::int64_t> ids(visible->begin(), visible->end());
    auto connection = connection_of(primary.pool());
    // The ids travel as one JSON array, which json_each turns back into rows: [3,5] yields 3 and
    // 5. One bound parameter thus serves any number of directories. Legacy rows have a NULL
    // library_id, never equal to ?1, and so stay.
    auto clear = [&] {
      SQLite::Statement remove(*connection,
                               "DELETE FROM watch_history WHERE library_id = ?1 "
                               "AND directory_id IN (SELECT value FROM json_each(?2))");
      remove.bind(1, library->uuid());
      remove.bind(2, catalog::json_id_array(ids));
      return static_cast<std::int64_t>(remove.exec());
    };
    deleted += database_step(clear);
  }
  return deleted;
}

// Out-of-range requests are pulled to the nearest bound and not refused: 0 and -5 give 1, 500
// gives 100.
std::int64_t continue_watching_limit(std::optional<std::int64_t> asked) {
  return std::clamp<std::int64_t>(asked.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);
}

std::vector<WatchRecord> continue_watching(const ServiceContext& context, std::int64_t limit,
                                           const visibility::Viewer& viewer) {
  auto read = [&] { return unfinished_positions(*context.libraries.primary()); };
  std::vector<Candidate> candidates = database_step(read);

  ImageFinder finder(context.libraries);
  // What a walk learns about a library or a directory holds for the rest
  // of the walk: the visible set once per library, each directory's row
  // and folder once.
  std::map<std::string, std::optional<visibility::DirectorySet>> visible_by_library;
  // Refusals are remembered as well as approvals, so a hidden or detached directory with many
  // positions is checked just once per walk. The library uuid belongs in the key because directory
  // ids are only meaningful within their library.
  std::map<std::pair<std::string, std::int64_t>, bool> shown_by_directory;

  std::vector<WatchRecord> items;
  for (Candidate& candidate : candidates) {
    // Tested before locating, so a full list ends the walk without probing further directory
    // databases.
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    auto located = finder.locate_image(candidate.library_id, candidate.directory_id, candidate.image_id);
    if (!located) continue;
    const auto key = std::make_pair(located->library_uuid, located->directory_id);
    auto shown = shown_by_directory.find(key);
    if (shown == shown_by_directory.end()) {
      const auto library = context.libraries.get_library(located->library_uuid);
      bool show = false;
      if (library) {
        auto connection = connection_of(library->pool());
        auto visible = visible_by_library.find(library->uuid());
        if (visible == visible_by_library.end())
          visible = visible_by_library
                        .emplace(library->uuid(), visibility::load_visible_directory_ids(*connection, viewer))
                        .first;
        // A directory whose row is gone gives no path, and its positions are then not shown.
        auto folder = [&]() -> std::optional<std::string> {
          SQLite::Statement path(*connection, "SELECT path FROM watch_directories WHERE id = ?1");
          path.bind(1, located->directory_id);
          if (!path.executeStep()) return std::nullopt;
          return path.getColumn(0).getString();
        };
        const std::optional<std::string> path = database_step(folder);
        if (path && visibility::allows(visible->second, located->directory_id)) {
          // A folder on a drive that is not attached has nothing to resume.
          std::error_code error;
          // The error_code overload makes an unreachable path count as not shown; the throwing one
          // would end the whole list over a single folder.
          show = fs::is_directory(fs::path(*path), error) && !error;
        }
      }
      shown = shown_by_directory.emplace(key, show).first;
    }
    if (!shown->second) continue;
    // The query selected rows with completed = 0 only, so the flag can be a plain false. The
    // candidate and locator are not used again, which allows their strings to be moved out.
    items.push_back(WatchRecord{candidate.image_id,
                                {candidate.position, candidate.duration},
                                false,
                                std::move(candidate.last_watched),
                                std::move(*located)});
  }
  return items;
}

}  // namespace quillmarsh::services::watch_history
