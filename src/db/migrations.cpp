#include "db/migrations.h"

#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace quillmarsh::db::migrations {
namespace {

constexpr const char* LOG_TARGET = "quillmarsh_lib::db::migrations";

// Texts that more than one entry uses, in either list.

constexpr const char FILE_EXTENSION_SQL[] =
    "ALTER TABLE image_files ADD COLUMN file_extension TEXT;\n"
    "CREATE INDEX IF NOT EXISTS idx_image_files_file_extension ON image_files(file_extension);\n"
    "UPDATE image_files SET file_extension = CASE\n"
    "    WHEN LOWER(original_path) LIKE '%.png' THEN 'png'\n"
    "    WHEN LOWER(original_path) LIKE '%.jpg' THEN 'jpg'\n"
    "    WHEN LOWER(original_path) LIKE '%.jpeg' THEN 'jpeg'\n"
    "    WHEN LOWER(original_path) LIKE '%.gif' THEN 'gif'\n"
    "    WHEN LOWER(original_path) LIKE '%.webp' THEN 'webp'\n"
    "    WHEN LOWER(original_path) LIKE '%.bmp' THEN 'bmp'\n"
    "    WHEN LOWER(original_path) LIKE '%.tiff' THEN 'tiff'\n"
    "    WHEN LOWER(original_path) LIKE '%.tif' THEN 'tif'\n"
    "    WHEN LOWER(original_path) LIKE '%.webm' THEN 'webm'\n"
    "    WHEN LOWER(original_path) LIKE '%.mp4' THEN 'mp4'\n"
    "    WHEN LOWER(original_path) LIKE '%.mov' THEN 'mov'\n"
    "    WHEN LOWER(original_path) LIKE '%.avi' THEN 'avi'\n"
    "    WHEN LOWER(original_path) LIKE '%.mkv' THEN 'mkv'\n"
    "    ELSE NULL\n"
    "END\n"
    "WHERE file_extension IS NULL;";

// Lets the queue's duplicate tests find the open tasks of one directory or
// one image without reading every queued payload. The json_valid guard keeps
// rows whose payload is not JSON (or NULL) insertable and out of the match.
constexpr const char TASK_QUEUE_OPEN_WORK_INDEXES_SQL[] =
    "CREATE INDEX IF NOT EXISTS idx_task_queue_open_directory ON task_queue(task_type,"
    " (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.directory_id') END))"
    " WHERE status IN ('pending', 'processing');\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_open_image ON task_queue(task_type,"
    " (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END))"
    " WHERE status IN ('pending', 'processing');";

// At most one open task per kind of directory work (scan, verification,
// import completion), library and directory, also when two writers race: the
// queue stores each such task's identity as `open_key` ("<type>:<library
// uuid, empty for the primary>:<directory id>") under a unique index over the
// open rows. Open duplicates already queued are folded into one, the running
// one kept (else the oldest), the others cancelled. Rows that name the
// primary library by its uuid get that uuid in their key here; the queue's
// start folds those once more, knowing the uuid. `rerun_requested` marks a
// running completion that must run once more for files imported meanwhile.
constexpr const char TASK_QUEUE_OPEN_KEY_SQL[] =
    "ALTER TABLE task_queue ADD COLUMN open_key TEXT;\n"
    "ALTER TABLE task_queue ADD COLUMN rerun_requested INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE task_queue SET open_key = task_type || ':' ||"
    " (CASE WHEN json_type(payload, '$.library_id') = 'text' AND json_extract(payload, '$.library_id') <> 'primary'"
    " THEN json_extract(payload, '$.library_id') ELSE '' END) || ':' || json_extract(payload, '$.directory_id')\n"
    " WHERE status IN ('pending', 'processing')"
    " AND task_type IN ('scan_directory', 'verify_files', 'complete_directory_imports')"
    " AND (CASE WHEN json_valid(payload) THEN json_type(payload, '$.directory_id') END) = 'integer';\n"
    "UPDATE task_queue SET status = 'cancelled', completed_at = datetime('now'),"
    " error_message = 'Duplicate of an open task for the same directory'\n"
    " WHERE open_key IS NOT NULL AND status IN ('pending', 'processing')"
    " AND id <> (SELECT kept.id FROM task_queue kept"
    " WHERE kept.open_key = task_queue.open_key AND kept.status IN ('pending', 'processing')"
    " ORDER BY kept.status = 'processing' DESC, kept.id LIMIT 1);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_task_queue_open_key ON task_queue(open_key)"
    " WHERE status IN ('pending', 'processing');";

constexpr const char CURATION_ORIGINAL_PATH_SQL[] =
    "ALTER TABLE image_files ADD COLUMN curation_original_path TEXT;";

constexpr const char CURATION_DISCARDED_AT_SQL[] =
    "ALTER TABLE image_files ADD COLUMN curation_discarded_at TEXT;";

constexpr const char CURATION_DISCARD_INDEX_SQL[] =
    "CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at"
    " ON image_files(curation_discarded_at);";

// The order in which the task queue claims work: highest priority, then the
// earlier of retry time or creation time, then creation time.
#define QUILLMARSH_TASK_CLAIM_INDEX                                   \
  "CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue("    \
  "status, priority DESC, COALESCE(next_attempt_at, created_at), created_at);"

// Rebuilt rather than altered: SQLite cannot change a CHECK list in place,
// and old queues hold the type under its former spelling "extractmetadata".
constexpr const char TASK_QUEUE_REBUILD_SQL[] =
    "CREATE TABLE task_queue_new (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    task_type TEXT NOT NULL CHECK(task_type IN ('tag','scan_directory','verify_files','upload',"
    "'age_detect','extract_metadata','complete_directory_imports')),\n"
    "    payload TEXT,\n"
    "    status TEXT NOT NULL DEFAULT 'pending'"
    " CHECK(status IN ('pending','processing','completed','failed','cancelled')),\n"
    "    priority INTEGER NOT NULL DEFAULT 0,\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    error_message TEXT,\n"
    "    next_attempt_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    started_at TEXT,\n"
    "    completed_at TEXT\n"
    ");\n"
    "INSERT INTO task_queue_new (id, task_type, payload, status, priority, attempts, error_message,"
    " next_attempt_at, created_at, started_at, completed_at)\n"
    "SELECT id, CASE task_type WHEN 'extractmetadata' THEN 'extract_metadata' ELSE task_type END,"
    " payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at,"
    " completed_at FROM task_queue;\n"
    "DROP TABLE task_queue;\n"
    "ALTER TABLE task_queue_new RENAME TO task_queue;\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);\n"
    QUILLMARSH_TASK_CLAIM_INDEX;

// Rows copied from the old table become legacy rows (no library recorded).
constexpr const char WATCH_HISTORY_REBUILD_SQL[] =
    "ALTER TABLE watch_history RENAME TO watch_history_legacy;\n"
    "CREATE TABLE watch_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    playback_position REAL NOT NULL DEFAULT 0.0,\n"
    "    duration REAL NOT NULL DEFAULT 0.0,\n"
    "    completed INTEGER NOT NULL DEFAULT 0,\n"
    "    last_watched TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    directory_id INTEGER,\n"
    "    library_id TEXT,\n"
    "    UNIQUE(library_id, directory_id, image_id)\n"
    ");\n"
    "INSERT INTO watch_history (id, image_id, playback_position, duration, completed, last_watched,"
    " created_at, directory_id, library_id) SELECT id, image_id, playback_position, duration,"
    " completed, last_watched, created_at, directory_id, NULL FROM watch_history_legacy;\n"
    "DROP TABLE watch_history_legacy;\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_locator"
    " ON watch_history(library_id, directory_id, image_id);";

// Images moved into per-directory databases, so collection members can no
// longer hold a foreign key to library.db's images. The PRAGMAs are no-ops
// inside the runner's transaction; enforcement stays as the connection has it.
constexpr const char COLLECTION_ITEMS_DROP_IMAGE_FK_SQL[] =
    "PRAGMA foreign_keys = OFF;\n"
    "CREATE TABLE collection_items_new (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    added_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    UNIQUE(collection_id, image_id)\n"
    ");\n"
    "INSERT INTO collection_items_new SELECT * FROM collection_items;\n"
    "DROP TABLE collection_items;\n"
    "ALTER TABLE collection_items_new RENAME TO collection_items;\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);\n"
    "PRAGMA foreign_keys = ON;";

constexpr const char DEVICE_PAIRING_SQL[] =
    "CREATE TABLE IF NOT EXISTS paired_devices (\n"
    "    device_id TEXT PRIMARY KEY,\n"
    "    display_name TEXT NOT NULL,\n"
    "    public_key_spki TEXT NOT NULL,\n"
    "    public_key_fingerprint TEXT NOT NULL UNIQUE,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    last_seen_at TEXT,\n"
    "    revoked_at TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS device_pairing_grants (\n"
    "    grant_id TEXT PRIMARY KEY,\n"
    "    grant_secret_hash TEXT NOT NULL,\n"
    "    desktop_session_id TEXT NOT NULL,\n"
    "    display_name TEXT NOT NULL,\n"
    "    public_key_spki TEXT NOT NULL,\n"
    "    public_key_fingerprint TEXT NOT NULL,\n"
    "    challenge TEXT NOT NULL,\n"
    "    authorized_by TEXT NOT NULL,\n"
    "    expires_at INTEGER NOT NULL,\n"
    "    consumed_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_expiry"
    " ON device_pairing_grants(expires_at, consumed_at);\n"
    "CREATE TABLE IF NOT EXISTS device_pairing_audit (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    event_type TEXT NOT NULL,\n"
    "    device_id TEXT,\n"
    "    public_key_fingerprint TEXT,\n"
    "    detail TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_device_pairing_audit_created"
    " ON device_pairing_audit(created_at DESC);";

// Members gain the exact (library, directory, image) identity; copied members
// become legacy ones with neither recorded, which the partial unique index
// leaves unconstrained.
constexpr const char COLLECTION_ITEMS_EXACT_IDENTITY_SQL[] =
    "CREATE TABLE collection_items_exact (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    directory_id INTEGER,\n"
    "    library_id TEXT,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    added_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "INSERT INTO collection_items_exact (id,collection_id,image_id,sort_order,added_at)"
    "SELECT id,collection_id,image_id,sort_order,added_at FROM collection_items;\n"
    "DROP TABLE collection_items;\n"
    "ALTER TABLE collection_items_exact RENAME TO collection_items;\n"
    "CREATE INDEX idx_collection_items_collection_id ON collection_items(collection_id);\n"
    "CREATE INDEX idx_collection_items_image_id ON collection_items(image_id);\n"
    "CREATE UNIQUE INDEX idx_collection_items_exact_identity"
    " ON collection_items(collection_id,library_id,directory_id,image_id)"
    " WHERE library_id IS NOT NULL AND directory_id IS NOT NULL;";

// The image list walks one of these indexes in its sort order and stops at
// its page, probing each image for a live file on the way. Each sort index
// holds the id right after its key (the list's tie-break, in the same
// direction) and the columns its key is computed from, so that the walk never
// reads the table. The time key is the file modification time (else the
// creation time) in one UTC layout, whatever layout a row was written in.
// The folders view finds each folder's newest image at the end of its range
// in the last index.
constexpr const char IMAGE_LIST_INDEXES_SQL[] =
    "CREATE INDEX IF NOT EXISTS idx_image_files_live ON image_files(image_id)"
    " WHERE file_status != 'missing' AND curation_discarded_at IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_time ON images("
    "strftime('%Y-%m-%d %H:%M:%f', COALESCE(file_modified_at, created_at)), id, file_modified_at, created_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_filename ON images(LOWER(original_filename), id, original_filename);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_folder ON images("
    "COALESCE(LOWER(import_source), ''), id, import_source);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_file_size ON images(COALESCE(file_size, 0), id, file_size);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_resolution ON images("
    "COALESCE(width, 0) * COALESCE(height, 0), id, width, height);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_duration ON images(COALESCE(duration, 0), id, duration);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_sort_duration_missing ON images("
    "CASE WHEN duration IS NULL THEN 1 ELSE 0 END, COALESCE(duration, 0), id, duration);\n"
    "CREATE INDEX IF NOT EXISTS idx_images_folder_cover ON images("
    "import_source, strftime('%Y-%m-%d %H:%M:%f', COALESCE(file_modified_at, created_at)), id);";

// The images that no list may show, kept by the database itself whoever
// writes: an image without a file that is neither missing nor discarded by
// curation. Lists then test a small set instead of probing image_files for
// every image, and count the unfiltered case without reading any row.
#define QUILLMARSH_LIVE_FILE_OF(image) \
  "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = " image \
  " AND f.file_status != 'missing' AND f.curation_discarded_at IS NULL)"
constexpr const char IMAGES_WITHOUT_LIVE_FILE_SQL[] =
    "CREATE TABLE IF NOT EXISTS images_without_live_file (image_id INTEGER PRIMARY KEY);\n"
    "INSERT OR IGNORE INTO images_without_live_file (image_id)"
    " SELECT i.id FROM images i WHERE NOT " QUILLMARSH_LIVE_FILE_OF("i.id") ";\n"
    "CREATE TRIGGER IF NOT EXISTS images_live_on_image_insert AFTER INSERT ON images BEGIN"
    " INSERT OR IGNORE INTO images_without_live_file (image_id)"
    " SELECT NEW.id WHERE NOT " QUILLMARSH_LIVE_FILE_OF("NEW.id") "; END;\n"
    "CREATE TRIGGER IF NOT EXISTS images_live_on_image_delete AFTER DELETE ON images BEGIN"
    " DELETE FROM images_without_live_file WHERE image_id = OLD.id; END;\n"
    "CREATE TRIGGER IF NOT EXISTS images_live_on_image_id_update AFTER UPDATE OF id ON images BEGIN"
    " DELETE FROM images_without_live_file WHERE image_id = OLD.id;"
    " INSERT OR IGNORE INTO images_without_live_file (image_id)"
    " SELECT NEW.id WHERE NOT " QUILLMARSH_LIVE_FILE_OF("NEW.id") "; END;\n"
    "CREATE TRIGGER IF NOT EXISTS images_live_on_file_insert AFTER INSERT ON image_files"
    " WHEN NEW.file_status != 'missing' AND NEW.curation_discarded_at IS NULL BEGIN"
    " DELETE FROM images_without_live_file WHERE image_id = NEW.image_id; END;\n"
    "CREATE TRIGGER IF NOT EXISTS images_live_on_file_delete AFTER DELETE ON image_files BEGIN"
    " INSERT OR IGNORE INTO images_without_live_file (image_id)"
    " SELECT i.id FROM images i WHERE i.id = OLD.image_id AND NOT " QUILLMARSH_LIVE_FILE_OF("OLD.image_id") "; END;\n"
    "CREATE TRIGGER IF NOT EXISTS images_live_on_file_update"
    " AFTER UPDATE OF image_id, file_status, curation_discarded_at ON image_files BEGIN"
    " INSERT OR IGNORE INTO images_without_live_file (image_id)"
    " SELECT i.id FROM images i WHERE i.id = OLD.image_id AND NOT " QUILLMARSH_LIVE_FILE_OF("OLD.image_id") ";"
    " DELETE FROM images_without_live_file WHERE image_id = NEW.image_id AND " QUILLMARSH_LIVE_FILE_OF("NEW.image_id")
    "; END;";
#undef QUILLMARSH_LIVE_FILE_OF

}  // namespace

