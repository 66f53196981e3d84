#include "routes/images/curation.h"

#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/middleware/access_control.h"
#include "services/file_tracker/dumpster.h"
#include "services/file_tracker/file_move.h"
#include "services/images/image_lock.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <utility>
#include <vector>

namespace quillmarsh::routes::images::curation {

struct DiscardRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> dumpster_path;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(DiscardRequest, REQUIRED(directory_id), OPTIONAL(dumpster_path), OPTIONAL(library_id));

struct RestoreRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(RestoreRequest, REQUIRED(directory_id), OPTIONAL(library_id));

struct FavoriteRequest {
  bool is_favorite = false;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(FavoriteRequest, REQUIRED(is_favorite), REQUIRED(directory_id), OPTIONAL(library_id));

struct UnfavoriteRequest {
  std::vector<ImageLocator> items;
};
QUILLMARSH_RECORD(UnfavoriteRequest, REQUIRED(items));

namespace {

namespace fs = std::filesystem;
namespace ft = services::file_tracker;
namespace access = server::middleware::access_control;
using server::AppError;

constexpr std::string_view WATCH_DIRECTORY_NOT_FOUND = "Watch directory not found";
constexpr std::string_view DISCARDED_NOT_FOUND = "Discarded image file not found";
constexpr std::string_view DATABASE_NOT_FOUND = "Directory database not found";

// One file row of an image, and where its file goes.
struct FileRow {
  std::int64_t id = 0;
  fs::path from;
  fs::path to;
};

// The moves done so far in one request, taken back (last first) unless the
// request completes. A file that cannot be moved back stays where it is.
class MovesDone {
 public:
  explicit MovesDone(const ft::WritePlaces& places) : places_(places) {}
  MovesDone(const MovesDone&) = delete;
  MovesDone& operator=(const MovesDone&) = delete;
  ~MovesDone() {
    for (auto move = done_.rbegin(); move != done_.rend(); ++move) {
      try {
        move_media_file(places_, move->second, move->first);
      } catch (const std::exception&) {
        // Nothing more can be done for this file; the others still go back.
      }
    }
  }
  void move(const fs::path& from, const fs::path& to) {
    move_media_file(places_, from, to);
    done_.emplace_back(from, to);
  }
  void keep() { done_.clear(); }

