/*
 * Moves an image's files into a dumpster folder or back out, keeping the image_files rows in step
 * with the disk. Both directions read the rows into FileRow pairs under the image's lock, register
 * the paths, rename through MovesDone, then rewrite all the rows in one transaction. Until keep()
 * is called, leaving either function takes the finished moves back, so keep() must follow the
 * commit. The locals are declared in the order lock, connection, places, guard, moves, and their
 * destruction in reverse is part of the design.
 */
#include "services/curation/discard.h"

#include "services/curation/steps.h"
#include "services/file_tracker/dumpster.h"
#include "services/file_tracker/file_move.h"
#include "services/images/image_lock.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

namespace quillmarsh::services::curation {
namespace {

namespace fs = std::filesystem;
namespace ft = services::file_tracker;
using util::DomainError;

// Shared by an unknown directory, a hidden one and one without a database, so the answer does not
// reveal which it was.
constexpr std::string_view WATCH_DIRECTORY_NOT_FOUND = "Watch directory not found";
constexpr std::string_view DISCARDED_NOT_FOUND = "Discarded image file not found";

// One file row of an image, and where its file goes.
struct FileRow {
  std::int64_t id = 0;
  // Where the row says the file is now: the watched folder for a discard, the dumpster for a
  // restore.
  fs::path from;
  // Left empty while a discard reads its rows and filled in afterwards; a restore takes it
  // straight from curation_original_path.
  fs::path to;
};

// The moves done so far in one request, taken back (last first) unless the
// request completes. A file that cannot be moved back stays where it is.
class MovesDone {
 public:
  // Only a reference is kept, so `places` must outlive this object, including its destructor.
  explicit MovesDone(const ft::WritePlaces& places) : places_(places) {}
  // A copy would hold the same list and take the same moves back a second time.
  MovesDone(const MovesDone&) = delete;
  MovesDone& operator=(const MovesDone&) = delete;
  // If the third of three moves fails, the second file returns first, then the first. Exceptions
  // are caught per file because one leaving a destructor would end the process.
  ~MovesDone() {
    for (auto move = done_.rbegin(); move != done_.rend(); ++move) {
      try {
        // The pair is (from, to), so passing second before first reverses the move. It goes
        // through the same refusal to overwrite: a file that meanwhile took the old path is kept.
        move_media_file(places_, move->second, move->first);
      } catch (const std::exception&) {
        // Nothing more can be done for this file; the others still go back.
      }
    }
  }
  void move(const fs::path& from, const fs::path& to) {
    move_media_file(places_, from, to);
    // Recorded only after the move succeeded; a move that threw must not be reversed.
    done_.emplace_back(from, to);
  }
  // An empty list leaves the destructor nothing to take back.
  void keep() { done_.clear(); }

