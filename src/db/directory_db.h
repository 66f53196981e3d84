// DirectoryDbManager: the per-directory databases of one library root.
//
// Each watched directory keeps its images in directories/<id>.db under the
// library root. The manager opens a directory's database on first use, runs
// its schema and migrations once per run of the program, and keeps its pool
// until the directory is deleted or the library is released.
//
// Opening for a request never creates a database: only the code that creates
// a directory asks for OpenMode::OpenOrCreate. A directory whose database does
// not exist gets DirectoryDatabaseNotFound, and no file appears.
#pragma once

#include "db/pool.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillmarsh::db::directory_db {

class DirectoryDatabaseNotFound : public std::runtime_error {
 public:
  explicit DirectoryDatabaseNotFound(std::int64_t directory_id);
  std::int64_t directory_id() const { return directory_id_; }

 private:
  std::int64_t directory_id_;
};

// The directory ids of the databases in `folder` (a library's `directories`
// folder): entries named "<decimal id>.db" (an optional sign allowed), in the
// order the folder lists them. Other entries (-wal and -shm companions among
// them) are ignored; an unreadable or missing folder gives none.
std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& folder);

// Whether "<id>.db" in `folder` can be found (links followed, any kind of file).
bool directory_db_exists(const std::filesystem::path& folder, std::int64_t directory_id);

// Runs the directory schema and then the directory migrations on `db`.
void init_directory_schema(SQLite::Database& db);

class DirectoryDbManager {
 public:
  // `root` is the library root; the databases live in its `directories`
  // folder, which is created here if missing (failure ignored: opening the
  // library creates it first and fails there).
  explicit DirectoryDbManager(const std::filesystem::path& root);

  DirectoryDbManager(const DirectoryDbManager&) = delete;
  DirectoryDbManager& operator=(const DirectoryDbManager&) = delete;

  // The directory's pool, opened, brought up to date and cached on first use.
  // A file that is no SQLite database (damaged, or foreign data) is refused
  // at once with std::runtime_error "Directory database {} is damaged: file
  // is not a database", not after the pool's wait limit.
  // Blocking: call it from blocking work, never on an async worker.
  DbPool get_pool(std::int64_t directory_id, OpenMode mode = OpenMode::ExistingOnly);

  // Forgets the directory's pool and removes <id>.db, <id>.db-wal and
  // <id>.db-shm (missing ones are skipped). Throws std::filesystem::filesystem_error
  // at the first file that cannot be removed.
  void delete_database(std::int64_t directory_id);

  // For removing a database with care: forgets the directory's cached pool
  // under the lock and answers it (nothing when none was open). Until
  // end_removal, get_pool answers DirectoryDatabaseNotFound for the id, so
  // nobody opens the file again while it is checked and removed.
  std::optional<DbPool> begin_removal(std::int64_t directory_id);
  void end_removal(std::int64_t directory_id);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path database_path(std::int64_t directory_id) const;

 private:
  std::filesystem::path base_dir_;
  std::mutex mutex_;
  std::map<std::int64_t, DbPool> pools_;
  std::set<std::int64_t> being_removed_;
};

// The first directory, in the order list_directory_db_ids gives, whose
// database holds an `images` row with `image_id`, for requests that name an
// image without its directory. With `allowed`, only those directories are
// asked. A database that cannot be opened or queried is passed over; ids
// are counted per directory, so this is the first image with that id.
// Blocking.
std::optional<std::int64_t> find_image_directory(
    DirectoryDbManager& manager, std::int64_t image_id,
    const std::optional<std::unordered_set<std::int64_t>>& allowed = std::nullopt);

// A recorded path of image `image_id` whose file is marked present, from the
// directory's database; nullopt when there is none and on any failure (the
// database missing or unreadable): callers treat "no file" and "could not
// look" alike. Never creates a database. Blocking.
std::optional<std::string> find_present_image_path(DirectoryDbManager& manager, std::int64_t directory_id,
                                                   std::int64_t image_id);
// The same look-up on an open database (a directory's, or a library's own
// images of before directory databases): nullopt when no present file has a
// path. Throws SQLite::Exception.
std::optional<std::string> first_present_path(SQLite::Database& db, std::int64_t image_id);

}  // namespace quillmarsh::db::directory_db
