/*
 * Finds the library and directory whose database holds an image id, and uses that to tie
 * watch_history rows without a library to a known image. ImageFinder remembers the library list,
 * each library's directory ids and one prepared probe per directory, so repeated lookups skip the
 * opening work but do not notice databases added later. locate_image walks the candidates through
 * holds, and match_legacy_rows sends each old row through locate_image.
 */
#include "services/watch_history/locate.h"

#include "db/directory_db.h"
#include "db/pool.h"
#include "services/database_steps.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

namespace quillmarsh::services::watch_history {

db::library::LibraryHandle resolve_library(const db::library::LibraryRegistry& libraries, std::string_view library_id) {
  return libraries.get_library(library_id);
}

// A directory database's connection and its prepared probe; the statement
// is declared last so that it is finalized before the connection goes back.
struct ImageFinder::Probe {
  db::DbPool::Connection connection;
  SQLite::Statement statement;

  // The connection is initialized first because it is declared first, and the statement is
  // prepared on it. If preparing throws, the connection is released and holds records the
  // directory as having no probe.
  explicit Probe(db::DbPool::Connection held)
      : connection(std::move(held)), statement(*connection, "SELECT 1 FROM images WHERE id = ?1") {}
};

ImageFinder::ImageFinder(const db::library::LibraryRegistry& libraries) : libraries_(libraries) {}

// Defined here, where Probe is a complete type, because destroying the owned probes needs its
// definition.
ImageFinder::~ImageFinder() = default;

const std::vector<std::int64_t>& ImageFinder::directory_ids(const db::library::Library& library) {
  auto found = directory_ids_.find(library.uuid());
  if (found == directory_ids_.end())
    found = directory_ids_
                .emplace(library.uuid(), db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir()))
                .first;
  return found->second;
}

// Each library and directory pair is opened at most once per finder. A missing or unopenable
// database is stored as a null probe, so later calls answer false without trying again.
bool ImageFinder::holds(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id) {
  auto key = std::make_pair(library.uuid(), directory_id);
  auto found = probes_.find(key);
  if (found == probes_.end()) {
    std::unique_ptr<Probe> probe;
    // Checked before the pool is asked for: a request naming a directory
    // id must never leave a database file behind for it.
    if (db::directory_db::directory_db_exists(library.directory_dbs().base_dir(), directory_id)) {
      try {
        probe = std::make_unique<Probe>(library.directory_dbs().get_pool(directory_id).get());
      } catch (const std::exception&) {
        probe.reset();  // a database that cannot be opened holds nothing we can find
      }
    }
    found = probes_.emplace(std::move(key), std::move(probe)).first;
  }
  Probe* probe = found->second.get();
  if (probe == nullptr) return false;
  try {
    // SQLite refuses to bind a statement that has been stepped and not reset.
    probe->statement.reset();
    probe->statement.bind(1, image_id);
    const bool row = probe->statement.executeStep();
    // Without this reset, a found row would leave the cached statement active and its read
    // transaction open between calls.
    probe->statement.reset();
    return row;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Answers only when exactly one holder is found. If directories 3 and 7 both hold image 42, a call
// without a directory gives nothing, while a call naming the library and directory 7 gives that
// one.
std::optional<Locator> ImageFinder::locate_image(const std::optional<std::string>& library_id,
                                                 std::optional<std::int64_t> directory_id, std::int64_t image_id) {
  std::vector<db::library::LibraryHandle> one;
  const std::vector<db::library::LibraryHandle>* candidates = nullptr;
  if (library_id) {
    auto library = resolve_library(libraries_, *library_id);
    if (!library) return std::nullopt;
    one.push_back(std::move(library));
    candidates = &one;
  } else {
    if (!all_) all_ = libraries_.all_libraries();
    candidates = &*all_;
  }

  std::optional<Locator> match;
  for (const auto& library : *candidates) {
    const std::vector<std::int64_t> given = directory_id ? std::vector<std::int64_t>{*directory_id}
                                                         : std::vector<std::int64_t>{};
    // Both branches are lvalues of the same type, so no list is copied. The walk stays valid
    // because holds adds to probes_ and leaves directory_ids_ alone.
    const std::vector<std::int64_t>& directories = directory_id ? given : directory_ids(*library);
    for (const std::int64_t directory : directories) {
      if (!holds(*library, directory, image_id)) continue;
      // A second holder already makes the id ambiguous: nothing further can
      // locate it, so the search may end here.
      if (match) return std::nullopt;
      match = Locator{library->uuid(), directory};
    }
  }
  return match;
}

LegacyMatch match_legacy_rows(ImageFinder& finder, const db::library::Library& primary, std::int64_t image_id,
                              const Locator& target) {
  // The rows are collected first so that the primary library's connection is back before the
  // finder starts taking connections of its own.
  std::vector<std::optional<std::int64_t>> directories;
  try {
    auto connection = connection_of(primary.pool());
    SQLite::Statement rows(*connection,
                           "SELECT directory_id FROM watch_history WHERE library_id IS NULL AND image_id = ?1");
    rows.bind(1, image_id);
    while (true) {
      try {
        if (!rows.executeStep()) break;
      } catch (const SQLite::Exception&) {
        // A failed step ends the reading but keeps the rows already collected; failing to connect
        // or prepare gives an empty match instead.
        break;
      }
      const SQLite::Column column = rows.getColumn(0);
      if (column.isNull())
        directories.emplace_back(std::nullopt);
      else if (column.isInteger())
        directories.emplace_back(column.getInt64());
    }
  } catch (const std::exception&) {
    return {};
  }

  LegacyMatch match;
  for (const auto& directory : directories) {
    // An ambiguous or unknown image yields no locator, which never equals the target. A row
    // without a directory therefore counts only if the id has a single holder across all
    // libraries.
    if (finder.locate_image(std::nullopt, directory, image_id) != target) continue;
    (directory ? match.with_directory : match.without_directory) = true;
  }
  return match;
}

}  // namespace quillmarsh::services::watch_history
