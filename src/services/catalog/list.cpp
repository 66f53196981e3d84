#include "services/catalog/list.h"

#include "db/directory_db.h"
#include "server/fan_out.h"
#include "services/catalog/libraries.h"
#include "services/catalog/record.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillmarsh::services::catalog {

namespace {

using db::library::LibraryHandle;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// The target the list's warnings have always been logged under.
constexpr const char* LOG_TARGET = "quillmarsh_lib::routes::images::list";
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

// The show_images / show_videos switches and the name of a directory; a row
// that is missing or does not read shows both kinds and has no name.
struct DirectorySettings {
  bool show_images = true;
  bool show_videos = true;
  std::optional<std::string> name;
};

std::unordered_map<std::int64_t, DirectorySettings> load_directory_settings(SQLite::Database& library_db) {
  std::unordered_map<std::int64_t, DirectorySettings> settings;
  try {
    SQLite::Statement query(library_db, "SELECT id, show_images, show_videos, name FROM watch_directories");
    while (query.executeStep()) {
      const SQLite::Column id = query.getColumn(0);
      if (!id.isInteger()) continue;
      DirectorySettings entry;
      const SQLite::Column images = query.getColumn(1);
      const SQLite::Column videos = query.getColumn(2);
      if (images.isInteger() && videos.isInteger()) {
        entry.show_images = images.getInt64() != 0;
        entry.show_videos = videos.getInt64() != 0;
      }
      if (const SQLite::Column name = query.getColumn(3); name.isText()) entry.name = name.getString();
      settings.emplace(id.getInt64(), std::move(entry));
    }
  } catch (const SQLite::Exception&) {
    // Without the table every directory shows both kinds, unnamed.
  }
  return settings;
}

// What one library contributes to every one of its directories, read once
// before the directories are queried: their settings, the tag ids and the
// watch history of the filter. A tag or history lookup that fails fails each
// of the library's directories alike.
struct LibraryPlan {
  LibraryHandle library;
  std::unordered_map<std::int64_t, DirectorySettings> settings;
  TagSelection tags;
  WatchHistory history;
  std::optional<util::DomainError> error;
};

LibraryPlan plan_library(LibraryHandle library, const LibraryHandle& primary, const ImageListRequest& request) {
  LibraryPlan plan{std::move(library), {}, {}, {}, {}};
  {
    auto connection = connect(plan.library->pool());
    plan.settings = load_directory_settings(*connection);
    try {
      plan.tags = resolve_tags(*connection, request.filter);
    } catch (const util::DomainError& e) {
      plan.error = e;
    }
  }
  if (request.filter.watched_status && !plan.error) {
    // Positions of every library are kept by the primary one.
    auto primary_db = connect(primary->pool());
    try {
      plan.history = load_watch_history(*primary_db, plan.library->uuid(), *request.filter.watched_status);
    } catch (const util::DomainError& e) {
      plan.error = e;
    }
  }
  return plan;
}

// Directories are independent databases, so several are asked at once.
// Eight measured faster than four in bench/gallery once SQLite's memory
// statistics were off (db/sqlite_process.h); with them on, every allocation
// took one process-wide lock and more threads only queued on it.
constexpr std::size_t DIRECTORY_QUERY_THREADS = 8;

// A read transaction through the connection's cached statements: a page
// begins and ends one on every directory it asks, and parsing BEGIN and
// ROLLBACK each time cost as much as some of the page's reads.
class Snapshot {
 public:
  // Throws SQLite::Exception.
  explicit Snapshot(const db::DbPool::Connection& connection)
      : statements_(&connection.statements()), db_(connection->getHandle()) {
    statements_->take(db_, "BEGIN DEFERRED").step();
  }
  Snapshot(Snapshot&& other) noexcept : statements_(std::exchange(other.statements_, nullptr)), db_(other.db_) {}
  Snapshot& operator=(Snapshot&&) = delete;
  // A read-only transaction has nothing to keep; ending it can only fail
  // when it already ended, which leaves nothing to do either.
  ~Snapshot() {
    if (!statements_) return;
    try {
      statements_->take(db_, "ROLLBACK").step();
    } catch (const SQLite::Exception&) {
    }
  }

