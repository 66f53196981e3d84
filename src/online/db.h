// online.db: the sources, their accounts, the browse caches, import
// provenance and publications. Opened per operation (no pool), created 0600
// in the data directory, WAL, synchronous=NORMAL, foreign keys on, a 5 s
// busy wait; the seven tables are created if missing at every open.
#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>

namespace quillmarsh::online {

// A new connection to data_dir/online.db. Throws server::AppError Internal
// "Database error: <sqlite text>" on any failure (the connection closed).
// Blocking: call it from the blocking pool.
std::unique_ptr<SQLite::Database> open_online_db(const std::filesystem::path& data_dir);

// The path of the credential folder, data_dir/online-credentials.
std::filesystem::path credentials_folder(const std::filesystem::path& data_dir);

}  // namespace quillmarsh::online