const std::vector<Migration> MAIN_MIGRATIONS = {
    {"Add index on collection_items.image_id",
     "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);"},
    {"Add family_safe and lan_visible to watch_directories",
     "ALTER TABLE watch_directories ADD COLUMN family_safe INTEGER NOT NULL DEFAULT 1;\n"
     "ALTER TABLE watch_directories ADD COLUMN lan_visible INTEGER NOT NULL DEFAULT 1;"},
    {"Add directory_id to watch_history for visibility filtering",
     "ALTER TABLE watch_history ADD COLUMN directory_id INTEGER;"},
    {"Fix NULL attempts in task_queue", "UPDATE task_queue SET attempts = 0 WHERE attempts IS NULL;"},
    {"Add file_extension column and index to image_files (main DB)", FILE_EXTENSION_SQL},
    {"Add cached counts to watch_directories for fast /directories responses",
     "ALTER TABLE watch_directories ADD COLUMN image_count INTEGER NOT NULL DEFAULT 0;\n"
     "ALTER TABLE watch_directories ADD COLUMN tagged_count INTEGER NOT NULL DEFAULT 0;\n"
     "ALTER TABLE watch_directories ADD COLUMN favorited_count INTEGER NOT NULL DEFAULT 0;"},
    {"Add curation original path to image_files (main DB)", CURATION_ORIGINAL_PATH_SQL},
    {"Add curation discarded timestamp to image_files (main DB)", CURATION_DISCARDED_AT_SQL},
    {"Index curation discard state (main DB)", CURATION_DISCARD_INDEX_SQL},
    {"Use composite identity for watch history", WATCH_HISTORY_REBUILD_SQL},
    {"Add durable task retry eligibility", "ALTER TABLE task_queue ADD COLUMN next_attempt_at TEXT;"},
    {"Index eligible task claims", QUILLMARSH_TASK_CLAIM_INDEX},
    {"Remove foreign key constraint from collection_items.image_id", COLLECTION_ITEMS_DROP_IMAGE_FK_SQL},
    {"Repair legacy task queue metadata constraint", TASK_QUEUE_REBUILD_SQL},
    {"Allow deferred directory completion tasks in task queue", TASK_QUEUE_REBUILD_SQL},
    {"Add revocable device pairing credentials", DEVICE_PAIRING_SQL},
    {"Bind device pairing grants to their authorizer",
     "ALTER TABLE device_pairing_grants ADD COLUMN authorized_by_user_id INTEGER;"},
    {"Bind device pairing grants to authorizing devices",
     "ALTER TABLE device_pairing_grants ADD COLUMN authorized_by_device_id TEXT;\n"
     "CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_authorizer_device"
     " ON device_pairing_grants(authorized_by_device_id, consumed_at);"},
    {"Scope new image and video collections by media type",
     "ALTER TABLE collections ADD COLUMN media_type TEXT CHECK(media_type IN ('image','video'));"},
    {"Store exact directory and library identity for collection items",
     COLLECTION_ITEMS_EXACT_IDENTITY_SQL},
    {"Add music visibility to watch directories",
     "ALTER TABLE watch_directories ADD COLUMN show_music INTEGER NOT NULL DEFAULT 1;"},
    {"Index open tasks by directory and image", TASK_QUEUE_OPEN_WORK_INDEXES_SQL},
    // Raised by every password change; tokens carry the version they were
    // issued under, so the change ends all earlier ones.
    {"Add credential versions to users",
     "ALTER TABLE users ADD COLUMN credential_version INTEGER NOT NULL DEFAULT 0;"},
    {"Allow one open task per directory and kind of work", TASK_QUEUE_OPEN_KEY_SQL},
    // A collection's members are read in (sort_order, id) order; without this
    // every detail page and reorder sorted all of a large collection's rows
    // first, and every add scanned them for the highest position.
    {"Index collection members in their order",
     "CREATE INDEX IF NOT EXISTS idx_collection_items_order ON collection_items(collection_id, sort_order);"},
    // What a copy from a per-directory database added to library.db: an
    // image it inserted (kind 'image'), or a file row or tag it attached to
    // an image that was already there ('file' with file_id, 'tag' with
    // tag_id). Undoing the copy removes exactly these rows' records.
    {"Record what copies from directory databases added",
     "CREATE TABLE IF NOT EXISTS migration_ledger (\n"
     "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "    directory_id INTEGER NOT NULL,\n"
     "    kind TEXT NOT NULL CHECK(kind IN ('image','file','tag')),\n"
     "    image_id INTEGER NOT NULL,\n"
     "    file_id INTEGER,\n"
     "    tag_id INTEGER\n"
     ");\n"
     "CREATE INDEX IF NOT EXISTS idx_migration_ledger_directory ON migration_ledger(directory_id, image_id);"},
};

