/*
 * Opens, caches and deletes the SQLite databases of single directories, each a file named after
 * its id, and looks images up across them. get_pool() is the way in for the lookups: it opens a
 * database at first use, brings its schema up to date and keeps the pool for later calls. The
 * cached pools and the set of ids under removal are guarded by one mutex. A removal is meant to
 * run from begin_removal() through delete_database() to end_removal(), and get_pool() refuses the
 * id in between.
 */
#include "db/directory_db.h"

#include "db/migrations.h"
#include "db/schemas.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

namespace quillmarsh::db::directory_db {

DirectoryDatabaseNotFound::DirectoryDatabaseNotFound(std::int64_t directory_id)
    : std::runtime_error("Directory database does not exist for directory " + std::to_string(directory_id)),
      directory_id_(directory_id) {}

// Judges entries by name alone and opens none of them. A folder that cannot be read gives an empty
// list, an error midway gives the ids found so far, and the order is whatever the file system
// returns.
std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& folder) {
  std::vector<std::int64_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return ids;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& name = it->path().filename();
    if (name.extension() != ".db") continue;
    std::string stem = name.stem().string();
    std::string_view digits = stem;
    // from_chars accepts a leading minus but no plus, so the plus is taken off by hand. Without
    // the second test "+-3.db" would then be read as -3.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) continue;
    }
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Skips an empty stem, a number too large for 64 bits and trailing characters, as in "12a.db".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
    ids.push_back(id);
  }
  return ids;
}

// Follows symbolic links and accepts any kind of entry, whereas get_pool() in ExistingOnly mode
// insists on a regular file. An error counts as absent.
bool directory_db_exists(const std::filesystem::path& folder, std::int64_t directory_id) {
  std::error_code ec;
  const auto found = std::filesystem::status(folder / (std::to_string(directory_id) + ".db"), ec);
  return !ec && std::filesystem::exists(found);
}

// Runs each time a pool is opened, so the schema script has to tolerate a database that already
// has its tables.
void init_directory_schema(SQLite::Database& db) {
  db.exec(DIRECTORY_SCHEMA);
  migrations::run_migrations(db, migrations::DIRECTORY_MIGRATIONS);
}

DirectoryDbManager::DirectoryDbManager(const std::filesystem::path& root) : base_dir_(root / "directories") {
  std::error_code ignored;
  std::filesystem::create_directories(base_dir_, ignored);
}

std::filesystem::path DirectoryDbManager::database_path(std::int64_t directory_id) const {
  return base_dir_ / (std::to_string(directory_id) + ".db");
}

namespace {

// Whether `file` holds something other than an SQLite database: it does not
// begin with SQLite's header (an empty file is a new database to SQLite).
// Such a file would fail every connection attempt alike until the pool's
// wait limit ran out, so it is refused at once instead.
bool holds_foreign_data(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char header[16] = {};
  in.read(header, sizeof header);
  const auto read = in.gcount();
  if (read == 0) return false;
  // The header is 15 characters plus a zero byte, which the literal's own terminator supplies for
  // the comparison of 16. A file of 1 to 15 bytes is foreign as well.
  return read < static_cast<std::streamsize>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0;
}

}  // namespace

// The lock is held through opening and migrating, so two callers cannot open the same database
// twice; a slow migration therefore also delays callers asking for other directories.
DbPool DirectoryDbManager::get_pool(std::int64_t directory_id, OpenMode mode) {
  std::lock_guard lock(mutex_);
  // A cached pool is returned whatever the mode, without looking at the disk.
  if (auto found = pools_.find(directory_id); found != pools_.end()) return found->second;
  if (being_removed_.contains(directory_id)) throw DirectoryDatabaseNotFound(directory_id);

  auto file = database_path(directory_id);
  if (mode == OpenMode::ExistingOnly) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) throw DirectoryDatabaseNotFound(directory_id);
  }
  if (holds_foreign_data(file))
    throw std::runtime_error("Directory database " + std::to_string(directory_id) + " is damaged: file is not a database");
  DbPool pool = DbPool::open(file, directory_pool_config(), mode);
  {
    // The pool is cached only after this block, so a schema or migration that throws leaves
    // nothing behind in the cache and the next call starts over.
    auto connection = pool.get();
    init_directory_schema(*connection);
  }
  pools_.emplace(directory_id, pool);
  return pool;
}

// The lock covers the cache only, not the removal of the files. Pools already handed out are not
// recalled here.
void DirectoryDbManager::delete_database(std::int64_t directory_id) {
  {
    std::lock_guard lock(mutex_);
    pools_.erase(directory_id);
  }
  auto main_file = database_path(directory_id);
  // The main file goes first, so if it cannot be removed, its write-ahead log and shared-memory
  // file are still there beside it.
  const std::filesystem::path files[] = {main_file, main_file.string() + "-wal", main_file.string() + "-shm"};
  for (const auto& file : files) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symbolic link is removed too.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
    std::filesystem::remove(file);  // throws filesystem_error and stops at this file
    if (&file == &files[0])
      util::log::get("quillmarsh_lib::db::directory_db")
          ->info("[DirectoryDB] Deleted database for directory {}", directory_id);
  }
}

// Sets the mark even when no pool is cached. Marking and uncaching under one lock leaves no moment
// in which get_pool() could still hand out the old pool.
std::optional<DbPool> DirectoryDbManager::begin_removal(std::int64_t directory_id) {
  std::lock_guard lock(mutex_);
  being_removed_.insert(directory_id);
  auto found = pools_.find(directory_id);
  if (found == pools_.end()) return std::nullopt;
  DbPool pool = found->second;
  pools_.erase(found);
  return pool;
}

// Needed after a failed removal too, since get_pool() reports the directory as not found until the
// mark is gone.
void DirectoryDbManager::end_removal(std::int64_t directory_id) {
  std::lock_guard lock(mutex_);
  being_removed_.erase(directory_id);
}

std::optional<std::int64_t> find_image_directory(DirectoryDbManager& manager, std::int64_t image_id,
                                                 const std::optional<std::unordered_set<std::int64_t>>& allowed) {
  for (const std::int64_t directory_id : list_directory_db_ids(manager.base_dir())) {
    // No set means no restriction, while an empty set matches nothing. Testing before get_pool()
    // keeps databases outside the set from being opened and migrated.
    if (allowed && !allowed->contains(directory_id)) continue;
    try {
      auto connection = manager.get_pool(directory_id).get();
      SQLite::Statement query(*connection, "SELECT id FROM images WHERE id = ?1 LIMIT 1");
      query.bind(1, image_id);
      if (query.executeStep()) return directory_id;
    } catch (const std::exception&) {
      // A damaged or vanished database must not hide the image in a later one.
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_present_path(SQLite::Database& db, std::int64_t image_id) {
  SQLite::Statement query(db, "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 LIMIT 1");
  query.bind(1, image_id);
  // A NULL path gives no result rather than an empty string. The file_exists flag is the
  // database's record; the disk is not consulted.
  if (!query.executeStep() || !query.getColumn(0).isText()) return std::nullopt;
  return query.getColumn(0).getString();
}

std::optional<std::string> find_present_image_path(DirectoryDbManager& manager, std::int64_t directory_id,
                                                   std::int64_t image_id) {
  try {
    auto connection = manager.get_pool(directory_id).get();
    return first_present_path(*connection, image_id);
  } catch (const std::exception&) {
    // Callers cannot tell a failed opening or query from an image without a present file.
    return std::nullopt;
  }
}

}  // namespace quillmarsh::db::directory_db