 private:
  // The connection's own, which stay where they are while the connection
  // is moved about.
  db::StatementCache* statements_;
  sqlite3* db_;
};

// One directory database to ask, and what it answered.
struct DirectoryQuery {
  DirectoryQuery(const LibraryPlan* plan, std::int64_t directory_id, db::DbPool pool)
      : plan(plan), directory_id(directory_id), pool(std::move(pool)) {}

  // Ends the snapshot and gives the connection back.
  void release() {
    snapshot.reset();
    connection.reset();
  }

  const LibraryPlan* plan;
  std::int64_t directory_id;
  db::DbPool pool;
  std::optional<std::string> name;

  // Checked out for the candidates and kept until the page's rows are read:
  // one checkout, and one snapshot in which the page's rows are the ones
  // that were ranked and counted. The snapshot is declared last, so that it
  // ends before the connection goes back.
  std::optional<db::DbPool::Connection> connection;
  std::optional<Snapshot> snapshot;

  std::int64_t total = 0;
  std::vector<MergeCandidate> candidates;  // in the directory's SQL order
  std::deque<std::string> texts;           // the text keys of the candidates
  std::optional<util::DomainError> error;

  // The ids of the page's rows read so far, the records of those that had a
  // row, and the tag links whose tags those records still lack.
  std::unordered_set<std::int64_t> loaded;
  std::unordered_map<std::int64_t, json> records;
  TagLinks untagged;
};

// The directory's connection inside its snapshot, taking both when the
// query holds none. Throws DomainError.
const db::DbPool::Connection& snapshot_of(DirectoryQuery& query) {
  if (!query.connection) {
    query.connection.emplace(connect(query.pool));
    try {
      query.snapshot.emplace(*query.connection);
    } catch (const SQLite::Exception& e) {
      query.release();
      throw util::DomainError::from_sqlite(e);
    }
  }
  return *query.connection;
}

// Runs the key statement and, unless the rows it returned already tell, the
// count; `merged` when the candidates go into a merge of several
// directories. Throws DomainError.
void run_directory_query(DirectoryQuery& query, const ImageListRequest& request, std::int64_t limit,
                         std::int64_t offset, std::size_t source, bool merged, Clock::time_point now) {
  const LibraryPlan& plan = *query.plan;
  if (plan.error) throw *plan.error;
  const auto found = plan.settings.find(query.directory_id);
  const DirectorySettings settings = found == plan.settings.end() ? DirectorySettings{} : found->second;
  query.name = settings.name;

  const db::DbPool::Connection& connection = snapshot_of(query);
  DirectoryScope scope;
  scope.directory_id = query.directory_id;
  scope.want_images = request.filter.want_images && settings.show_images;
  scope.want_videos = request.filter.want_videos && settings.show_videos;
  if (const auto history = plan.history.find(query.directory_id); history != plan.history.end())
    scope.watch_history = &history->second;
  const auto conditions = build_directory_conditions(request.filter, plan.tags, scope, now);
  if (!conditions) return;

  try {
    std::optional<ShuffleSeed> shuffle;
    if (request.sort == ImageSortOrder::Random && request.seed)
      shuffle = shuffle_seed(*request.seed, plan.library->uuid(), query.directory_id);
    const KeyStatement keys = key_statement(*conditions, request.sort, shuffle, limit, offset);
    // Read through SQLite's own interface: this loop may see every row of
    // the directory.
    auto statement = connection.statement(keys.sql);
    bind_values(statement, keys.values);
    const bool has_key = sqlite3_column_count(statement.raw()) > 1;
    // Room reserved up front is only paid for as rows fill it, and spares
    // the copies of a growing vector.
    query.candidates.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1 << 16)));
    std::int64_t rows = 0;
    while (statement.step()) {
      ++rows;
      MergeCandidate candidate;
      candidate.id = sqlite3_column_int64(statement.raw(), 0);
      candidate.source = static_cast<std::uint32_t>(source);
      if (has_key) read_sort_key(request.sort, statement.raw(), 1, query.texts, candidate);
      query.candidates.push_back(candidate);
    }
    if (request.sort == ImageSortOrder::Random && !request.seed) {
      // Every match was read: the count, and a draw of what ORDER BY
      // RANDOM() LIMIT ... OFFSET ... would have returned. A merge draws
      // from each directory in proportion to its count, so more than it can
      // take leave a uniform sample of as many, and fewer go in undrawn.
      query.total = rows;
      if (!merged || rows > limit) draw_at_random(query.candidates, offset, limit);
      return;
    }
    // Fewer rows than asked for are all the rest of the matches, so they
    // also count them (unless the offset passed the end).
    if (rows < limit && (offset == 0 || rows > 0)) {
      query.total = offset + rows;
      return;
    }
    auto count = connection.statement(directory_count_sql(*conditions));
    bind_values(count, conditions->values());
    if (count.step()) query.total = sqlite3_column_int64(count.raw(), 0);
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
}

