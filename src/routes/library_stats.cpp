#include "routes/library_stats.h"

#include "db/directory_db.h"
#include "server/app_error.h"
#include "server/blocking.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quillmarsh::routes::library {
namespace {

using nlohmann::json;

std::int64_t count_or_zero(SQLite::Database& db, const char* sql) {
  try {
    SQLite::Statement query(db, sql);
    if (query.executeStep() && query.getColumn(0).isInteger()) return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A figure that cannot be had counts 0; the others still stand.
  }
  return 0;
}

// Runs `visit` on a connection of each directory database of the primary
// library that can be opened.
void for_each_directory_db(const server::AppState& state, const std::function<void(SQLite::Database&)>& visit) {
  auto& manager = state.libraries.primary()->directory_dbs();
  for (const auto id : db::directory_db::list_directory_db_ids(manager.base_dir())) {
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

json get_library_stats_blocking(const server::AppState& state) {
  std::optional<db::DbPool::Connection> library_db;
  try {
    library_db.emplace(state.libraries.primary()->pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }

  std::int64_t total_images = 0;
  std::int64_t favorites = 0;
  std::int64_t missing_files = 0;
  std::map<std::string, std::int64_t> by_rating;
  for_each_directory_db(state, [&](SQLite::Database& db) {
    total_images += count_or_zero(db, "SELECT COUNT(*) FROM images");
    favorites += count_or_zero(db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
    add_ratings(db, by_rating);
    missing_files += count_or_zero(db, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
  });

  SQLite::Database& db = **library_db;
  json ratings = json::object();
  for (const auto& [rating, count] : by_rating) ratings[rating] = count;
  return {{"by_rating", std::move(ratings)},
          {"favorites", favorites},
          {"missing_files", missing_files},
          {"queue",
           {{"pending", count_or_zero(db, "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'")},
            {"processing", count_or_zero(db, "SELECT COUNT(*) FROM task_queue WHERE status = 'processing'")}}},
          {"total_images", total_images},
          {"total_tags", count_or_zero(db, "SELECT COUNT(*) FROM tags")},
          {"watch_directories", count_or_zero(db, "SELECT COUNT(*) FROM watch_directories")}};
}

json library_stats(const db::library::Library& library) {
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library.pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
  SQLite::Database& db = **connection;
  return {{"directories", count_or_zero(db, "SELECT COUNT(*) FROM watch_directories")},
          {"tags", count_or_zero(db, "SELECT COUNT(*) FROM tags")},
          {"total_images", count_or_zero(db, "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories")}};
}

json get_untagged_count_blocking(const server::AppState& state) {
  std::int64_t untagged = 0;
  for_each_directory_db(state, [&](SQLite::Database& db) {
    untagged += count_or_zero(db, "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)");
  });
  return {{"untagged_count", untagged}};
}

namespace {

boost::asio::awaitable<server::Response> get_library_stats(server::RequestContext& context) {
  auto state = context.state;
  auto work = [state] { return get_library_stats_blocking(*state); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> get_untagged_count(server::RequestContext& context) {
  auto state = context.state;
  auto work = [state] { return get_untagged_count_blocking(*state); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace

server::SubRouter stats_router() {
  server::SubRouter routes;
  routes.route("GET", "/stats", get_library_stats);
  routes.route("GET", "/untagged", get_untagged_count);
  return routes;
}

}  // namespace quillmarsh::routes::library
