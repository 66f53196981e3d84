#include "online/db.h"

#include "server/app_error.h"
#include "util/owner_only.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <exception>

namespace quillmarsh::online {

namespace {

// Run at every open: foreign_keys and synchronous belong to the connection,
// journal_mode is kept by the file. The tables are left alone when present
// (no migration: a table with another layout stays as it is).
constexpr const char* OPEN_BATCH =
    "PRAGMA foreign_keys=ON;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS remote_sources("
    "source_id TEXT PRIMARY KEY,"
    "provider_family TEXT NOT NULL,"
    "display_name TEXT NOT NULL,"
    "normalized_base_url TEXT NOT NULL UNIQUE,"
    "policy_profile TEXT NOT NULL DEFAULT 'unrestricted',"
    "enabled INTEGER NOT NULL DEFAULT 1,"
    "allow_local_network INTEGER NOT NULL DEFAULT 0,"
    "capabilities_json TEXT NOT NULL,"
    "last_probe_at TEXT,"
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remote_connections("
    "connection_id TEXT PRIMARY KEY,"
    "source_id TEXT NOT NULL REFERENCES remote_sources(source_id) ON DELETE CASCADE,"
    "account_display_name TEXT,"
    "credential_ref TEXT,"
    "trust_state TEXT NOT NULL DEFAULT 'unverified',"
    "last_probe_at TEXT);"
    "CREATE TABLE IF NOT EXISTS remote_cache("
    "cache_key TEXT PRIMARY KEY,"
    "source_id TEXT NOT NULL REFERENCES remote_sources(source_id) ON DELETE CASCADE,"
    "payload_json TEXT NOT NULL,"
    "etag TEXT,"
    "fetched_at TEXT NOT NULL,"
    "expires_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remote_item_cache("
    "source_id TEXT NOT NULL,"
    "remote_post_id TEXT NOT NULL,"
    "item_json TEXT NOT NULL,"
    "fetched_at TEXT NOT NULL,"
    "PRIMARY KEY(source_id,remote_post_id));"
    "CREATE TABLE IF NOT EXISTS import_provenance("
    "source_id TEXT NOT NULL,"
    "remote_post_id TEXT NOT NULL,"
    "library_id TEXT NOT NULL,"
    "directory_id INTEGER NOT NULL,"
    "image_id INTEGER,"
    "content_sha256 TEXT NOT NULL,"
    "canonical_url TEXT NOT NULL,"
    "imported_at TEXT NOT NULL,"
    "UNIQUE(source_id,remote_post_id,library_id,directory_id,content_sha256));"
    "CREATE TABLE IF NOT EXISTS publication_intents("
    "publication_id TEXT PRIMARY KEY,"
    "snapshot_json TEXT NOT NULL,"
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS publication_targets("
    "target_id TEXT PRIMARY KEY,"
    "publication_id TEXT NOT NULL REFERENCES publication_intents(publication_id) ON DELETE CASCADE,"
    "connection_id TEXT NOT NULL,"
    "idempotency_key TEXT NOT NULL UNIQUE,"
    "state TEXT NOT NULL,"
    "attempt_count INTEGER NOT NULL DEFAULT 0,"
    "remote_post_id TEXT,"
    "remote_url TEXT,"
    "receipt_json TEXT,"
    "error_json TEXT,"
    "updated_at TEXT NOT NULL);";

constexpr int BUSY_WAIT_MS = 5000;

}  // namespace

std::unique_ptr<SQLite::Database> open_online_db(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "online.db";
  // The accounts' names and the boards a user follows are private: the file
  // exists 0600 before SQLite first opens it, which also gives the -wal and
  // -shm files SQLite makes beside it that mode. When it cannot be made
  // (no folder), SQLite's own open below says why.
  util::ensure_owner_only_file(file);
  for (const char* suffix : {"-wal", "-shm"}) util::narrow_mode(file.native() + suffix, util::OWNER_ONLY_FILE_MODE);
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(
        file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLITE_OPEN_NOMUTEX,
        BUSY_WAIT_MS);
    sqlite3_extended_result_codes(db->getHandle(), 1);
    db->exec(OPEN_BATCH);
  } catch (const std::exception& error) {
    db.reset();
    throw server::api_error_from_sqlite(error);
  }
  return db;
}

std::filesystem::path credentials_folder(const std::filesystem::path& data_dir) {
  return data_dir / "online-credentials";
}

}  // namespace quillmarsh::online