 private:
  const ft::WritePlaces& places_;
  std::vector<std::pair<fs::path, fs::path>> done_;
};

// Every path the request may touch, registered before the first rename.
ft::SuppressedPaths::Guard suppress_moves(const ServiceContext& context, const std::vector<FileRow>& rows) {
  std::vector<std::string> paths;
  // Two entries per row, source and destination, since the watcher could react at either end:
  // three files give six paths.
  paths.reserve(rows.size() * 2);
  for (const auto& row : rows) {
    paths.push_back(row.from.string());
    paths.push_back(row.to.string());
  }
  return context.suppressed_paths->suppress(std::move(paths));
}

// Runs `update` for every row in one write transaction.
template <class Update>
void write_rows(SQLite::Database& db, const std::vector<FileRow>& rows, Update update) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here, before any row is
  // updated. This has its own try because there is no transaction to roll back yet.
  try {
    db.exec("BEGIN IMMEDIATE");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  try {
    for (const auto& row : rows) update(row);
    // One commit covers all rows, so an image is never recorded as half moved. On an SQLite error
    // the throw below reaches the caller before keep(), and the files go back too.
    db.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    try {
      db.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // A failed COMMIT may have ended the transaction already.
    }
    throw DomainError::from_sqlite(e);
  }
}

std::string watch_directory_path(const db::library::Library& library, std::int64_t directory_id) {
  if (auto path = steps::watch_directory_path(library, directory_id)) return std::move(*path);
  throw DomainError::not_found(std::string(WATCH_DIRECTORY_NOT_FOUND));
}

}  // namespace

void move_media_file(const ft::WritePlaces& places, const fs::path& source, const fs::path& destination) {
  const auto move = ft::move_file_inside(places, source, destination, ft::OnTaken::Refuse, true);
  switch (move.error) {
    case ft::FileMoveError::None:
      return;
    case ft::FileMoveError::Outside:
      throw DomainError::invalid("File lies outside the watched folders");
    case ft::FileMoveError::Exists:
      throw DomainError::invalid(fmt::format("Refusing to overwrite existing file: {}", destination.string()));
    case ft::FileMoveError::CreateFolder:
      throw DomainError::internal(fmt::format("Failed to create dumpster directory: {}", move.text));
    case ft::FileMoveError::RemoveSource:
      throw DomainError::internal(fmt::format("Failed to remove original media: {}", move.text));
    case ft::FileMoveError::Copy:
    case ft::FileMoveError::Other:
      break;
  }
  // Reached by Copy and Other, which share one message; the other errors have thrown above.
  throw DomainError::internal(fmt::format("Failed to copy media to dumpster: {}", move.text));
}

fs::path dumpster_destination(const fs::path& file, const fs::path& directory, const fs::path& dumpster) {
  const fs::path name = file.filename();
  // A path ending in a slash has an empty filename, and "/a/.." has "..". Neither names a file
  // that could be placed in the dumpster.
  if (name.empty() || name == "." || name == "..") throw DomainError::invalid("Invalid source path");
  return ft::dumpster_destination(dumpster, directory, file);
}

std::size_t discard_image(const ServiceContext& context, const visibility::Viewer& viewer,
                          const DiscardRequest& request) {
  const auto library = steps::resolve_library(context, request.library_id);
  const auto directory_id = request.directory_id;
  const auto image_id = request.image_id;
  const std::string directory_path = watch_directory_path(*library, directory_id);
  if (!visibility::is_directory_visible(*library, directory_id, viewer))
    throw DomainError::not_found(std::string(WATCH_DIRECTORY_NOT_FOUND));
  // Judged before anything is read or made, so a refused folder leaves no trace.
  const fs::path dumpster = ft::choose_dumpster(context.libraries, context.data_dir(), *library, directory_id,
                                                directory_path, request.dumpster_path, request.from_host_machine);
  const auto pool = steps::existing_directory_pool(*library, directory_id, WATCH_DIRECTORY_NOT_FOUND);

  // Taken before the rows are read, so a second request for the same image sees the first one's
  // result. The key needs library and directory as well, because image ids repeat between
  // directory databases.
  const auto lock = services::images::lock_image(library->uuid(), directory_id, image_id);
  auto connection = steps::connection(pool);
  std::vector<FileRow> rows;
  try {
    // Only rows not yet discarded are taken: a repeated discard finds none and answers not found,
    // while a partly discarded image has its remaining files moved.
    SQLite::Statement query(*connection,
                            "SELECT id, original_path FROM image_files "
                            "WHERE image_id = ?1 AND curation_discarded_at IS NULL ORDER BY id");
    query.bind(1, image_id);
    while (query.executeStep()) {
      // SQLite columns can hold any type, and a NULL read as a string would become an empty path.
      if (!query.getColumn(1).isText()) throw DomainError::internal("Database error: original_path is not text");
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), {}});
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  if (rows.empty()) throw DomainError::not_found("Image file not found or already discarded");
  // All destinations are worked out before the first move, so a bad name fails with the disk
  // untouched. Files outside the directory keep only their name: /a/x.jpg and /b/x.jpg get the
  // same destination, the second move is refused, and the first file goes back.
  for (auto& row : rows) row.to = dumpster_destination(row.from, directory_path, dumpster);

