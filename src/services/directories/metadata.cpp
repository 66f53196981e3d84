/*
 * Turns the image rows of one directory database into `extract_metadata` tasks. The rows are read
 * into memory and the connection is let go before any task is written, so the directory's database
 * is not held while the queue works. Errors while reading are thrown as DomainError, whereas a
 * failure of the queue is only logged and leaves a result with the total but nothing queued.
 */
#include "services/directories/metadata.h"

#include "db/directory_db.h"
#include "services/task_queue.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::services::directories {
namespace {

using nlohmann::json;
using util::DomainError;

constexpr std::int32_t EXTRACTION_PRIORITY = 1;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

// The images whose file exists, with that file's path.
std::vector<std::pair<std::int64_t, std::string>> existing_images(SQLite::Database& db) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  try {
    SQLite::Statement query(db,
                            "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
                            "WHERE f.file_exists = 1");
    while (query.executeStep()) {
      // SQLite can store a value of another type than the column suggests. Such a row is skipped
      // instead of converted, so it is missing from `total` as well.
      if (!query.getColumn(0).isInteger() || !query.getColumn(1).isText()) continue;
      rows.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getString());
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return rows;
}

}  // namespace

ExtractionQueued queue_metadata_extraction(const services::ServiceContext& state,
                                           const db::library::Library& library, std::int64_t directory_id) {
  // No database, no pictures: opening one here would create it.
  if (!db::directory_db::directory_db_exists(library.directory_dbs().base_dir(), directory_id)) return {};

  db::DbPool pool = [&] {
    try {
      return library.directory_dbs().get_pool(directory_id);
    } catch (const std::exception& e) {
      throw DomainError::internal(e.what());
    }
  }();
  // Declared outside the block below so that the rows outlive the connection, which ends with that
  // block.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    // Kept apart from opening the pool because the two failures are answered differently: there
    // the error's own text, here the pool error.
    auto connection = [&] {
      try {
        return pool.get();
      } catch (const std::exception& e) {
        throw DomainError::from_pool(e);
      }
    }();
    rows = existing_images(*connection);
  }

  std::vector<services::task_queue::TaskRequest> requests;
  requests.reserve(rows.size());
  // Only the paths are moved out. The ids and the size of `rows` stay intact, and both are still
  // used after this loop.
  for (auto& [image_id, image_path] : rows)
    requests.push_back({std::string(services::task_queue::kTypeExtractMetadata),
                        json{{"image_id", image_id},
                             {"directory_id", directory_id},
                             {"image_path", std::move(image_path)},
                             {"library_id", library.uuid()}},
                        EXTRACTION_PRIORITY, image_id});
  ExtractionQueued result;
  result.total = static_cast<std::int64_t>(rows.size());
  if (!requests.empty()) {
    try {
      // One transaction: fast for a large folder, and each duplicate test sees the tasks queued before it.
      for (const auto& id : services::task_queue::enqueue_tasks(state, requests))
        if (id) ++result.queued;
    } catch (const std::exception& e) {
      // `rows` cannot be empty here, as there is one request per row. The batch fails as a whole,
      // so its first image stands for it in the log.
      log()->warn("[ReextractMetadata] Failed to enqueue task for image #{}: {}", rows.front().first, e.what());
    }
  }
  return result;
}

}  // namespace quillmarsh::services::directories