const std::vector<Migration> DIRECTORY_MIGRATIONS = {
    {"Add index on image_files.file_status for directory DB",
     "CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);"},
    {"Add file_extension column and index to image_files", FILE_EXTENSION_SQL},
    {"Add curation original path to image_files", CURATION_ORIGINAL_PATH_SQL},
    {"Add curation discarded timestamp to image_files", CURATION_DISCARDED_AT_SQL},
    {"Index curation discard state", CURATION_DISCARD_INDEX_SQL},
    {"Index import_source for grouped folder queries",
     "CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);"},
    {"Index the image list's sort orders and live files", IMAGE_LIST_INDEXES_SQL},
    {"Track images without a live file", IMAGES_WITHOUT_LIVE_FILE_SQL},
};

#undef QUILLMARSH_TASK_CLAIM_INDEX

namespace {

using Logger = spdlog::logger;

std::string migration_batch(std::string_view sql, std::int64_t version) {
  std::string batch = "BEGIN;\n";
  batch += sql;
  batch += "\nINSERT INTO schema_version (version) VALUES (";
  batch += std::to_string(version);
  batch += ");\nCOMMIT;";
  return batch;
}

bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}

// A failed statement may already have ended the transaction (SQLite rolls
// back by itself on some errors); a ROLLBACK then would only fail.
bool in_transaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

