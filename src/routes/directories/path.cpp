#include "routes/directories/path.h"

#include "db/directory_db.h"
#include "db/watched_roots.h"
#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/settings/watched_path.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/checks.h"
#include "services/directory_watcher/watcher.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace quillmarsh::routes::directories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;

fs::path canonical_new_path(const std::string& sent) {
  // A NUL would cut the path short on its way to the system.
  std::error_code error;
  fs::path canonical;
  if (sent.find('\0') == std::string::npos) canonical = fs::canonical(fs::path(sent), error);
  if (canonical.empty() || error)
    throw AppError::bad_request(fmt::format("New path does not exist: {}", util::clip_for_echo(sent)));
  if (!fs::is_directory(canonical, error))
    throw AppError::bad_request(fmt::format("New path is not a directory: {}", util::clip_for_echo(sent)));
  return canonical;
}

std::string prefix_form(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

// Code points, the unit of SQLite's substr() on text.
std::int64_t characters(const std::string& text) {
  std::int64_t count = 0;
  for (const char byte : text)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  return count;
}

struct StoredDirectory {
  std::string path;
  bool recursive = true;
  bool enabled = true;
};

StoredDirectory read_directory(SQLite::Database& db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(db, "SELECT path, recursive, enabled FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (query.executeStep() && query.getColumn(0).isText())
      return {query.getColumn(0).getString(), query.getColumn(1).getInt64() != 0,
              query.getColumn(2).getInt64() != 0};
  } catch (const SQLite::Exception&) {
  }
  throw AppError::not_found("Directory not found");
}

// Another directory of any open library at this folder answers as such;
// any other overlap with the add route's texts.
void refuse_taken_folder(const app::AppState& state, const db::library::Library& library, std::int64_t directory_id,
                         const fs::path& canonical, const std::string& path, bool recursive,
                         const visibility::Viewer& viewer) {
  const db::WatchedFolderKey self{library.uuid(), directory_id};
  const auto watched = db::read_watched_folders(state.libraries);
  const auto overlap = db::find_overlap(watched, path, canonical.native(), recursive, self);
  if (!overlap) return;
  if (overlap->kind == db::OverlapKind::Same) throw AppError::bad_request("Another directory already uses this path");
  services::directories::refuse_overlapping_folder(state, canonical, recursive, self, viewer);
}

// The connection of the directory's database; nothing when it has none (no
// file paths to rewrite, and none is created for the asking).
std::optional<db::DbPool::Connection> directory_database(const db::library::Library& library,
                                                         std::int64_t directory_id) {
  std::optional<db::DbPool> pool;
  try {
    pool = library.directory_dbs().get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
  try {
    return pool->get();
  } catch (const std::exception& e) {
    throw AppError::internal(fmt::format("Connection pool error: {}", e.what()));
  }
}

// Rewrites the stored file paths below `old_path` inside a transaction left
// open for the caller; the number of rows rewritten.
std::int64_t rewrite_file_paths(SQLite::Database& db, const std::string& old_path, const std::string& new_path) {
  const std::string old_prefix = prefix_form(old_path);
  const std::int64_t length = characters(old_prefix);
  SQLite::Statement rewrite(db,
                            "UPDATE image_files SET original_path = ?1 || substr(original_path, ?2)\n"
                            "             WHERE substr(original_path, 1, ?3) = ?4");
  rewrite.bind(1, prefix_form(new_path));
  rewrite.bind(2, length + 1);
  rewrite.bind(3, length);
  rewrite.bind(4, old_prefix);
  return rewrite.exec();
}

void set_row_path(SQLite::Database& db, std::int64_t directory_id, const std::string& path) {
  SQLite::Statement update(db, "UPDATE watch_directories SET path = ?1 WHERE id = ?2");
  update.bind(1, path);
  update.bind(2, directory_id);
  update.exec();
}

struct PathChange {
  json answer;
  bool moved = false;
  StoredDirectory before;
};

PathChange change_path(const app::AppState& state, const db::library::Library& library, std::int64_t directory_id,
                       const fs::path& canonical, const std::string& new_path, const visibility::Viewer& viewer) {
  require_visible(library, directory_id, viewer);
  const auto placing = services::directories::hold_placement();
  auto connection = request_steps::library_connection(library);
  const StoredDirectory stored = read_directory(*connection, directory_id);
  json answer = {{"directory_id", directory_id}, {"new_path", new_path}, {"old_path", stored.path}};
  if (stored.path == new_path) {
    answer["files_updated"] = 0;
    answer["message"] = "Path unchanged";
    return {std::move(answer), false, stored};
  }
  refuse_taken_folder(state, library, directory_id, canonical, new_path, stored.recursive, viewer);

  auto directory = directory_database(library, directory_id);
  std::int64_t files_updated = 0;
  std::optional<SQLite::Transaction> rewrite;
  try {
    if (directory) {
      rewrite.emplace(**directory);
      files_updated = rewrite_file_paths(**directory, stored.path, new_path);
    }
    // A failure here rolls the rewrite back with the transaction.
    set_row_path(*connection, directory_id, new_path);
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  try {
    if (rewrite) rewrite->commit();
  } catch (const SQLite::Exception& e) {
    try {
      set_row_path(*connection, directory_id, stored.path);
    } catch (const SQLite::Exception&) {
      // The error below is answered either way.
    }
    throw server::api_error_from_sqlite(e);
  }
  db::refresh_watched_roots(state.libraries);
  answer["files_updated"] = files_updated;
  answer["message"] = fmt::format("Path updated, {} file references updated", files_updated);
  return {std::move(answer), true, stored};
}

}  // namespace

boost::asio::awaitable<server::Response> update_directory_path(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  const auto request = server::json_body<UpdatePathRequest>(context);
  auto state = context.state;
  const fs::path canonical = canonical_new_path(request.new_path);
  settings::refuse_reserved_folder(canonical, state->data_dir());
  const std::string new_path = util::utf8_lossy(canonical.native());
  const auto library = request_steps::resolve_library(*state, query.library_id);
  const auto viewer = visibility::viewer_of(context);

  auto work = [state, library, directory_id, canonical, new_path, viewer] {
    auto change = change_path(*state, *library, directory_id, canonical, new_path, viewer);
    if (change.moved) {
      if (auto watcher = state->directory_watcher.get()) {
        services::directory_watcher::remove_watch(*watcher->watches, library->uuid(), directory_id);
        if (change.before.enabled)
          services::directory_watcher::add_watch(*watcher, directory_id, new_path, change.before.recursive, library);
      }
      state->allow_asset_directory(new_path);
    }
    return change.answer;
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
