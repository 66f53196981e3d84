#include "routes/visibility.h"

#include "server/app_error.h"
#include "server/state.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <string>

namespace quillmarsh::routes::visibility {
namespace {

using server::middleware::access_control::AccessScope;

// The row conditions for a restricted viewer, joined with " AND " (never
// empty: such a viewer is off the host machine or under family mode).
std::string restriction(const Viewer& viewer) {
  std::string conditions;
  if (viewer.family_mode_locked) conditions = "family_safe = 1";
  auto add = [&](const char* condition) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
  };
  if (viewer.scope == AccessScope::LocalNetwork) add("lan_visible = 1");
  if (viewer.scope == AccessScope::Public) add("public_access = 1");
  return conditions;
}

server::AppError query_failure(const std::exception& error) {
  return server::AppError::internal(fmt::format("Failed to query visible directories: {}", error.what()));
}

}  // namespace

Viewer viewer_of(const server::RequestContext& context) {
  return Viewer{server::middleware::access_control::classify_peer(context.request),
                context.state->family_mode_locked.load()};
}

std::optional<DirectorySet> load_visible_directory_ids(SQLite::Database& library_db, const Viewer& viewer) {
  if (viewer.unrestricted()) return std::nullopt;
  DirectorySet ids;
  try {
    SQLite::Statement query(library_db, "SELECT id FROM watch_directories WHERE " + restriction(viewer));
    while (query.executeStep()) {
      const SQLite::Column id = query.getColumn(0);
      if (id.isInteger()) ids.insert(id.getInt64());
    }
  } catch (const SQLite::Exception& e) {
    throw query_failure(e);
  }
  return ids;
}

std::optional<DirectorySet> load_visible_directory_ids(const db::library::Library& library, const Viewer& viewer) {
  if (viewer.unrestricted()) return std::nullopt;
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library.pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
  return load_visible_directory_ids(**connection, viewer);
}

bool is_directory_visible(const db::library::Library& library, std::int64_t directory_id, const Viewer& viewer) {
  if (viewer.unrestricted()) return true;
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library.pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
  try {
    SQLite::Statement query(**connection, "SELECT 1 FROM watch_directories WHERE id = ?1 AND " + restriction(viewer));
    query.bind(1, static_cast<int64_t>(directory_id));
    return query.executeStep();
  } catch (const SQLite::Exception& e) {
    throw query_failure(e);
  }
}

}  // namespace quillmarsh::routes::visibility