 private:
  const ft::WritePlaces& places_;
  std::vector<std::pair<fs::path, fs::path>> done_;
};

// Every path the request may touch, registered before the first rename.
ft::SuppressedPaths::Guard suppress_moves(const app::AppState& state, const std::vector<FileRow>& rows) {
  std::vector<std::string> paths;
  paths.reserve(rows.size() * 2);
  for (const auto& row : rows) {
    paths.push_back(row.from.string());
    paths.push_back(row.to.string());
  }
  return state.suppressed_paths->suppress(std::move(paths));
}

// Runs `update` for every row in one write transaction.
template <class Update>
void write_rows(SQLite::Database& db, const std::vector<FileRow>& rows, Update update) {
  try {
    db.exec("BEGIN IMMEDIATE");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  try {
    for (const auto& row : rows) update(row);
    db.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    try {
      db.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // A failed COMMIT may have ended the transaction already.
    }
    throw server::api_error_from_sqlite(e);
  }
}

std::string watch_directory_path(const db::library::Library& library, std::int64_t directory_id) {
  try {
    auto connection = request_steps::library_connection(library);
    SQLite::Statement query(*connection, "SELECT path FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (query.executeStep() && query.getColumn(0).isText()) return query.getColumn(0).getString();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    // A row that cannot be read names no directory to discard from.
  }
  throw AppError::not_found(std::string(WATCH_DIRECTORY_NOT_FOUND));
}

struct Discarded {
  std::size_t moved_files = 0;
};

Discarded discard_blocking(const app::AppState& state, const visibility::Viewer& viewer, std::int64_t image_id,
                           const DiscardRequest& request, bool from_host_machine) {
  const auto library = request_steps::resolve_library(state, request.library_id);
  const auto directory_id = request.directory_id;
  const std::string directory_path = watch_directory_path(*library, directory_id);
  if (!visibility::is_directory_visible(*library, directory_id, viewer))
    throw AppError::not_found(std::string(WATCH_DIRECTORY_NOT_FOUND));
  // Judged before anything is read or made, so a refused folder leaves no trace.
  const fs::path dumpster = ft::choose_dumpster(state.libraries, state.data_dir(), *library, directory_id,
                                                directory_path, request.dumpster_path, from_host_machine);
  const auto pool = request_steps::directory_pool(*library, directory_id, request_steps::DirectoryCheck::DatabaseFile,
                                                  WATCH_DIRECTORY_NOT_FOUND);

  const auto lock = services::images::lock_image(library->uuid(), directory_id, image_id);
  auto connection = request_steps::connection(pool);
  std::vector<FileRow> rows;
  try {
    SQLite::Statement query(*connection,
                            "SELECT id, original_path FROM image_files "
                            "WHERE image_id = ?1 AND curation_discarded_at IS NULL ORDER BY id");
    query.bind(1, image_id);
    while (query.executeStep()) {
      if (!query.getColumn(1).isText()) throw AppError::internal("Database error: original_path is not text");
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), {}});
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  if (rows.empty()) throw AppError::not_found("Image file not found or already discarded");
  for (auto& row : rows) row.to = dumpster_destination(row.from, directory_path, dumpster);

  // The files leave only the watched folders, and only for the dumpster
  // chosen: a `dumpster` that is a link leads nowhere else.
  auto places = ft::WritePlaces::of_library(*library);
  places.allow_dumpster(ft::names_dumpster(request.dumpster_path) ? dumpster.parent_path().parent_path() : dumpster);
  auto guard = suppress_moves(state, rows);
  MovesDone moves(places);
  for (const auto& row : rows) moves.move(row.from, row.to);
  write_rows(*connection, rows, [&](const FileRow& row) {
    SQLite::Statement update(*connection,
                             "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
                             "curation_discarded_at = datetime('now') WHERE id = ?3");
    update.bind(1, row.to.string());
    update.bind(2, row.from.string());
    update.bind(3, row.id);
    update.exec();
  });
  moves.keep();
  guard.committed();
  return {rows.size()};
}

std::size_t restore_blocking(const app::AppState& state, const visibility::Viewer& viewer, std::int64_t image_id,
                             const RestoreRequest& request) {
  const auto library = request_steps::resolve_library(state, request.library_id);
  const auto directory_id = request.directory_id;
  if (!visibility::is_directory_visible(*library, directory_id, viewer))
    throw AppError::not_found(std::string(DISCARDED_NOT_FOUND));
  // Existing databases only: a request id never brings an empty database into being.
  const auto pool = request_steps::directory_pool(*library, directory_id, request_steps::DirectoryCheck::DatabaseFile,
                                                  DISCARDED_NOT_FOUND);

  const auto lock = services::images::lock_image(library->uuid(), directory_id, image_id);
  auto connection = request_steps::connection(pool);
  std::vector<FileRow> rows;
  try {
    SQLite::Statement query(*connection,
                            "SELECT id, original_path, curation_original_path FROM image_files "
                            "WHERE image_id = ?1 AND curation_discarded_at IS NOT NULL ORDER BY id");
    query.bind(1, image_id);
    while (query.executeStep()) {
      if (!query.getColumn(1).isText() || !query.getColumn(2).isText())
        throw AppError::internal("Database error: a discarded file row has no path to return to");
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  if (rows.empty()) throw AppError::not_found(std::string(DISCARDED_NOT_FOUND));
  for (const auto& row : rows) {
    struct stat info {};
    if (::stat(row.to.c_str(), &info) == 0)
      throw AppError::bad_request(
          fmt::format("Cannot restore because the original path already exists: {}", row.to.string()));
  }

  // Back into the watched folders only, from the dumpster folder each file
  // was recorded in.
  auto places = ft::WritePlaces::of_library(*library);
  const fs::path own_dumpster = fs::path(watch_directory_path(*library, directory_id)) / ft::DUMPSTER_FOLDER;
  for (const auto& row : rows)
    places.allow_dumpster(ft::lies_within(own_dumpster, row.from) ? own_dumpster : row.from.parent_path());
  auto guard = suppress_moves(state, rows);
  MovesDone moves(places);
  for (const auto& row : rows) moves.move(row.from, row.to);
  write_rows(*connection, rows, [&](const FileRow& row) {
    SQLite::Statement update(*connection,
                             "UPDATE image_files SET original_path = ?1, curation_original_path = NULL, "
                             "curation_discarded_at = NULL WHERE id = ?2");
    update.bind(1, row.to.string());
    update.bind(2, row.id);
    update.exec();
  });
  moves.keep();
  guard.committed();
  return rows.size();
}

// A directory database the caller may see and that exists, and a connection
// of it; the flag of the image there.
struct FavoriteTarget {
  db::library::LibraryHandle library;
  db::DbPool::Connection connection;
  bool is_favorite = false;
};

FavoriteTarget open_favorite_target(const app::AppState& state, const visibility::Viewer& viewer,
                                    const ImageLocator& locator) {
  auto library = request_steps::resolve_library(state, locator.library_id);
  if (!visibility::is_directory_visible(*library, locator.directory_id, viewer))
    throw AppError::not_found(std::string(DATABASE_NOT_FOUND));
  const auto pool = request_steps::directory_pool(*library, locator.directory_id,
                                                  request_steps::DirectoryCheck::DatabaseFile, DATABASE_NOT_FOUND);
  auto connection = request_steps::connection(pool);
  bool flag = false;
  try {
    SQLite::Statement query(*connection, "SELECT is_favorite FROM images WHERE id = ?1");
    query.bind(1, locator.image_id);
    if (!query.executeStep() || !query.getColumn(0).isInteger()) throw AppError::not_found("Image not found");
    flag = query.getColumn(0).getInt64() != 0;
  } catch (const SQLite::Exception&) {
    throw AppError::not_found("Image not found");
  }
  return {std::move(library), std::move(connection), flag};
}

}  // namespace

void move_media_file(const ft::WritePlaces& places, const fs::path& source, const fs::path& destination) {
  const auto move = ft::move_file_inside(places, source, destination, ft::OnTaken::Refuse, true);
  switch (move.error) {
    case ft::FileMoveError::None:
      return;
    case ft::FileMoveError::Outside:
      throw AppError::bad_request("File lies outside the watched folders");
    case ft::FileMoveError::Exists:
      throw AppError::bad_request(fmt::format("Refusing to overwrite existing file: {}", destination.string()));
    case ft::FileMoveError::CreateFolder:
      throw AppError::internal(fmt::format("Failed to create dumpster directory: {}", move.text));
    case ft::FileMoveError::RemoveSource:
      throw AppError::internal(fmt::format("Failed to remove original media: {}", move.text));
    case ft::FileMoveError::Copy:
    case ft::FileMoveError::Other:
      break;
  }
  throw AppError::internal(fmt::format("Failed to copy media to dumpster: {}", move.text));
}

fs::path dumpster_destination(const fs::path& file, const fs::path& directory, const fs::path& dumpster) {
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") throw AppError::bad_request("Invalid source path");
  return ft::dumpster_destination(dumpster, directory, file);
}

bool set_image_favorite(const app::AppState& state, const visibility::Viewer& viewer, const ImageLocator& locator,
                        bool is_favorite) {
  auto target = open_favorite_target(state, viewer, locator);
  if (target.is_favorite == is_favorite) return is_favorite;
  int changed = 0;
  try {
    // Only a row whose flag really turns counts: two requests racing to the same value move the counter once.
    SQLite::Statement update(*target.connection,
                             "UPDATE images SET is_favorite = ?1 WHERE id = ?2 AND (is_favorite <> 0) <> ?1");
    update.bind(1, is_favorite ? 1 : 0);
    update.bind(2, locator.image_id);
    changed = update.exec();
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  if (changed == 0) return is_favorite;
  auto library_db = request_steps::library_connection(*target.library);
  try {
    SQLite::Statement count(*library_db,
                            "UPDATE watch_directories\n"
                            "SET favorited_count = MAX(0, favorited_count + ?1)\n"
                            "WHERE id = ?2");
    count.bind(1, is_favorite ? 1 : -1);
    count.bind(2, locator.directory_id);
    count.exec();
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  return is_favorite;
}

boost::asio::awaitable<server::Response> discard_image(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  auto request = server::json_body<DiscardRequest>(context);
  const bool from_host_machine = access::classify_peer(context.request) == access::AccessScope::Localhost;
  // Refused whatever the image and the folder, so the answer tells nothing about either.
  ft::refuse_dumpster_off_host(request.dumpster_path, from_host_machine);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { return discard_blocking(*context.state, viewer, image_id, request, from_host_machine); };
  const auto done = co_await server::run_blocking(*context.state->blocking_pool, work);
  nlohmann::json answer;  // keys in alphabetical order, as the answers list them
  answer["discarded"] = true;
  answer["image_id"] = image_id;
  answer["moved_files"] = done.moved_files;
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> restore_image(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto request = server::json_body<RestoreRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { return restore_blocking(*context.state, viewer, image_id, request); };
  const auto restored = co_await server::run_blocking(*context.state->blocking_pool, work);
  nlohmann::json answer;  // keys in alphabetical order, as the answers list them
  answer["image_id"] = image_id;
  answer["restored"] = true;
  answer["restored_files"] = restored;
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> set_favorite(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto request = server::json_body<FavoriteRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  const ImageLocator locator{image_id, request.directory_id, request.library_id};
  auto work = [&] { return set_image_favorite(*context.state, viewer, locator, request.is_favorite); };
  const bool favorite = co_await server::run_blocking(*context.state->blocking_pool, work);
  nlohmann::json answer;  // keys in alphabetical order, as the answers list them
  answer["image_id"] = image_id;
  answer["is_favorite"] = favorite;
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> bulk_unfavorite(server::RequestContext& context) {
  const auto request = server::json_body<UnfavoriteRequest>(context);
  if (request.items.size() > MAX_UNFAVORITE_ITEMS) throw AppError::bad_request("At most 400 items may be updated");
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] {
    // Every item is checked before the first write, so a bad item changes nothing.
    for (const auto& item : request.items) open_favorite_target(*context.state, viewer, item);
    for (const auto& item : request.items) set_image_favorite(*context.state, viewer, item, false);
  };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"updated", request.items.size()}});
}

}  // namespace quillmarsh::routes::images::curation
