/*
 * Collects the candidate ids first, from the visible set or from the databases folder, then opens
 * and visits them one by one.
 */
#include "services/directory_walk.h"

#include "db/pool.h"

#include <vector>

namespace quillmarsh::services {

void for_each_directory(db::directory_db::DirectoryDbManager& databases,
                        const std::optional<visibility::DirectorySet>& visible,
                        const std::function<void(std::int64_t directory_id, SQLite::Database& db)>& visit) {
  std::vector<std::int64_t> candidates;
  if (visible)
    candidates.assign(visible->begin(), visible->end());
  else
    candidates = db::directory_db::list_directory_db_ids(databases.base_dir());
  for (const std::int64_t id : candidates) {
    std::optional<db::DbPool::Connection> connection;
    try {
      // Existing-only: a visible directory whose database is gone stays gone.
      connection.emplace(databases.get_pool(id).get());
    } catch (const std::exception&) {
      continue;
    }
    // Outside the try, so that only a failed opening is skipped and an exception from `visit`
    // reaches the caller.
    visit(id, **connection);
  }
}

}  // namespace quillmarsh::services
