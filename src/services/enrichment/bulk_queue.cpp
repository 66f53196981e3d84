#include "services/enrichment/bulk_queue.h"

#include "db/directory_db.h"
#include "services/context.h"
#include "services/task_queue.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quillmarsh::services::enrichment {
namespace {

constexpr const char* UNTAGGED_IMAGES = "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)";
constexpr const char* ALL_IMAGES = "SELECT id FROM images";

// The image ids `sql` gives on the directory's database; nullopt when the
// database is not there or gives no connection. A statement that does not
// prepare is the caller's failure (DomainError "Database error: {}").
std::optional<std::vector<std::int64_t>> read_image_ids(db::directory_db::DirectoryDbManager& databases,
                                                        std::int64_t directory_id, const char* sql) {
  std::optional<db::DbPool::Connection> connection;
  try {
    // Existing-only: asking about a directory never creates its database.
    connection.emplace(databases.get_pool(directory_id).get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(**connection, sql);
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
  std::vector<std::int64_t> ids;
  try {
    while (query->executeStep()) {
      // A row that cannot be read as an id is left out.
      if (query->getColumn(0).isInteger()) ids.push_back(query->getColumn(0).getInt64());
    }
  } catch (const SQLite::Exception&) {
    // A failing step ends the rows; those read are queued.
  }
  return ids;
}

std::int64_t queue_per_directory(const ServiceContext& state, const std::vector<std::int64_t>& directory_ids,
                                 const std::optional<visibility::DirectorySet>& visible, const char* sql,
                                 std::string_view task_type) {
  auto& databases = state.libraries.primary()->directory_dbs();
  // Announces once, also when a later directory's statement throws.
  task_queue::TaskBatch batch(state);
  for (const auto directory_id : directory_ids) {
    if (!visibility::allows(visible, directory_id)) continue;
    const auto image_ids = read_image_ids(databases, directory_id, sql);
    if (!image_ids || image_ids->empty()) continue;
    std::vector<task_queue::TaskRequest> requests;
    requests.reserve(image_ids->size());
    for (const auto image_id : *image_ids)
      requests.push_back({std::string(task_type), {{"directory_id", directory_id}, {"image_id", image_id}},
                          kBulkQueuePriority, image_id});
    try {
      batch.write(requests);
    } catch (const std::exception&) {
      // The queue's store refused this directory's tasks (none of them were
      // kept); the next directory may still be written.
    }
  }
  batch.announce();
  return static_cast<std::int64_t>(batch.queued());
}

std::vector<std::int64_t> all_directory_ids(const ServiceContext& state) {
  return db::directory_db::list_directory_db_ids(state.libraries.primary()->directory_dbs().base_dir());
}

}  // namespace

std::int64_t queue_untagged_for_tagging(const ServiceContext& state, std::optional<std::int64_t> directory_id,
                                        const std::optional<visibility::DirectorySet>& visible) {
  const auto ids = directory_id ? std::vector<std::int64_t>{*directory_id} : all_directory_ids(state);
  return queue_per_directory(state, ids, visible, UNTAGGED_IMAGES, task_queue::kTypeTag);
}

std::int64_t queue_all_for_age_detection(const ServiceContext& state,
                                         const std::optional<visibility::DirectorySet>& visible) {
  return queue_per_directory(state, all_directory_ids(state), visible, ALL_IMAGES, task_queue::kTypeAgeDetect);
}

}  // namespace quillmarsh::services::enrichment