// Makes the records of `ids` (none of them read before) from the rows and
// files the directory's snapshot holds, and keeps their tag links for the
// library to name. Throws DomainError.
void load_directory_records(DirectoryQuery& query, const std::vector<std::int64_t>& ids) {
  const db::DbPool::Connection& directory = snapshot_of(query);
  try {
    const auto rows = load_image_rows(directory, ids);
    const auto files = load_files_by_image(directory, ids);
    const auto links = load_tag_links(directory, ids);
    static const TagMap no_tags;
    const RecordContext context{query.directory_id, query.plan->library->uuid(), query.name};
    for (const auto& [id, row] : rows) query.records.emplace(id, image_row_to_json(row, files, no_tags, context));
    query.untagged.insert(query.untagged.end(), links.begin(), links.end());
    query.loaded.insert(ids.begin(), ids.end());
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
}

// Gives the records of `sources`, directories of one library, the tags
// their links name, described by one statement on the library. When the
// library cannot be reached, every one of them fails; when the statement
// fails, those that had tags to name do. Failures go to `failed`.
void tag_records(const LibraryPlan& plan, std::vector<DirectoryQuery>& queries,
                 const std::vector<std::size_t>& sources, std::map<std::size_t, util::DomainError>& failed) {
  std::optional<db::DbPool::Connection> library_db;
  try {
    library_db.emplace(connect(plan.library->pool()));
  } catch (const util::DomainError& e) {
    for (const std::size_t index : sources) failed.emplace(index, e);
    return;
  }
  std::vector<std::int64_t> tag_ids;
  std::unordered_set<std::int64_t> seen;
  for (const std::size_t index : sources)
    for (const auto& link : queries[index].untagged)
      if (seen.insert(link.second).second) tag_ids.push_back(link.second);
  TagDescriptions described;
  try {
    described = describe_tags(*library_db, tag_ids);
  } catch (const SQLite::Exception& e) {
    for (const std::size_t index : sources)
      if (!queries[index].untagged.empty()) failed.emplace(index, util::DomainError::from_sqlite(e));
  }
  for (const std::size_t index : sources) {
    if (failed.contains(index)) continue;
    DirectoryQuery& query = queries[index];
    for (const auto& [image_id, tag_id] : query.untagged) {
      const auto tag = described.find(tag_id);
      const auto record = query.records.find(image_id);
      if (tag != described.end() && record != query.records.end()) record->second["tags"].push_back(tag->second);
    }
    query.untagged.clear();
  }
}

// Makes the records of the page that its directories have not made yet:
// the directories read their rows side by side, then each library names the
// tags of its directories' rows. A directory whose records cannot be made
// is named in `failed`.
void load_page(const ServiceContext& context, std::vector<DirectoryQuery>& queries,
               const std::vector<MergeCandidate>& page, std::map<std::size_t, util::DomainError>& failed) {
  std::map<std::size_t, std::vector<std::int64_t>> unread;
  for (const auto& candidate : page)
    if (!queries[candidate.source].loaded.contains(candidate.id)) unread[candidate.source].push_back(candidate.id);
  const std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> work(unread.begin(), unread.end());
  std::vector<std::optional<util::DomainError>> errors(work.size());
  server::fan_out(*context.blocking_pool, work.size(), DIRECTORY_QUERY_THREADS, [&](std::size_t k) {
    try {
      load_directory_records(queries[work[k].first], work[k].second);
    } catch (const util::DomainError& e) {
      errors[k] = e;
    } catch (const std::exception& e) {
      errors[k] = util::DomainError::internal(e.what());
    }
  });

  std::vector<std::pair<const LibraryPlan*, std::vector<std::size_t>>> libraries;
  for (std::size_t k = 0; k < work.size(); ++k) {
    const std::size_t index = work[k].first;
    if (errors[k]) {
      failed.emplace(index, std::move(*errors[k]));
      continue;
    }
    const LibraryPlan* plan = queries[index].plan;
    auto entry = std::find_if(libraries.begin(), libraries.end(), [&](const auto& e) { return e.first == plan; });
    if (entry == libraries.end()) entry = libraries.insert(libraries.end(), {plan, {}});
    entry->second.push_back(index);
  }
  for (const auto& [plan, sources] : libraries) tag_records(*plan, queries, sources, failed);
}

// The page's records in page order, moved out of the directories; an id
// whose row was gone has none.
std::vector<json> take_page(std::vector<DirectoryQuery>& queries, const std::vector<MergeCandidate>& page) {
  std::vector<json> images;
  images.reserve(page.size());
  for (const auto& candidate : page) {
    auto& records = queries[candidate.source].records;
    if (auto found = records.find(candidate.id); found != records.end()) images.push_back(std::move(found->second));
  }
  return images;
}

std::vector<LibraryHandle> libraries_of(const db::library::LibraryRegistry& registry, const ImageListRequest& request) {
  const auto& library_id = request.filter.library_id;
  if (!library_id) {
    if (request.filter.directory_id) return {registry.primary()};
    return registry.all_libraries();
  }
  return {resolve_library(registry, *library_id)};
}

ImageListPage query_legacy_library_images(SQLite::Database& library_db, const ImageListRequest& request,
                                          const std::vector<std::int64_t>& watch_history,
                                          const std::optional<visibility::DirectorySet>& visible,
                                          std::string_view library_uuid, bool mounted, Clock::time_point now) {
  ImageListPage page;
  const auto conditions = build_legacy_conditions(request.filter, watch_history, visible, now);
  if (!conditions) return page;
  try {
    SQLite::Statement count(library_db, count_sql(*conditions));
    bind_values(count, conditions->values());
    if (count.executeStep()) page.total = count.getColumn(0).getInt64();

    std::vector<SqlValue> values = conditions->values();
    const int first_shuffle = conditions->next_parameter();
    const bool seeded = request.sort == ImageSortOrder::Random && request.seed;
    if (seeded) {
      const ShuffleSeed shuffle = shuffle_seed(*request.seed, library_uuid, 0);
      values.insert(values.end(), {shuffle.multiplier, shuffle.offset, shuffle.mix});
    }
    const SortSql order = sort_sql(request.sort, seeded, first_shuffle);
    const int limit = static_cast<int>(values.size()) + 1;
    values.insert(values.end(), {request.per_page, request.offset});
    SQLite::Statement query(
        library_db, fmt::format("SELECT {} FROM images i {} ORDER BY {} LIMIT ?{} OFFSET ?{}", LEGACY_IMAGE_ROW_COLUMNS,
                                conditions->where_clause(), order.order_by, limit, limit + 1));
    bind_values(query, values);
    std::vector<LegacyImageRow> rows;
    while (query.executeStep())
      if (auto row = read_legacy_image_row(query)) rows.push_back(std::move(*row));

    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    const auto files = load_legacy_files(library_db, ids);
    std::vector<std::int64_t> directory_ids;
    for (const auto& [id, file] : files)
      if (file.watch_directory_id) directory_ids.push_back(*file.watch_directory_id);
    const auto names = load_directory_names(library_db, directory_ids);
    const auto tags = load_tags_by_image(library_db, library_db, ids);
    for (const auto& row : rows) page.images.push_back(legacy_row_to_json(
        row, files, names, tags, mounted ? std::optional<std::string_view>(library_uuid) : std::nullopt));
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
  return page;
}

ImageListPage legacy_answer(const LibraryHandle& library, const LibraryHandle& primary,
                            const visibility::Viewer& viewer, const ImageListRequest& request, Clock::time_point now) {
  std::vector<std::int64_t> history;
  if (request.filter.watched_status) {
    // Read before the library's own connection is taken: the two may share
    // one pool.
    auto primary_db = connect(primary->pool());
    const auto library_uuid = request.filter.library_id ? std::optional<std::string>(library->uuid()) : std::nullopt;
    history = load_legacy_watch_history(*primary_db, request.filter, library_uuid);
  }
  auto connection = connect(library->pool());
  const auto visible = visibility::load_visible_directory_ids(*connection, viewer);
  return query_legacy_library_images(*connection, request, history, visible, library->uuid(),
                                     library.get() != primary.get(), now);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > INT64_LIMIT - b ? INT64_LIMIT : a + b; }

ImageListPage single_directory(const ServiceContext& context, const LibraryHandle& library,
                               const LibraryHandle& primary, const visibility::Viewer& viewer,
                               const ImageListRequest& request, Clock::time_point now) {
  const std::int64_t directory_id = *request.filter.directory_id;
  if (!visibility::allows(visibility::load_visible_directory_ids(*library, viewer), directory_id)) return {};
  if (!db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), directory_id)) {
    // The directory has no database of its own: the library still keeps its
    // images in library.db.
    return legacy_answer(library, primary, viewer, request, now);
  }
  db::DbPool pool = [&] {
    try {
      return library->directory_dbs().get_pool(directory_id);
    } catch (const std::exception& e) {
      throw util::DomainError::internal(e.what());
    }
  }();
  const LibraryPlan plan = plan_library(library, primary, request);
  std::vector<DirectoryQuery> queries;
  queries.emplace_back(&plan, directory_id, std::move(pool));
  run_directory_query(queries[0], request, request.per_page, request.offset, 0, false, now);
  std::map<std::size_t, util::DomainError> failed;
  load_page(context, queries, queries[0].candidates, failed);
  if (!failed.empty()) throw failed.begin()->second;
  return {take_page(queries, queries[0].candidates), queries[0].total};
}

}  // namespace

