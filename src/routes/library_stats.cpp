#include "routes/library_stats.h"

#include "db/directory_db.h"
#include "routes/library_queue.h"
#include "server/app_error.h"
#include "server/blocking.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::library {
namespace {

using nlohmann::json;

// `bind` gives the statement its values.
std::int64_t count_or_zero(SQLite::Database& db, const std::string& sql,
                           const std::function<void(SQLite::Statement&)>& bind = {}) {
  try {
    SQLite::Statement query(db, sql);
    if (bind) bind(query);
    if (query.executeStep() && query.getColumn(0).isInteger()) return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A figure that cannot be had counts 0; the others still stand.
  }
  return 0;
}

// The condition on watch_directories rows, with the ids of `visible` bound
// as ?1 by `bind_ids`: every row when there is no restriction.
std::string directories_within(const std::optional<visibility::DirectorySet>& visible) {
  return visible ? " WHERE id IN (SELECT value FROM json_each(?1))" : "";
}

std::function<void(SQLite::Statement&)> bind_ids(const std::optional<visibility::DirectorySet>& visible) {
  if (!visible) return {};
  std::string ids = json(std::vector<std::int64_t>(visible->begin(), visible->end())).dump();
  return [ids = std::move(ids)](SQLite::Statement& query) { query.bind(1, ids); };
}

// Runs `visit` on a connection of each directory database of the primary
// library that can be opened and that `visible` lets through.
void for_each_directory_db(const app::AppState& state, const std::optional<visibility::DirectorySet>& visible,
                           const std::function<void(SQLite::Database&)>& visit) {
  auto& manager = state.libraries.primary()->directory_dbs();
  for (const auto id : db::directory_db::list_directory_db_ids(manager.base_dir())) {
    if (!visibility::allows(visible, id)) continue;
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
      if (!query.getColumn(0).isText()) continue;
      std::string rating = query.getColumn(0).getString();
      by_rating[rating.empty() ? "unrated" : std::move(rating)] += query.getColumn(1).getInt64();
    }
  } catch (const SQLite::Exception&) {
    // The ratings of this directory stay out of the figures.
  }
}

}  // namespace

json get_library_stats_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  std::optional<db::DbPool::Connection> library_db;
  try {
    library_db.emplace(state.libraries.primary()->pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
  const auto visible = visibility::load_visible_directory_ids(**library_db, viewer);
  const auto tasks = task_scope(state, viewer);

  std::int64_t total_images = 0;
  std::int64_t favorites = 0;
  std::int64_t missing_files = 0;
  std::map<std::string, std::int64_t> by_rating;
  for_each_directory_db(state, visible, [&](SQLite::Database& db) {
    total_images += count_or_zero(db, "SELECT COUNT(*) FROM images");
    favorites += count_or_zero(db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
    add_ratings(db, by_rating);
    missing_files += count_or_zero(db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
  });

  SQLite::Database& db = **library_db;
  json ratings = json::object();
  for (const auto& [rating, count] : by_rating) ratings[rating] = count;
  auto tasks_with_status = [&](const char* status) {
    const std::string sql = fmt::format("SELECT COUNT(*) FROM task_queue WHERE status = '{}'", status);
    if (!tasks) return count_or_zero(db, sql);
    return count_or_zero(db, sql + " AND " + TaskScope::condition(1),
                         [&](SQLite::Statement& query) { tasks->bind(query, 1); });
  };
  return {{"by_rating", std::move(ratings)},
          {"favorites", favorites},
          {"missing_files", missing_files},
          {"queue", {{"pending", tasks_with_status("pending")}, {"processing", tasks_with_status("processing")}}},
          {"total_images", total_images},
          {"total_tags", count_or_zero(db, "SELECT COUNT(*) FROM tags")},
          {"watch_directories",
           count_or_zero(db, "SELECT COUNT(*) FROM watch_directories" + directories_within(visible),
                         bind_ids(visible))}};
}

json library_stats(const db::library::Library& library, const visibility::Viewer& viewer) {
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library.pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
  SQLite::Database& db = **connection;
  const auto visible = visibility::load_visible_directory_ids(db, viewer);
  const std::string within = directories_within(visible);
  const auto images_sql = "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories" + within;
  return {{"directories", count_or_zero(db, "SELECT COUNT(*) FROM watch_directories" + within, bind_ids(visible))},
          {"tags", count_or_zero(db, "SELECT COUNT(*) FROM tags")},
          {"total_images", count_or_zero(db, images_sql, bind_ids(visible))}};
}

json get_untagged_count_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto visible = visibility::load_visible_directory_ids(*state.libraries.primary(), viewer);
  std::int64_t untagged = 0;
  for_each_directory_db(state, visible, [&](SQLite::Database& db) {
    untagged += count_or_zero(db, "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)");
  });
  return {{"untagged_count", untagged}};
}

namespace {

boost::asio::awaitable<server::Response> get_library_stats(server::RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return get_library_stats_blocking(*state, viewer); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> get_untagged_count(server::RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return get_untagged_count_blocking(*state, viewer); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace

server::SubRouter stats_router() {
  server::SubRouter routes;
  routes.route("GET", "/stats", get_library_stats, {.access = server::Access::Token});
  routes.route("GET", "/untagged", get_untagged_count, {.access = server::Access::Token});
  return routes;
}

}  // namespace quillmarsh::routes::library