void roll_back_quietly(SQLite::Database& db) noexcept {
  try {
    if (in_transaction(db)) db.exec("ROLLBACK;");
  } catch (const SQLite::Exception&) {
    // The migration's own error is the one worth reporting.
  }
}

std::int64_t read_current_version(SQLite::Database& db, Logger& log) {
  try {
    SQLite::Statement query(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!query.executeStep()) throw SQLite::Exception("the schema version query returned no row");
    const SQLite::Column value = query.getColumn(0);
    if (!value.isInteger()) throw SQLite::Exception("the recorded schema version is not an integer");
    return value.getInt64();
  } catch (const SQLite::Exception& e) {
    log.error("[Migration] Could not read the current schema version: {}", e.what());
    throw;
  }
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Our migration texts hold no ';' inside literals, so splitting on it is exact.
std::vector<std::string> statements_of(std::string_view sql) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= sql.size()) {
    const auto end = std::min(sql.find(';', start), sql.size());
    if (auto statement = trimmed(sql.substr(start, end - start)); !statement.empty())
      out.push_back(std::move(statement));
    start = end + 1;
  }
  return out;
}

struct AddedColumn {
  std::string table;
  std::string column;
};

std::optional<AddedColumn> added_column(const std::string& statement) {
  static const std::regex pattern(
      R"(^ALTER\s+TABLE\s+([A-Za-z_][A-Za-z0-9_]*)\s+ADD\s+(?:COLUMN\s+)?([A-Za-z_][A-Za-z0-9_]*))",
      std::regex::icase);
  std::smatch match;
  if (!std::regex_search(statement, match, pattern)) return std::nullopt;
  return AddedColumn{match[1].str(), match[2].str()};
}

