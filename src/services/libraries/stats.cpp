/*
 * Computes the figures shown about libraries, each limited to the directories the viewer may see.
 * Tags, watched directories and queued tasks are counted in the library's own database, while
 * images, ratings and missing files are summed over the separate databases of the directories.
 * Each entry point first loads the visible directory ids, where no set means no restriction, and
 * passes them to every directory-bound query. A failed count becomes 0, but failing to connect to
 * the library's own database in overview() or counts() is an error.
 */
#include "services/libraries/stats.h"

#include "db/directory_db.h"
#include "services/task_queue_admin.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace quillmarsh::services::libraries {
namespace {

using nlohmann::json;

// `bind` gives the statement its values.
std::int64_t count_or_zero(SQLite::Database& db, const std::string& sql,
                           const std::function<void(SQLite::Statement&)>& bind = {}) {
  try {
    SQLite::Statement query(db, sql);
    if (bind) bind(query);
    // A result that is not an integer, such as NULL, also falls through to 0.
    if (query.executeStep() && query.getColumn(0).isInteger()) return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A figure that cannot be had counts 0; the others still stand.
  }
  return 0;
}

// The condition on watch_directories rows, with the ids of `visible` bound
// as ?1 by `bind_ids`: every row when there is no restriction.
std::string directories_within(const std::optional<visibility::DirectorySet>& visible) {
  // The ids travel as one JSON text, so the statement has a single parameter however many there
  // are. For ids 3 and 7 the text is [3,7] and json_each yields both; an empty set gives [] and
  // matches no row.
  return visible ? " WHERE id IN (SELECT value FROM json_each(?1))" : "";
}

std::function<void(SQLite::Statement&)> bind_ids(const std::optional<visibility::DirectorySet>& visible) {
  // Without a restriction the condition above is empty and has no ?1, and binding to a missing
  // parameter would fail. Both functions must therefore be given the same `visible`.
  if (!visible) return {};
  std::string ids = json(std::vector<std::int64_t>(visible->begin(), visible->end())).dump();
  return [ids = std::move(ids)](SQLite::Statement& query) { query.bind(1, ids); };
}

// The library's tags, whoever asks: a tag is not in a directory.
std::int64_t tag_count(SQLite::Database& db) { return count_or_zero(db, "SELECT COUNT(*) FROM tags"); }

std::int64_t directory_count(SQLite::Database& db, const std::optional<visibility::DirectorySet>& visible) {
  return count_or_zero(db, "SELECT COUNT(*) FROM watch_directories" + directories_within(visible), bind_ids(visible));
}

db::DbPool::Connection connect(const db::library::Library& library) {
  try {
    return library.pool().get();
  } catch (const std::exception& e) {
    throw util::DomainError::from_pool(e);
  }
}

// Runs `visit` on a connection of each directory database of the primary
// library that can be opened and that `visible` lets through.
void for_each_directory_db(const ServiceContext& context, const std::optional<visibility::DirectorySet>& visible,
                           const std::function<void(SQLite::Database&)>& visit) {
  auto& manager = context.libraries.primary()->directory_dbs();
  for (const auto id : db::directory_db::list_directory_db_ids(manager.base_dir())) {
    // Tested before the pool is asked for, so a hidden directory's database is not opened for this
    // viewer.
    if (!visibility::allows(visible, id)) continue;
    // Only the opening sits inside the try block. An exception from `visit` is thus not mistaken
    // for an unreadable database and reaches the caller.
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(manager.get_pool(id).get());
    } catch (const std::exception&) {
      continue;  // an unreadable database is left out of the figures
    }
    visit(**connection);
  }
}

void add_ratings(SQLite::Database& db, std::map<std::string, std::int64_t>& by_rating) {
  try {
    SQLite::Statement query(db, "SELECT rating, COUNT(*) FROM images GROUP BY rating");
    while (query.executeStep()) {
      // Images with a NULL rating form a group of their own, which is skipped here and so appears
      // under no rating.
      if (!query.getColumn(0).isText()) continue;
      std::string rating = query.getColumn(0).getString();
      // Adds to what earlier directories gave: 5 images of one rating here and 3 in the next
      // database make 8. An empty rating is counted as "unrated".
      by_rating[rating.empty() ? "unrated" : std::move(rating)] += query.getColumn(1).getInt64();
    }
  } catch (const SQLite::Exception&) {
    // The ratings of this directory stay out of the figures.
  }
}

}  // namespace

LibraryOverview overview(const ServiceContext& context, const visibility::Viewer& viewer) {
  auto library_db = connect(*context.libraries.primary());
  const auto visible = visibility::load_visible_directory_ids(*library_db, viewer);
  const auto tasks = task_queue_admin::task_scope(context, viewer);

  LibraryOverview out;
  for_each_directory_db(context, visible, [&](SQLite::Database& db) {
    out.total_images += count_or_zero(db, "SELECT COUNT(*) FROM images");
    out.favorites += count_or_zero(db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
    add_ratings(db, out.by_rating);
    out.missing_files += count_or_zero(db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
  });

  SQLite::Database& db = *library_db;
  // The status is written straight into the SQL, which holds only because the callers below pass
  // fixed words; text from outside would have to be bound.
  auto tasks_with_status = [&](const char* status) {
    const std::string sql = fmt::format("SELECT COUNT(*) FROM task_queue WHERE status = '{}'", status);
    if (!tasks) return count_or_zero(db, sql);
    // The 1 given to condition() and the 1 given to bind() name the same first parameter and must
    // change together.
    return count_or_zero(db, sql + " AND " + task_queue_admin::TaskScope::condition(1),
                         [&](SQLite::Statement& query) { tasks->bind(query, 1); });
  };
  out.queue_pending = tasks_with_status("pending");
  out.queue_processing = tasks_with_status("processing");
  out.total_tags = tag_count(db);
  out.watch_directories = directory_count(db, visible);
  return out;
}

LibraryCounts counts(const db::library::Library& library, const visibility::Viewer& viewer) {
  auto connection = connect(library);
  SQLite::Database& db = *connection;
  const auto visible = visibility::load_visible_directory_ids(db, viewer);
  LibraryCounts out;
  out.directories = directory_count(db, visible);
  out.tags = tag_count(db);
  // Sums the image counts stored with the directories and opens no directory database, so it can
  // differ from the live count in overview(). SUM over no rows is NULL, which COALESCE turns into
  // 0.
  out.total_images = count_or_zero(db, "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories" +
                                           directories_within(visible), bind_ids(visible));
  return out;
}

std::int64_t untagged_count(const ServiceContext& context, const visibility::Viewer& viewer) {
  const auto visible = visibility::load_visible_directory_ids(*context.libraries.primary(), viewer);
  std::int64_t untagged = 0;
  for_each_directory_db(context, visible, [&](SQLite::Database& db) {
    // Images and their tags are compared within one directory database at a time. With images 1, 2
    // and 3 and tag rows for 1, 1 and 3, only image 2 counts.
    untagged +=
        count_or_zero(db, "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)");
  });
  return untagged;
}

}  // namespace quillmarsh::services::libraries
