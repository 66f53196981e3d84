#include "routes/directories/reextract.h"

#include "db/directory_db.h"
#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;
using server::AppError;

constexpr std::int32_t EXTRACTION_PRIORITY = 1;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

json answer(std::int64_t directory_id, std::int64_t queued, std::int64_t total) {
  return json{{"directory_id", directory_id},
              {"queued", queued},
              {"total_images", total},
              {"message", fmt::format("Queued metadata extraction for {} images", queued)}};
}

}  // namespace

json reextract_metadata_blocking(const app::AppState& state, const db::library::Library& library,
                                 std::int64_t directory_id, const visibility::Viewer& viewer) {
  {
    auto connection = request_steps::library_connection(library);
    try {
      SQLite::Statement query(*connection, "SELECT path FROM watch_directories WHERE id = ?1");
      query.bind(1, directory_id);
      if (!query.executeStep() || !query.getColumn(0).isText()) throw AppError::not_found("Directory not found");
    } catch (const SQLite::Exception&) {
      throw AppError::not_found("Directory not found");
    }
  }
  require_visible(library, directory_id, viewer);
  // No database, no pictures: opening one here would create it.
  if (!db::directory_db::directory_db_exists(library.directory_dbs().base_dir(), directory_id))
    return answer(directory_id, 0, 0);

  db::DbPool pool = [&] {
    try {
      return library.directory_dbs().get_pool(directory_id);
    } catch (const std::exception& e) {
      throw AppError::internal(e.what());
    }
  }();
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto connection = [&] {
      try {
        return pool.get();
      } catch (const std::exception& e) {
        throw AppError::internal(fmt::format("Connection pool error: {}", e.what()));
      }
    }();
    try {
      SQLite::Statement query(*connection,
                              "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
                              "WHERE f.file_exists = 1");
      while (query.executeStep()) {
        if (!query.getColumn(0).isInteger() || !query.getColumn(1).isText()) continue;
        rows.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getString());
      }
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }

  std::vector<services::task_queue::TaskRequest> requests;
  requests.reserve(rows.size());
  for (auto& [image_id, image_path] : rows)
    requests.push_back({std::string(services::task_queue::kTypeExtractMetadata),
                        json{{"image_id", image_id},
                             {"directory_id", directory_id},
                             {"image_path", std::move(image_path)},
                             {"library_id", library.uuid()}},
                        EXTRACTION_PRIORITY, image_id});
  std::int64_t queued = 0;
  if (!requests.empty()) {
    try {
      // One transaction: fast for a large folder, and each duplicate test sees the tasks queued before it.
      for (const auto& id : services::task_queue::enqueue_tasks(state, requests))
        if (id) ++queued;
    } catch (const std::exception& e) {
      log()->warn("[ReextractMetadata] Failed to enqueue task for image #{}: {}", rows.front().first, e.what());
    }
  }
  return answer(directory_id, queued, static_cast<std::int64_t>(rows.size()));
}

boost::asio::awaitable<server::Response> reextract_metadata(server::RequestContext& context) {
  return answer_for_directory(context, reextract_metadata_blocking);
}

}  // namespace quillmarsh::routes::directories