  // The files leave only the watched folders, and only for the dumpster
  // chosen: a `dumpster` that is a link leads nowhere else.
  auto places = ft::WritePlaces::of_library(*library);
  places.allow_dumpster(ft::names_dumpster(request.dumpster_path) ? dumpster.parent_path().parent_path() : dumpster);
  auto guard = suppress_moves(context, rows);
  // Declared after the guard and so destroyed before it: moves taken back on failure still happen
  // while their paths are registered.
  MovesDone moves(places);
  for (const auto& row : rows) moves.move(row.from, row.to);
  write_rows(*connection, rows, [&](const FileRow& row) {
    // The old path is kept for restore_image to return to. A non-NULL curation_discarded_at is
    // what marks the row as discarded in both queries; datetime('now') gives UTC.
    SQLite::Statement update(*connection,
                             "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
                             "curation_discarded_at = datetime('now') WHERE id = ?3");
    update.bind(1, row.to.string());
    update.bind(2, row.from.string());
    update.bind(3, row.id);
    update.exec();
  });
  // Only now, with the rows committed, may the moves stand; any earlier exit takes them back.
  moves.keep();
  guard.committed();
  return rows.size();
}

std::size_t restore_image(const ServiceContext& context, const visibility::Viewer& viewer, std::int64_t image_id,
                          std::int64_t directory_id, const std::optional<std::string>& library_id) {
  const auto library = steps::resolve_library(context, library_id);
  if (!visibility::is_directory_visible(*library, directory_id, viewer))
    throw DomainError::not_found(std::string(DISCARDED_NOT_FOUND));
  // Existing databases only: a request id never brings an empty database into being.
  const auto pool = steps::existing_directory_pool(*library, directory_id, DISCARDED_NOT_FOUND);

  const auto lock = services::images::lock_image(library->uuid(), directory_id, image_id);
  auto connection = steps::connection(pool);
  std::vector<FileRow> rows;
  try {
    // The roles turn round here: original_path holds the dumpster path and becomes `from`,
    // curation_original_path becomes `to`. The same helpers then work unchanged.
    SQLite::Statement query(*connection,
                            "SELECT id, original_path, curation_original_path FROM image_files "
                            "WHERE image_id = ?1 AND curation_discarded_at IS NOT NULL ORDER BY id");
    query.bind(1, image_id);
    while (query.executeStep()) {
      if (!query.getColumn(1).isText() || !query.getColumn(2).isText())
        throw DomainError::internal("Database error: a discarded file row has no path to return to");
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  if (rows.empty()) throw DomainError::not_found(std::string(DISCARDED_NOT_FOUND));
  // Every destination is checked before any file moves, so one taken path refuses the whole
  // restore. A file that appears after this check is still not overwritten, as the move itself
  // refuses.
  for (const auto& row : rows) {
    struct stat info {};
    if (::stat(row.to.c_str(), &info) == 0)
      throw DomainError::invalid(
          fmt::format("Cannot restore because the original path already exists: {}", row.to.string()));
  }

  // Back into the watched folders only, from the dumpster folder each file
  // was recorded in.
  auto places = ft::WritePlaces::of_library(*library);
  // Throws not found when the library has no path for the directory, still before any move.
  const fs::path own_dumpster = fs::path(watch_directory_path(*library, directory_id)) / ft::DUMPSTER_FOLDER;
  // A file below the directory's own dumpster opens that whole folder. For a file elsewhere only
  // its immediate folder is opened: /other/bin/a/x.jpg allows /other/bin/a.
  for (const auto& row : rows)
    places.allow_dumpster(ft::lies_within(own_dumpster, row.from) ? own_dumpster : row.from.parent_path());
  auto guard = suppress_moves(context, rows);
  MovesDone moves(places);
  for (const auto& row : rows) moves.move(row.from, row.to);
  write_rows(*connection, rows, [&](const FileRow& row) {
    // With both marks back to NULL the row counts as not discarded, so the image can be discarded
    // again.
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

}  // namespace quillmarsh::services::curation
