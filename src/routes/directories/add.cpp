#include "routes/directories/add.h"

#include "db/directory_db.h"
#include "db/watched_roots.h"
#include "routes/directories/checks.h"
#include "routes/directories/frame.h"
#include "routes/settings/watched_path.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directory_watcher/watcher.h"
#include "services/events.h"
#include "services/task_queue.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

namespace quillmarsh::routes::directories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;

fs::path canonical_folder(const std::string& sent) {
  // A NUL would cut the path short on its way to the system.
  std::error_code error;
  fs::path canonical;
  if (sent.find('\0') == std::string::npos) canonical = fs::canonical(fs::path(sent), error);
  if (canonical.empty() || error)
    throw AppError::bad_request(fmt::format("Path does not exist: {}", util::clip_for_echo(sent)));
  if (!fs::is_directory(canonical, error))
    throw AppError::bad_request(fmt::format("Path is not a directory: {}", util::clip_for_echo(sent)));
  return canonical;
}

std::string derived_name(const fs::path& canonical) {
  const fs::path last = canonical.filename();
  if (last.empty() || !util::is_valid_utf8(last.native())) return "Unknown";
  return last.native();
}

std::int64_t insert_row(const db::library::Library& library, const std::string& path, const std::string& name,
                        const DirectoryCreate& request) {
  auto connection = library_connection(library);
  try {
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, "
                             "auto_age_detect, show_images, show_videos, show_music, created_at) "
                             "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.bind(1, path);
    insert.bind(2, name);
    insert.bind(3, request.recursive ? 1 : 0);
    insert.bind(4, request.auto_tag ? 1 : 0);
    insert.bind(5, request.auto_age_detect ? 1 : 0);
    insert.bind(6, request.show_images ? 1 : 0);
    insert.bind(7, request.show_videos ? 1 : 0);
    insert.bind(8, request.show_music ? 1 : 0);
    insert.bind(9, services::events::format_timestamp(std::chrono::system_clock::now()));
    insert.exec();
    return connection->getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
}

// Undoes a half-made addition: the row, and the database file when this
// addition made it. Failures are logged; the caller answers its own error.
void remove_addition(const db::library::Library& library, std::int64_t id, bool database_made) {
  auto log = util::log::get("quillmarsh_lib::routes::directories");
  try {
    auto connection = library.pool().get();
    SQLite::Statement remove(*connection, "DELETE FROM watch_directories WHERE id = ?1");
    remove.bind(1, id);
    remove.exec();
  } catch (const std::exception& e) {
    log->error("[Directories] Failed to remove directory {} after a failed addition: {}", id, e.what());
  }
  if (!database_made) return;
  try {
    library.directory_dbs().delete_database(id);
  } catch (const std::exception& e) {
    log->warn("[Directories] Failed to delete the database of directory {}: {}", id, e.what());
  }
}

// The directory's database and its first scan, for the row just written.
void prepare_directory(const app::AppState& state, const db::library::Library& library, std::int64_t id,
                       const std::string& path, bool recursive) {
  try {
    library.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  } catch (const std::exception& e) {
    throw server::api_error_from_display(e);
  }
  services::task_queue::enqueue_task(state, services::task_queue::kTypeScanDirectory,
                                     scan_payload(library, id, path, recursive), SCAN_PRIORITY);
}

}  // namespace

json add_directory_blocking(const std::shared_ptr<app::AppState>& state, const DirectoryCreate& request) {
  if (!request.show_images && !request.show_videos && !request.show_music)
    throw AppError::bad_request("Select at least one media type for this directory");
  if (request.name) check_directory_name(*request.name);
  const fs::path canonical = canonical_folder(request.path);
  settings::refuse_reserved_folder(canonical, state->data_dir());
  const auto library = resolve_library(*state, request.library_id);
  const std::string path = util::utf8_lossy(canonical.native());
  const std::string name = request.name.value_or(derived_name(canonical));

  std::int64_t id = 0;
  {
    const auto placing = hold_placement();
    refuse_overlapping_folder(*state, canonical, request.recursive);
    id = insert_row(*library, path, name, request);
    // Before the first scan can start: links from the other watched trees
    // into this one are no longer followed, nor links of its own into itself.
    db::refresh_watched_roots(state->libraries);
    state->events.directories_changed();
    const bool database_existed = db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), id);
    try {
      prepare_directory(*state, *library, id, path, request.recursive);
    } catch (...) {
      remove_addition(*library, id, !database_existed);
      db::refresh_watched_roots(state->libraries);
      throw;
    }
  }

  if (auto watcher = state->directory_watcher.get())
    services::directory_watcher::add_watch(*watcher, id, path, request.recursive, library);
  app::allow_asset_directory(*state, path);
  return {{"id", id}, {"message", "Directory added, initial scan queued"}, {"name", name}, {"path", path}};
}

boost::asio::awaitable<json> add_directory(std::shared_ptr<app::AppState> state, DirectoryCreate request) {
  auto work = [state, request = std::move(request)] { return add_directory_blocking(state, request); };
  co_return co_await server::run_blocking(*state->blocking_pool, work);
}

boost::asio::awaitable<server::Response> create_directory(server::RequestContext& context) {
  auto request = server::json_body<DirectoryCreate>(context);
  json answer = co_await add_directory(context.state, std::move(request));
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
