#include "routes/libraries.h"

#include "routes/directories/frame.h"
#include "routes/library_stats.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directory_watcher/watcher.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace quillmarsh::routes::libraries {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;

constexpr const char* PRIMARY_AS_AUXILIARY = "Cannot register the primary library as an auxiliary library";

db::DbPool::Connection connect(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
}

bool accessible(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// One row of mounted_libraries as stored.
struct MountedLibrary {
  std::string uuid;
  std::string name;
  std::string path;
  bool auto_mount = true;
  std::optional<std::string> last_mounted_at;
  std::string created_at;
};

constexpr const char* ROW_COLUMNS =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at\nFROM mounted_libraries";

// Nothing when a value does not read as its column's type.
std::optional<MountedLibrary> read_row(SQLite::Statement& row) {
  const auto text = [&](int index) { return row.getColumn(index).isText(); };
  if (!text(0) || !text(1) || !text(2) || !text(6) || !row.getColumn(3).isInteger() ||
      !row.getColumn(4).isInteger() || !(text(5) || row.getColumn(5).isNull()))
    return std::nullopt;
  const std::int64_t order = row.getColumn(4).getInt64();
  if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  MountedLibrary out{row.getColumn(0).getString(), row.getColumn(1).getString(), row.getColumn(2).getString(),
                     row.getColumn(3).getInt64() != 0, std::nullopt, row.getColumn(6).getString()};
  if (!row.getColumn(5).isNull()) out.last_mounted_at = row.getColumn(5).getString();
  return out;
}

// The folder of a library as a caller may be shown it: only the unrestricted
// viewer is told where libraries lie on this computer.
json shown_path(const std::string& path, const visibility::Viewer& viewer) {
  return viewer.unrestricted() ? json(path) : json(nullptr);
}

json primary_record(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto& primary = *state.libraries.primary();
  return {{"accessible", true},
          {"auto_mount", true},
          {"is_primary", true},
          {"mounted", true},
          {"name", primary.name()},
          {"path", shown_path(util::utf8_lossy(primary.root().native()), viewer)},
          {"stats", routes::library::library_stats(primary, viewer)},
          {"uuid", primary.uuid()}};
}

json registered_record(const app::AppState& state, const MountedLibrary& row, const visibility::Viewer& viewer) {
  const bool mounted = state.libraries.is_mounted(row.uuid);
  json stats = nullptr;
  if (mounted) {
    if (auto library = state.libraries.get_library(row.uuid)) {
      try {
        stats = routes::library::library_stats(*library, viewer);
      } catch (const AppError&) {
        // A library whose database gives no connection is listed without counts.
      }
    }
  }
  return {{"accessible", accessible(row.path)},
          {"auto_mount", row.auto_mount},
          {"created_at", row.created_at},
          {"is_primary", false},
          {"last_mounted_at", row.last_mounted_at ? json(*row.last_mounted_at) : json(nullptr)},
          {"mounted", mounted},
          {"name", row.name},
          {"path", shown_path(row.path, viewer)},
          {"stats", std::move(stats)},
          {"uuid", row.uuid}};
}

// What a library mounted now gets that one mounted at start-up has: asset
// access to its watched directories, and their watches.
void serve_mounted_library(const app::AppState& state, const db::library::Library& library) {
  app::allow_library_watch_directories(state, library);
  if (auto watcher = state.directory_watcher.get()) services::directory_watcher::refresh(*watcher);
}

void stamp_last_mounted(SQLite::Database& db, const std::string& uuid) {
  try {
    SQLite::Statement update(db, "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1");
    update.bind(1, uuid);
    update.exec();
  } catch (const SQLite::Exception&) {
    // The library is mounted either way; the stamp is only informational.
  }
}

// --- Blocking bodies -------------------------------------------------------------

json list_libraries_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  auto connection = connect(state.libraries.primary()->pool());
  json libraries = json::array({primary_record(state, viewer)});
  std::optional<SQLite::Statement> rows;
  try {
    rows.emplace(*connection, std::string(ROW_COLUMNS) + " ORDER BY mount_order, created_at");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  std::vector<MountedLibrary> registered;
  try {
    while (rows->executeStep())
      if (auto row = read_row(*rows)) registered.push_back(std::move(*row));
  } catch (const SQLite::Exception&) {
    // A row that cannot be stepped over ends the list; what was read is answered.
  }
  for (const auto& row : registered) libraries.push_back(registered_record(state, row, viewer));
  return {{"libraries", std::move(libraries)}};
}

json get_library_blocking(const app::AppState& state, const std::string& uuid, const visibility::Viewer& viewer) {
  if (state.libraries.names_primary(uuid)) return primary_record(state, viewer);
  std::optional<MountedLibrary> row;
  {
    auto connection = connect(state.libraries.primary()->pool());
    try {
      SQLite::Statement query(*connection, std::string(ROW_COLUMNS) + " WHERE uuid = ?1");
      query.bind(1, uuid);
      if (!query.executeStep())
        throw AppError::not_found(fmt::format("Library '{}' not found", util::clip_for_echo(uuid)));
      row = read_row(query);
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }
  if (!row) throw AppError::internal("Database error: a column of the library does not hold its type");
  return registered_record(state, *row, viewer);
}

json update_library_blocking(const app::AppState& state, const std::string& uuid,
                             const UpdateLibraryRequest& request) {
  if (state.libraries.names_primary(uuid)) throw AppError::bad_request("Cannot modify the primary library via this endpoint");
  auto connection = connect(state.libraries.primary()->pool());
  std::int64_t rows = 0;
  try {
    SQLite::Statement count(*connection, "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1");
    count.bind(1, uuid);
    if (count.executeStep()) rows = count.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A count that cannot be had counts as no row.
  }
  if (rows == 0) throw AppError::not_found(fmt::format("Library '{}' not found", util::clip_for_echo(uuid)));
  try {
    if (request.name) {
      SQLite::Statement update(*connection, "UPDATE mounted_libraries SET name = ?1 WHERE uuid = ?2");
      update.bind(1, *request.name);
      update.bind(2, uuid);
      update.exec();
    }
    if (request.auto_mount) {
      SQLite::Statement update(*connection, "UPDATE mounted_libraries SET auto_mount = ?1 WHERE uuid = ?2");
      update.bind(1, *request.auto_mount ? 1 : 0);
      update.bind(2, uuid);
      update.exec();
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  return {{"updated", true}, {"uuid", uuid}};
}

// Removes the registration; the caller has already unmounted the library.
json delete_library_blocking(const app::AppState& state, const std::string& uuid) {
  auto connection = connect(state.libraries.primary()->pool());
  int removed = 0;
  try {
    SQLite::Statement remove(*connection, "DELETE FROM mounted_libraries WHERE uuid = ?1");
    remove.bind(1, uuid);
    removed = remove.exec();
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  if (removed == 0) throw AppError::not_found(fmt::format("Library '{}' not found", util::clip_for_echo(uuid)));
  return {{"message", "Library unregistered and unmounted"}, {"removed", true}, {"uuid", uuid}};
}

json mount_library_blocking(app::AppState& state, const std::string& uuid) {
  if (state.libraries.is_mounted(uuid)) return {{"message", "Library is already mounted"}, {"mounted", true}};
  auto connection = connect(state.libraries.primary()->pool());
  std::string name;
  std::string path;
  try {
    SQLite::Statement query(*connection, "SELECT name, path FROM mounted_libraries WHERE uuid = ?1");
    query.bind(1, uuid);
    if (!query.executeStep() || !query.getColumn(0).isText() || !query.getColumn(1).isText())
      throw AppError::not_found(fmt::format("Library '{}' not registered", util::clip_for_echo(uuid)));
    name = query.getColumn(0).getString();
    path = query.getColumn(1).getString();
  } catch (const SQLite::Exception&) {
    throw AppError::not_found(fmt::format("Library '{}' not registered", util::clip_for_echo(uuid)));
  }

  const fs::path root(path);
  std::error_code error;
  if (!fs::is_regular_file(root / "library.db", error))
    throw AppError::bad_request(fmt::format("Library database is unavailable at: {}", path));
  // Checked before opening, which would give a folder without a uuid a new one.
  std::optional<std::string> found;
  try {
    found = db::library::read_library_uuid(root);
  } catch (const std::exception& e) {
    throw AppError::internal(fmt::format("Failed to open library: {}", util::clip_for_echo(e.what())));
  }
  if (found != uuid)
    throw AppError::bad_request(fmt::format("Library UUID mismatch at {}: expected '{}', found '{}'", path, uuid,
                                            found.value_or("none")));
  db::library::LibraryHandle library;
  try {
    library = db::library::Library::open(root, name);
  } catch (const std::exception& e) {
    throw AppError::internal(fmt::format("Failed to open library: {}", util::clip_for_echo(e.what())));
  }
  state.libraries.register_mounted(library);
  state.events.directories_changed();
  stamp_last_mounted(*connection, uuid);
  serve_mounted_library(state, *library);
  return {{"message", fmt::format("Library '{}' mounted", name)}, {"mounted", true}};
}

// The request's path made absolute and normalised, without a trailing separator.
fs::path normalised_root(const std::string& sent) {
  if (sent.empty() || sent.find('\0') != std::string::npos)
    throw AppError::bad_request(fmt::format("Invalid library path: {}", util::clip_for_echo(sent)));
  std::error_code error;
  fs::path root = fs::absolute(fs::path(sent), error).lexically_normal();
  if (error) throw AppError::bad_request(fmt::format("Invalid library path: {}", util::clip_for_echo(sent)));
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

db::library::LibraryHandle open_for_registration(const fs::path& root, const AddLibraryRequest& request) {
  std::error_code error;
  if (request.create_new) {
    try {
      fs::create_directories(root);
      return db::library::Library::open(root, request.name);
    } catch (const std::exception& e) {
      throw AppError::internal(fmt::format("Failed to create library: {}", util::clip_for_echo(e.what())));
    }
  }
  if (!fs::exists(fs::status(root, error)))
    throw AppError::bad_request(fmt::format("Path does not exist: {}", util::clip_for_echo(request.path)));
  if (!fs::exists(fs::status(root / "library.db", error)))
    throw AppError::bad_request(fmt::format("No library.db found at: {}", util::clip_for_echo(request.path)));
  try {
    return db::library::Library::open(root, request.name);
  } catch (const std::exception& e) {
    throw AppError::internal(fmt::format("Failed to open library: {}", util::clip_for_echo(e.what())));
  }
}

json add_library_blocking(app::AppState& state, const AddLibraryRequest& request) {
  const fs::path root = normalised_root(request.path);
  std::error_code error;
  // The data directory itself, however spelt, is recognised by its uuid once
  // opened (opening it changes nothing); any other reserved folder is refused
  // before anything is made there.
  if (!fs::equivalent(root, state.data_dir(), error)) settings::refuse_reserved_folder(root, state.data_dir());
  const auto library = open_for_registration(root, request);

  const auto& primary = *state.libraries.primary();
  {
    auto connection = connect(primary.pool());
    try {
      SQLite::Statement count(*connection, "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1");
      count.bind(1, library->uuid());
      if (count.executeStep() && count.getColumn(0).getInt64() > 0)
        throw AppError::bad_request(fmt::format("Library with UUID '{}' is already registered", library->uuid()));
    } catch (const SQLite::Exception&) {
      // A count that cannot be had lets the registration go on; the unique uuid still guards the table.
    }
  }
  if (library->uuid() == primary.uuid()) throw AppError::bad_request(PRIMARY_AS_AUXILIARY);

  const std::string path = util::utf8_lossy(root.native());
  {
    auto connection = connect(primary.pool());
    std::int64_t order = 0;
    try {
      SQLite::Statement next(*connection, "SELECT COALESCE(MAX(mount_order), 0) + 1 FROM mounted_libraries");
      if (next.executeStep() && next.getColumn(0).isInteger()) order = next.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      // The new library then sorts with order 0.
    }
    try {
      SQLite::Statement insert(*connection,
                               "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order, "
                               "last_mounted_at)\nVALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
      insert.bind(1, library->uuid());
      insert.bind(2, request.name);
      insert.bind(3, path);
      insert.bind(4, request.auto_mount ? 1 : 0);
      insert.bind(5, order);
      insert.exec();
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }
  state.libraries.register_mounted(library);
  state.events.directories_changed();
  serve_mounted_library(state, *library);
  return {{"message", request.create_new ? "Library created and mounted" : "Library registered and mounted"},
          {"mounted", true},
          {"name", request.name},
          {"path", path},
          {"uuid", library->uuid()}};
}

// --- Handlers ----------------------------------------------------------------------

template <class Work>
boost::asio::awaitable<Response> blocking_answer(const std::shared_ptr<app::AppState>& state, Work work) {
  json answer = co_await server::run_blocking(*state->blocking_pool, std::move(work));
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> list_libraries(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return list_libraries_blocking(*state, viewer); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> add_library(RequestContext& context) {
  auto request = server::json_body<AddLibraryRequest>(context);
  auto state = context.state;
  auto work = [state, request = std::move(request)] { return add_library_blocking(*state, request); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> get_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, uuid = std::move(uuid), viewer] { return get_library_blocking(*state, uuid, viewer); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> update_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto request = server::json_body<UpdateLibraryRequest>(context);
  auto state = context.state;
  auto work = [state, uuid = std::move(uuid), request = std::move(request)] {
    return update_library_blocking(*state, uuid, request);
  };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> delete_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  if (state->libraries.names_primary(uuid)) throw AppError::bad_request("Cannot remove the primary library");
  const bool was_mounted = state->libraries.unregister_mounted(uuid);
  if (was_mounted) {
    state->events.directories_changed();
    co_await directories::refresh_watches(state);
  }
  auto work = [state, uuid = std::move(uuid)] { return delete_library_blocking(*state, uuid); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> mount_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  auto work = [state, uuid = std::move(uuid)] { return mount_library_blocking(*state, uuid); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> unmount_library(RequestContext& context) {
  const auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  if (state->libraries.names_primary(uuid)) throw AppError::bad_request("Cannot unmount the primary library");
  const bool was_mounted = state->libraries.unregister_mounted(uuid);
  if (was_mounted) {
    state->events.directories_changed();
    co_await directories::refresh_watches(state);
  }
  co_return Response::json({{"message", was_mounted ? "Library unmounted" : "Library was not mounted"},
                            {"mounted", false},
                            {"was_mounted", was_mounted}});
}

}  // namespace

server::SubRouter router() {
  server::SubRouter routes;
  // Which libraries of this computer are registered and mounted, and at start, is the host machine's decision.
  // Bodies here are small JSON objects, or nothing.
  const server::RouteOptions host_only{
      .access = server::Access::HostMachine, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  routes.route("GET", "/", list_libraries, {.access = server::Access::Token});
  routes.route("POST", "/", add_library, host_only);
  routes.route("GET", "/{uuid}", get_library, {.access = server::Access::Token});
  routes.route("PATCH", "/{uuid}", update_library, host_only);
  routes.route("DELETE", "/{uuid}", delete_library, host_only);
  routes.route("POST", "/{uuid}/mount", mount_library, host_only);
  routes.route("POST", "/{uuid}/unmount", unmount_library, host_only);
  return routes;
}

}  // namespace quillmarsh::routes::libraries