std::string count_sql(const SqlConditions& conditions) {
  return "SELECT COUNT(*) FROM images i " + conditions.where_clause();
}

std::string directory_count_sql(const SqlConditions& conditions) {
  if (conditions.size() > 1) return count_sql(conditions);
  // Only the live-file condition: both counts come from b-tree sizes and a
  // few probes, not from a walk over every image. CROSS JOIN keeps the small
  // table outside: left to itself the planner walks every image and probes
  // the small table for each.
  return "SELECT (SELECT COUNT(*) FROM images) - (SELECT COUNT(*) FROM images_without_live_file w "
         "CROSS JOIN images i ON i.id = w.image_id)";
}

KeyStatement key_statement(const SqlConditions& conditions, ImageSortOrder order,
                           const std::optional<ShuffleSeed>& shuffle, std::int64_t limit, std::int64_t offset) {
  KeyStatement statement{{}, conditions.values()};
  if (order == ImageSortOrder::Random && !shuffle) {
    statement.sql = "SELECT i.id FROM images i " + conditions.where_clause();
    return statement;
  }
  const SortSql sql = sort_sql(order, shuffle.has_value(), conditions.next_parameter());
  if (shuffle) statement.values.insert(statement.values.end(), {shuffle->multiplier, shuffle->offset, shuffle->mix});
  const auto limit_parameter = statement.values.size() + 1;
  statement.values.insert(statement.values.end(), {limit, offset});
  statement.sql = fmt::format("SELECT i.id{}{} FROM images i {} ORDER BY {} LIMIT ?{} OFFSET ?{}",
                              sql.key_column.empty() ? "" : ", ", sql.key_column, conditions.where_clause(),
                              sql.order_by, limit_parameter, limit_parameter + 1);
  return statement;
}