bool column_exists(SQLite::Database& db, const AddedColumn& added) {
  SQLite::Statement query(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  query.bind(1, added.table);
  query.bind(2, added.column);
  return query.executeStep();
}

// For a migration that failed on a duplicate column: the statements still to
// run when some of the columns it adds are missing (a migration that was
// half applied), or nothing when every one of them is already there.
std::optional<std::string> unfinished_part(SQLite::Database& db, std::string_view sql) {
  std::string remaining;
  bool column_missing = false;
  for (const auto& statement : statements_of(sql)) {
    if (auto added = added_column(statement)) {
      if (column_exists(db, *added)) continue;
      column_missing = true;
    }
    remaining += statement;
    remaining += ";\n";
  }
  if (!column_missing) return std::nullopt;
  return remaining;
}

void record_version(SQLite::Database& db, std::int64_t version) {
  SQLite::Statement insert(db, "INSERT OR IGNORE INTO schema_version (version) VALUES (?1)");
  insert.bind(1, version);
  insert.exec();
}

void apply(SQLite::Database& db, Logger& log, std::int64_t version, const Migration& migration) {
  log.info("[Migration] Applying v{}: {}", version, migration.description);
  std::string message;
  try {
    db.exec(migration_batch(migration.sql, version));
    log.info("[Migration] v{} applied successfully", version);
    return;
  } catch (const SQLite::Exception& e) {
    message = e.what();
    if (!contains(message, "duplicate column name") && !contains(message, "already exists")) {
      roll_back_quietly(db);
      log.error("[Migration] v{} failed: {}", version, message);
      throw;
    }
  }

  // Its work is already there, wholly or (for a migration adding several
  // columns that stopped half way) in part.
  try {
    if (in_transaction(db)) db.exec("ROLLBACK;");
    if (contains(message, "duplicate column name")) {
      if (auto rest = unfinished_part(db, migration.sql)) {
        db.exec(migration_batch(*rest, version));
        log.info("[Migration] v{} applied successfully", version);
        return;
      }
    }
    log.info("[Migration] v{} skipped (already applied): {}", version, message);
    record_version(db, version);
  } catch (const SQLite::Exception& e) {
    roll_back_quietly(db);
    log.error("[Migration] v{} failed: {}", version, e.what());
    throw;
  }
}

}  // namespace

void run_migrations(SQLite::Database& db, const std::vector<Migration>& list) {
  auto log = util::log::get(LOG_TARGET);
  db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
  const std::int64_t current = read_current_version(db, *log);
  std::int64_t version = 0;
  for (const auto& migration : list) {
    ++version;
    if (version <= current) continue;
    apply(db, *log, version, migration);
  }
}

}  // namespace quillmarsh::db::migrations