ImageListPage list_images(const ServiceContext& context, const visibility::Viewer& viewer,
                          const ImageListRequest& request, Clock::time_point now) {
  const auto libraries = libraries_of(context.libraries, request);
  const LibraryHandle& primary = context.libraries.primary();
  if (request.filter.directory_id)
    return single_directory(context, libraries.front(), primary, viewer, request, now);

  const auto log = util::log::get(LOG_TARGET);
  std::vector<std::unique_ptr<LibraryPlan>> plans;
  std::vector<DirectoryQuery> queries;
  bool any_directory_database = false;
  for (const auto& library : libraries) {
    const auto visible = visibility::load_visible_directory_ids(*library, viewer);
    const auto& folder = library->directory_dbs().base_dir();
    const auto ids = db::directory_db::list_directory_db_ids(folder);
    if (ids.empty()) continue;
    any_directory_database = true;

    plans.push_back(std::make_unique<LibraryPlan>(plan_library(library, primary, request)));
    for (const std::int64_t directory_id : ids) {
      if (!visibility::allows(visible, directory_id) || !db::directory_db::directory_db_exists(folder, directory_id))
        continue;
      try {
        queries.emplace_back(plans.back().get(), directory_id, library->directory_dbs().get_pool(directory_id));
      } catch (const std::exception& e) {
        log->warn("[Images] Error opening directory {}: {}", directory_id, e.what());
      }
    }
  }

  if (!any_directory_database) {
    // Only a library named by the request answers from its own library.db;
    // otherwise the primary library does.
    const LibraryHandle& legacy = request.filter.library_id ? libraries.front() : primary;
    return legacy_answer(legacy, primary, viewer, request, now);
  }

  const std::int64_t limit = saturating_add(request.offset, request.per_page);
  server::fan_out(*context.blocking_pool, queries.size(), DIRECTORY_QUERY_THREADS, [&](std::size_t index) {
    DirectoryQuery& query = queries[index];
    try {
      run_directory_query(query, request, limit, 0, index, true, now);
    } catch (const util::DomainError& e) {
      query.error = e;
    } catch (const std::exception& e) {
      query.error = util::DomainError::internal(e.what());
    }
    // A directory with nothing to rank has no rows to read either.
    if (query.error || query.candidates.empty()) query.release();
  });

  for (const auto& query : queries)
    if (query.error) log->warn("[Images] Error querying directory {}: {}", query.directory_id, query.error->what());

  // A directory whose page rows cannot be loaded leaves the list as one whose
  // candidate query failed would: the page is cut again without it.
  const bool seeded = request.sort == ImageSortOrder::Random && request.seed.has_value();
  while (true) {
    std::int64_t total = 0;
    std::vector<std::span<const MergeCandidate>> lists;
    std::vector<std::int64_t> totals;
    for (const auto& query : queries) {
      if (query.error) continue;
      total += query.total;
      lists.emplace_back(query.candidates);
      totals.push_back(query.total);
    }
    const auto page = select_page(request.sort, seeded, lists, request.offset, request.per_page, totals);
    std::map<std::size_t, util::DomainError> failed;
    load_page(context, queries, page, failed);
    if (failed.empty()) return {take_page(queries, page), total};
    for (auto& [index, error] : failed) {
      log->warn("[Images] Error querying directory {}: {}", queries[index].directory_id, error.what());
      queries[index].error = std::move(error);
      queries[index].release();
    }
  }
}

}  // namespace quillmarsh::services::catalog
