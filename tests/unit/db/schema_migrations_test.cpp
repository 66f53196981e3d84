/*
 * Checks what opening a database does to its schema, both for a new file and for one that an
 * earlier program version wrote. Opening means running the schema text and then the migrations
 * whose number is above the highest recorded one, as init_schema() does; some tests run the two
 * steps apart to stop at a chosen version. New databases are compared with the full lists of
 * tables, indexes, columns and log lines given here. Legacy databases are built by hand, filled
 * with rows, upgraded and compared with a new one. The expected lists depend on migration order,
 * because a migration's number is its position in the list.
 */
#include "db/migrations.h"
#include "db/schemas.h"
#include "services/collections/collections.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::db {
namespace {

using migrations::DIRECTORY_MIGRATIONS;
using migrations::MAIN_MIGRATIONS;
using migrations::run_migrations;
using test::LogCapture;
using test::LogLine;
using test::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The log target of the migration runner. Tests filter on it so that lines from other modules
// neither break a transcript nor count as errors.
constexpr const char* MIGRATION_TARGET = "quillmarsh_lib::db::migrations";

// The two kinds of database have separate schema texts and separate migration lists, each numbered
// from 1, so a version number means something only together with its kind.
enum class Kind { Library, Directory };

std::string kind_name(Kind kind) { return kind == Kind::Library ? "Library" : "Directory"; }

// Opened the way every pooled connection is.
std::unique_ptr<SQLite::Database> open_db(const std::filesystem::path& file) {
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Foreign keys are off by default in SQLite and are switched on per connection, so without this
  // the cascade tests would see no effect. WAL mode, in contrast, is stored in the file.
  db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  return db;
}

// What opening a library.db or a directory database does to it.
void init_schema(SQLite::Database& db, Kind kind) {
  // The schema text runs first and has to tolerate existing tables, since it also runs on every
  // later opening. On an old database it adds missing tables but leaves existing ones in their old
  // shape; changing those is left to the migrations.
  db.exec(kind == Kind::Library ? GLOBAL_SCHEMA : DIRECTORY_SCHEMA);
  run_migrations(db, kind == Kind::Library ? MAIN_MIGRATIONS : DIRECTORY_MIGRATIONS);
}

// Collects the first column into a set, so order and duplicates are lost. That suits lists of
// names; where order or repeated rows matter, rows_of() is the one to use.
std::set<std::string> strings_of(SQLite::Database& db, const std::string& sql) {
  std::set<std::string> out;
  SQLite::Statement query(db, sql);
  while (query.executeStep()) out.insert(query.getColumn(0).getString());
  return out;
}

// Keeps the rows in query order with duplicates. Queries that join several columns with || must
// wrap nullable ones in COALESCE, since one NULL makes the whole line NULL.
std::vector<std::string> rows_of(SQLite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  SQLite::Statement query(db, sql);
  while (query.executeStep()) out.push_back(query.getColumn(0).getString());
  return out;
}

std::int64_t integer_of(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  // A query without a row throws instead of giving 0, so a mistake in a test query cannot pass as
  // an expected count of zero.
  if (!query.executeStep()) throw std::runtime_error("no row from " + sql);
  return query.getColumn(0).getInt64();
}

// The result includes sqlite_sequence, which SQLite creates by itself for AUTOINCREMENT, so the
// expected lists name it too.
std::set<std::string> table_names(SQLite::Database& db) {
  return strings_of(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
}

// Leaves out the indexes that SQLite makes for UNIQUE and PRIMARY KEY constraints, because their
// names are generated. What remains are the indexes created by name in the schema text or by a
// migration.
std::set<std::string> named_indexes(SQLite::Database& db) {
  return strings_of(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'");
}

std::vector<std::int64_t> recorded_versions(SQLite::Database& db) {
  std::vector<std::int64_t> out;
  SQLite::Statement query(db, "SELECT version FROM schema_version ORDER BY version");
  while (query.executeStep()) out.push_back(query.getColumn(0).getInt64());
  return out;
}

// The version a library reaches with every migration of this build.
std::int64_t library_version() { return static_cast<std::int64_t>(MAIN_MIGRATIONS.size()); }

// Both ends are included, so 5 to 8 gives 5, 6, 7, 8, and a first value above the last gives an
// empty list.
std::vector<std::int64_t> version_range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (auto v = first; v <= last; ++v) out.push_back(v);
  return out;
}

// Every schema object with its definition, to tell whether anything changed.
std::vector<std::string> schema_dump(SQLite::Database& db) {
  std::vector<std::string> out;
  // Automatic indexes have no SQL text. COALESCE keeps their lines, which would otherwise turn
  // into NULL. Sorting by type and name makes two dumps comparable whatever order the objects were
  // created in.
  SQLite::Statement query(db, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  while (query.executeStep()) out.push_back(query.getColumn(0).getString());
  return out;
}

// One line per column: name, declared type, NOT NULL, default, primary key.
std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  query.bind(1, table);
  while (query.executeStep()) {
    // Builds lines such as "rating TEXT NOT NULL DEFAULT 'pg'", the same form the expected lists
    // use. SQLite reports a default expression without its outer parentheses, hence DEFAULT
    // datetime('now') in those lists.
    std::string line = query.getColumn(0).getString() + " " + query.getColumn(1).getString();
    if (query.getColumn(2).getInt()) line += " NOT NULL";
    if (!query.getColumn(3).isNull()) line += " DEFAULT " + query.getColumn(3).getString();
    // The value is the column's position within the primary key, counted from 1, so both columns
    // of a composite key get the mark, as in image_tags.
    if (query.getColumn(4).getInt()) line += " PK";
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> migration_messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines())
    if (line.target == MIGRATION_TARGET) out.push_back(line.message);
  return out;
}

// The library's migrations before the one with this description: a library
// as the version before that migration left it.
std::vector<migrations::Migration> main_migrations_before(std::string_view description) {
  const auto at = std::find_if(MAIN_MIGRATIONS.begin(), MAIN_MIGRATIONS.end(),
                               [&](const migrations::Migration& m) { return m.description == description; });
  // An unknown description throws. Otherwise a reworded migration would yield the whole list, and
  // the tests that want to stop before it would start from a finished database without noticing.
  if (at == MAIN_MIGRATIONS.end()) throw std::invalid_argument("no migration " + std::string(description));
  // Copies the entries up to but not including the match. For a description in 25th place this is
  // versions 1 to 24, which keep their numbers because numbering follows position.
  return {MAIN_MIGRATIONS.begin(), at};
}

// Keeps whole log lines of error level, so a test can check that a failure was reported exactly
// once and then read its message.
std::vector<LogLine> migration_errors(const LogCapture& capture) {
  std::vector<LogLine> out;
  for (const auto& line : capture.lines())
    if (line.target == MIGRATION_TARGET && line.level == spdlog::level::err) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------
// The shape of a new database, as the schema text and every migration leave it.

const std::set<std::string> LIBRARY_TABLES = {
    "tags", "tag_aliases", "watch_directories", "images", "image_files", "image_tags", "task_queue",
    "collections", "collection_items", "music_albums", "music_tracks", "music_collections",
    "music_collection_items", "watch_history", "users", "mounted_libraries", "schema_version",
    "paired_devices", "device_pairing_grants", "device_pairing_audit", "sqlite_sequence", "migration_ledger"};

// Both kinds of database have an images table with these nine indexes, so the list is kept once
// and merged into the two functions below.
const std::set<std::string> IMAGE_INDEXES = {
    "idx_images_file_hash",        "idx_images_perceptual_hash",   "idx_images_rating",
    "idx_images_is_favorite",      "idx_images_import_source",     "idx_images_min_detected_age",
    "idx_images_max_detected_age", "idx_images_file_created_at",   "idx_images_file_modified_at"};

std::set<std::string> library_indexes() {
  // These 32 names and the nine shared ones make the 41 that the test for a new library counts. An
  // index made only by an upgrade does not belong here; the legacy tests add that one themselves.
  std::set<std::string> out = {
      "idx_tags_name", "idx_tags_category", "idx_tag_post_count", "idx_tag_name_post_count",
      "idx_image_files_image_id", "idx_image_files_original_path", "idx_image_files_file_status",
      "idx_image_files_curation_discarded_at", "idx_image_tags_tag_id", "idx_task_queue_status",
      "idx_task_queue_task_type", "idx_task_queue_claim", "idx_collection_items_collection_id",
      "idx_collection_items_image_id", "idx_collection_items_exact_identity", "idx_collection_items_order",
      "idx_music_tracks_album_order", "idx_music_tracks_directory", "idx_music_tracks_artist",
      "idx_music_tracks_genre", "idx_music_collection_items_collection", "idx_watch_history_image_id",
      "idx_watch_history_completed", "idx_watch_history_locator", "idx_users_username",
      "idx_device_pairing_grants_expiry", "idx_device_pairing_grants_authorizer_device",
      "idx_device_pairing_audit_created", "idx_task_queue_open_directory", "idx_task_queue_open_image",
      "idx_task_queue_open_key", "idx_migration_ledger_directory"};
  out.insert(IMAGE_INDEXES.begin(), IMAGE_INDEXES.end());
  return out;
}

std::set<std::string> directory_indexes() {
  // These 14 names and the nine shared ones make 23.
  std::set<std::string> out = {"idx_image_files_image_id", "idx_image_files_original_path",
                               "idx_image_files_file_status", "idx_image_files_curation_discarded_at",
                               "idx_image_tags_tag_id", "idx_image_files_live", "idx_images_sort_time",
                               "idx_images_sort_filename", "idx_images_sort_folder", "idx_images_sort_file_size",
                               "idx_images_sort_resolution", "idx_images_sort_duration",
                               "idx_images_sort_duration_missing", "idx_images_folder_cover"};
  out.insert(IMAGE_INDEXES.begin(), IMAGE_INDEXES.end());
  return out;
}

// The order matters here: a new database must list its columns exactly like this, whereas upgraded
// databases are compared without regard to order. Both kinds of database use this list.
const std::vector<std::string> IMAGES_COLUMNS = {
    "id INTEGER PK", "filename TEXT NOT NULL", "original_filename TEXT", "file_hash TEXT NOT NULL",
    "perceptual_hash TEXT", "width INTEGER", "height INTEGER", "file_size INTEGER", "duration REAL",
    "rating TEXT NOT NULL DEFAULT 'pg'", "prompt TEXT", "negative_prompt TEXT", "model_name TEXT",
    "sampler TEXT", "seed TEXT", "steps INTEGER", "cfg_scale REAL", "source_url TEXT", "num_faces INTEGER",
    "min_detected_age INTEGER", "max_detected_age INTEGER", "detected_ages TEXT", "age_detection_data TEXT",
    "is_favorite INTEGER NOT NULL DEFAULT 0", "import_source TEXT", "view_count INTEGER NOT NULL DEFAULT 0",
    "created_at TEXT NOT NULL DEFAULT datetime('now')", "updated_at TEXT", "file_created_at TEXT",
    "file_modified_at TEXT"};

const std::vector<std::string> IMAGE_TAGS_COLUMNS = {"image_id INTEGER NOT NULL PK", "tag_id INTEGER NOT NULL PK",
                                                     "confidence REAL", "is_manual INTEGER NOT NULL DEFAULT 0"};

// Written in the format of columns_of(). Tables are looked up by name, so their order in the map
// is irrelevant, but the columns within a table are compared in sequence. sqlite_sequence is left
// out because SQLite owns it. A column added by a migration has to be entered here in the place
// where a new database has it.
const std::map<std::string, std::vector<std::string>> LIBRARY_COLUMNS = {
    {"tags",
     {"id INTEGER PK", "name TEXT NOT NULL", "category TEXT NOT NULL DEFAULT 'general'",
      "post_count INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"tag_aliases", {"alias TEXT PK", "target_tag_id INTEGER NOT NULL"}},
    {"watch_directories",
     {"id INTEGER PK", "path TEXT NOT NULL", "name TEXT", "enabled INTEGER NOT NULL DEFAULT 1",
      "recursive INTEGER NOT NULL DEFAULT 1", "auto_tag INTEGER NOT NULL DEFAULT 1",
      "auto_age_detect INTEGER NOT NULL DEFAULT 0", "last_scanned_at TEXT",
      "created_at TEXT NOT NULL DEFAULT datetime('now')", "comfyui_prompt_node_ids TEXT",
      "comfyui_negative_node_ids TEXT", "metadata_format TEXT NOT NULL DEFAULT 'auto'", "parent_path TEXT",
      "public_access INTEGER NOT NULL DEFAULT 0", "show_images INTEGER NOT NULL DEFAULT 1",
      "show_videos INTEGER NOT NULL DEFAULT 1", "show_music INTEGER NOT NULL DEFAULT 1",
      "family_safe INTEGER NOT NULL DEFAULT 1", "lan_visible INTEGER NOT NULL DEFAULT 1",
      "image_count INTEGER NOT NULL DEFAULT 0", "tagged_count INTEGER NOT NULL DEFAULT 0",
      "favorited_count INTEGER NOT NULL DEFAULT 0"}},
    {"images", IMAGES_COLUMNS},
    {"image_files",
     {"id INTEGER PK", "image_id INTEGER NOT NULL", "original_path TEXT NOT NULL", "file_extension TEXT",
      "file_exists INTEGER NOT NULL DEFAULT 1", "file_status TEXT NOT NULL DEFAULT 'available'",
      "curation_original_path TEXT", "curation_discarded_at TEXT", "last_verified_at TEXT",
      "watch_directory_id INTEGER", "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"image_tags", IMAGE_TAGS_COLUMNS},
    {"task_queue",
     {"id INTEGER PK", "task_type TEXT NOT NULL", "payload TEXT", "status TEXT NOT NULL DEFAULT 'pending'",
      "priority INTEGER NOT NULL DEFAULT 0", "attempts INTEGER NOT NULL DEFAULT 0", "error_message TEXT",
      "next_attempt_at TEXT", "created_at TEXT NOT NULL DEFAULT datetime('now')", "started_at TEXT",
      "completed_at TEXT", "open_key TEXT", "rerun_requested INTEGER NOT NULL DEFAULT 0"}},
    {"collections",
     {"id INTEGER PK", "name TEXT NOT NULL", "description TEXT", "media_type TEXT", "cover_image_id INTEGER",
      "item_count INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL DEFAULT datetime('now')",
      "updated_at TEXT"}},
    {"collection_items",
     {"id INTEGER PK", "collection_id INTEGER NOT NULL", "image_id INTEGER NOT NULL", "directory_id INTEGER",
      "library_id TEXT", "sort_order INTEGER NOT NULL DEFAULT 0",
      "added_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"music_albums",
     {"id INTEGER PK", "album_key TEXT NOT NULL", "title TEXT NOT NULL", "artist TEXT NOT NULL", "genre TEXT",
      "year INTEGER", "artwork_path TEXT", "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"music_tracks",
     {"id INTEGER PK", "path TEXT NOT NULL", "directory_id INTEGER NOT NULL", "album_id INTEGER NOT NULL",
      "title TEXT NOT NULL", "artist TEXT NOT NULL", "album_artist TEXT", "genre TEXT", "year INTEGER",
      "disc_number INTEGER NOT NULL DEFAULT 1", "track_number INTEGER NOT NULL DEFAULT 0", "duration REAL",
      "file_size INTEGER", "modified_at INTEGER", "artwork_path TEXT", "is_favorite INTEGER NOT NULL DEFAULT 0",
      "is_available INTEGER NOT NULL DEFAULT 1", "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"music_collections",
     {"id INTEGER PK", "name TEXT NOT NULL", "description TEXT",
      "created_at TEXT NOT NULL DEFAULT datetime('now')", "updated_at TEXT"}},
    {"music_collection_items",
     {"id INTEGER PK", "collection_id INTEGER NOT NULL", "item_type TEXT NOT NULL", "item_id INTEGER NOT NULL",
      "sort_order INTEGER NOT NULL DEFAULT 0", "added_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"watch_history",
     {"id INTEGER PK", "image_id INTEGER NOT NULL", "playback_position REAL NOT NULL DEFAULT 0.0",
      "duration REAL NOT NULL DEFAULT 0.0", "completed INTEGER NOT NULL DEFAULT 0",
      "last_watched TEXT NOT NULL DEFAULT datetime('now')", "created_at TEXT NOT NULL DEFAULT datetime('now')",
      "directory_id INTEGER", "library_id TEXT"}},
    {"users",
     {"id INTEGER PK", "username TEXT NOT NULL", "password_hash TEXT NOT NULL",
      "is_active INTEGER NOT NULL DEFAULT 1", "access_level TEXT NOT NULL DEFAULT 'local_network'",
      "can_write INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL DEFAULT datetime('now')",
      "last_login TEXT", "credential_version INTEGER NOT NULL DEFAULT 0"}},
    {"mounted_libraries",
     {"id INTEGER PK", "uuid TEXT NOT NULL", "name TEXT NOT NULL", "path TEXT NOT NULL",
      "auto_mount INTEGER NOT NULL DEFAULT 1", "mount_order INTEGER NOT NULL DEFAULT 0", "last_mounted_at TEXT",
      "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"schema_version", {"version INTEGER PK"}},
    {"paired_devices",
     {"device_id TEXT PK", "display_name TEXT NOT NULL", "public_key_spki TEXT NOT NULL",
      "public_key_fingerprint TEXT NOT NULL", "created_at TEXT NOT NULL DEFAULT datetime('now')",
      "last_seen_at TEXT", "revoked_at TEXT"}},
    {"device_pairing_grants",
     {"grant_id TEXT PK", "grant_secret_hash TEXT NOT NULL", "desktop_session_id TEXT NOT NULL",
      "display_name TEXT NOT NULL", "public_key_spki TEXT NOT NULL", "public_key_fingerprint TEXT NOT NULL",
      "challenge TEXT NOT NULL", "authorized_by TEXT NOT NULL", "expires_at INTEGER NOT NULL",
      "consumed_at TEXT", "created_at TEXT NOT NULL DEFAULT datetime('now')", "authorized_by_user_id INTEGER",
      "authorized_by_device_id TEXT"}},
    {"device_pairing_audit",
     {"id INTEGER PK", "event_type TEXT NOT NULL", "device_id TEXT", "public_key_fingerprint TEXT",
      "detail TEXT", "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"migration_ledger",
     {"id INTEGER PK", "directory_id INTEGER NOT NULL", "kind TEXT NOT NULL", "image_id INTEGER NOT NULL",
      "file_id INTEGER", "tag_id INTEGER"}},
};

// Unlike the library's table, image_files has no watch_directory_id here. The table
// images_without_live_file is not described; the test for a new directory database checks just
// that it exists.
const std::map<std::string, std::vector<std::string>> DIRECTORY_COLUMNS = {
    {"images", IMAGES_COLUMNS},
    {"image_files",
     {"id INTEGER PK", "image_id INTEGER NOT NULL", "original_path TEXT NOT NULL", "file_extension TEXT",
      "file_exists INTEGER NOT NULL DEFAULT 1", "file_status TEXT NOT NULL DEFAULT 'available'",
      "curation_original_path TEXT", "curation_discarded_at TEXT", "last_verified_at TEXT",
      "created_at TEXT NOT NULL DEFAULT datetime('now')"}},
    {"image_tags", IMAGE_TAGS_COLUMNS},
    {"schema_version", {"version INTEGER PK"}},
};

// What the log says of each migration on a brand-new database: the
// description, then either success or the duplicate column it found.
struct ExpectedRun {
  const char* description;
  const char* skipped_column;  // nullptr: applied
};

// Entry n describes version n + 1, so the order here is the order of the real list, and a new
// migration needs a new entry at the end. Migrations that add columns find them already present,
// because the schema text has just created the tables in their final form. Where such a migration
// adds several columns, the log names a single one, as with family_safe for version 2.
const std::vector<ExpectedRun> NEW_LIBRARY_RUN = {
    {"Add index on collection_items.image_id", nullptr},
    {"Add family_safe and lan_visible to watch_directories", "family_safe"},
    {"Add directory_id to watch_history for visibility filtering", "directory_id"},
    {"Fix NULL attempts in task_queue", nullptr},
    {"Add file_extension column and index to image_files (main DB)", "file_extension"},
    {"Add cached counts to watch_directories for fast /directories responses", "image_count"},
    {"Add curation original path to image_files (main DB)", "curation_original_path"},
    {"Add curation discarded timestamp to image_files (main DB)", "curation_discarded_at"},
    {"Index curation discard state (main DB)", nullptr},
    {"Use composite identity for watch history", nullptr},
    {"Add durable task retry eligibility", "next_attempt_at"},
    {"Index eligible task claims", nullptr},
    {"Remove foreign key constraint from collection_items.image_id", nullptr},
    {"Repair legacy task queue metadata constraint", nullptr},
    {"Allow deferred directory completion tasks in task queue", nullptr},
    {"Add revocable device pairing credentials", nullptr},
    {"Bind device pairing grants to their authorizer", nullptr},
    {"Bind device pairing grants to authorizing devices", nullptr},
    {"Scope new image and video collections by media type", "media_type"},
    {"Store exact directory and library identity for collection items", nullptr},
    {"Add music visibility to watch directories", "show_music"},
    {"Index open tasks by directory and image", nullptr},
    {"Add credential versions to users", "credential_version"},
    {"Allow one open task per directory and kind of work", nullptr},
    {"Index collection members in their order", nullptr},
    {"Record what copies from directory databases added", nullptr},
};

// Works like the library list but with numbers of its own: version 2 here and version 5 there both
// concern the file extension column.
const std::vector<ExpectedRun> NEW_DIRECTORY_RUN = {
    {"Add index on image_files.file_status for directory DB", nullptr},
    {"Add file_extension column and index to image_files", "file_extension"},
    {"Add curation original path to image_files", "curation_original_path"},
    {"Add curation discarded timestamp to image_files", "curation_discarded_at"},
    {"Index curation discard state", nullptr},
    {"Index import_source for grouped folder queries", nullptr},
    {"Index the image list's sort orders and live files", nullptr},
    {"Track images without a live file", nullptr},
};

// Gives two lines for each version. Version 2 of a library yields "[Migration] Applying v2: Add
// family_safe and lan_visible to watch_directories" and then "[Migration] v2 skipped (already
// applied): duplicate column name: family_safe". A later first version leaves out the migrations
// that were already recorded, without renumbering the rest.
std::vector<std::string> expected_transcript(const std::vector<ExpectedRun>& run, std::size_t first_version = 1) {
  std::vector<std::string> out;
  for (std::size_t v = first_version; v <= run.size(); ++v) {
    // Versions count from 1 while the vector counts from 0.
    const auto& entry = run[v - 1];
    out.push_back("[Migration] Applying v" + std::to_string(v) + ": " + entry.description);
    if (entry.skipped_column)
      out.push_back("[Migration] v" + std::to_string(v) +
                    " skipped (already applied): duplicate column name: " + entry.skipped_column);
    else
      out.push_back("[Migration] v" + std::to_string(v) + " applied successfully");
  }
  return out;
}

// A finished new database together with the log of its creation. The order of the members matters:
// the directory must exist before the file is opened in it, and the capture must be running before
// the constructor body migrates. Destruction goes the other way, so the connection closes before
// its directory is removed.
struct NewDatabase {
  TempDir dir;
  LogCapture log;
  std::unique_ptr<SQLite::Database> db;

  explicit NewDatabase(Kind kind) : db(open_db(dir / (kind == Kind::Library ? "library.db" : "7.db"))) {
    init_schema(*db, kind);
  }
};

TEST(SchemaNewLibrary, HoldsExactlyTheListedTablesIndexesAndColumns) {
  NewDatabase fresh(Kind::Library);
  auto& db = *fresh.db;

  EXPECT_EQ(table_names(db), LIBRARY_TABLES);
  EXPECT_EQ(named_indexes(db), library_indexes());
  // Pins the size as well, so an index added to the list and the schema together still needs a
  // conscious change here.
  EXPECT_EQ(library_indexes().size(), 41u);
  // A library has neither views nor triggers. The named lists above would not show one, since they
  // look at tables and indexes.
  EXPECT_EQ(integer_of(db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);
  for (const auto& [table, columns] : LIBRARY_COLUMNS)
    EXPECT_THAT(columns_of(db, table), ElementsAreArray(columns)) << table;

  // No unique constraint on (collection_id, image_id) survives: the only unique
  // index of collection_items is the partial exact-identity one.
  EXPECT_EQ(strings_of(db, "SELECT name || ' unique=' || \"unique\" || ' partial=' || partial"
                           " FROM pragma_index_list('collection_items')"),
            (std::set<std::string>{"idx_collection_items_exact_identity unique=1 partial=1",
                                   "idx_collection_items_collection_id unique=0 partial=0",
                                   "idx_collection_items_image_id unique=0 partial=0",
                                   "idx_collection_items_order unique=0 partial=0"}));
  // The column order is part of what is checked, since an index can be searched only by its
  // leading columns.
  EXPECT_EQ(rows_of(db, "SELECT name FROM pragma_index_info('idx_collection_items_exact_identity') ORDER BY seqno"),
            (std::vector<std::string>{"collection_id", "library_id", "directory_id", "image_id"}));
  // The filter key = 1 drops the row id that SQLite appends to an index. The third column of this
  // index is an expression and has no name, hence the COALESCE. Priority is the descending one, so
  // within a status the highest priority comes first.
  EXPECT_EQ(rows_of(db, "SELECT COALESCE(name, 'expression') || ' desc=' || \"desc\""
                        " FROM pragma_index_xinfo('idx_task_queue_claim') WHERE key = 1 ORDER BY seqno"),
            (std::vector<std::string>{"status desc=0", "priority desc=1", "expression desc=0", "created_at desc=0"}));

  EXPECT_THROW(db.exec("SELECT * FROM settings"), SQLite::Exception);
}

TEST(SchemaNewLibrary, FirstOpeningRecordsAllVersionsAndSkipsTheColumnsAlreadyThere) {
  NewDatabase fresh(Kind::Library);

  // Skipped migrations are recorded just like applied ones; otherwise they would run again on the
  // next opening.
  EXPECT_EQ(recorded_versions(*fresh.db), version_range(1, library_version()));
  EXPECT_THAT(migration_messages(fresh.log), ElementsAreArray(expected_transcript(NEW_LIBRARY_RUN)));
  EXPECT_TRUE(migration_errors(fresh.log).empty());
  // Finding a column already there is normal for a new database, so even the skip lines have to be
  // at information level.
  for (const auto& line : fresh.log.lines()) {
    if (line.target == MIGRATION_TARGET) {
      EXPECT_EQ(line.level, spdlog::level::info) << line.message;
    }
  }
}

TEST(SchemaNewDirectory, HoldsExactlyTheListedTablesIndexesAndVersions) {
  NewDatabase fresh(Kind::Directory);
  auto& db = *fresh.db;

  EXPECT_EQ(table_names(db),
            (std::set<std::string>{"images", "image_files", "image_tags", "images_without_live_file", "schema_version",
                                   "sqlite_sequence"}));
  EXPECT_EQ(named_indexes(db), directory_indexes());
  EXPECT_EQ(directory_indexes().size(), 23u);
  for (const auto& [table, columns] : DIRECTORY_COLUMNS)
    EXPECT_THAT(columns_of(db, table), ElementsAreArray(columns)) << table;

  // The number of directory migrations is written out here, so adding one means changing this
  // line, the list above and the other places that expect 8.
  EXPECT_EQ(recorded_versions(db), version_range(1, 8));
  EXPECT_THAT(migration_messages(fresh.log), ElementsAreArray(expected_transcript(NEW_DIRECTORY_RUN)));
  EXPECT_THROW(db.exec("SELECT * FROM settings"), SQLite::Exception);
}

class MigrationRerun : public ::testing::TestWithParam<Kind> {};

// Opens the same file twice on separate connections. The second opening has to leave no trace in
// the log, in the rows, in the schema or in the recorded versions.
TEST_P(MigrationRerun, SecondOpeningWritesNoLineAndChangesNothing) {
  TempDir dir;
  const auto file = dir / "db.sqlite";
  std::vector<std::string> schema_before;
  int schema_cookie_before = 0;
  {
    auto db = open_db(file);
    init_schema(*db, GetParam());
    schema_before = schema_dump(*db);
    schema_cookie_before = static_cast<int>(integer_of(*db, "PRAGMA schema_version"));
  }

  LogCapture log;
  auto db = open_db(file);
  init_schema(*db, GetParam());

  EXPECT_TRUE(migration_messages(log).empty());
  // Counts rows changed since this connection was opened, so rewriting a row with the value it
  // already had would be noticed as well.
  EXPECT_EQ(db->getTotalChanges(), 0);
  // The counter catches an object that was dropped and created again with the same text, which the
  // comparison of dumps below cannot see.
  EXPECT_EQ(integer_of(*db, "PRAGMA schema_version"), schema_cookie_before);
  EXPECT_EQ(schema_dump(*db), schema_before);
  EXPECT_EQ(recorded_versions(*db), version_range(1, GetParam() == Kind::Library ? library_version() : 8));
}

INSTANTIATE_TEST_SUITE_P(Migration, MigrationRerun, ::testing::Values(Kind::Library, Kind::Directory),
                         [](const auto& info) { return kind_name(info.param); });

// ---------------------------------------------------------------------------
// Constraints of the final schema.

struct CheckCase {
  const char* name;
  Kind kind;
  // Runs once before both inserts, to supply parent rows where a foreign key needs them.
  const char* setup;
  const char* insert;  // ?1 is the checked value
  // Has to pass with the same statement that refuses the other value, which shows that the
  // statement is sound and the value alone makes the difference.
  const char* allowed;
  const char* refused;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; without it a
// struct like this is printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SchemaCheckConstraints : public ::testing::TestWithParam<CheckCase> {};

// Inserts an allowed value and then a refused one through the same SQL. The message has to name
// the CHECK constraint, so a failure for another reason, such as a duplicate name or a missing
// parent row, does not count as a refusal.
TEST_P(SchemaCheckConstraints, RefuseValuesOutsideTheirList) {
  const auto& c = GetParam();
  NewDatabase fresh(c.kind);
  auto& db = *fresh.db;
  db.exec(c.setup);

  auto insert = [&](const char* value) {
    // A fresh statement for each call, so the refused insert is not affected by the one before it.
    SQLite::Statement statement(db, c.insert);
    statement.bind(1, value);
    statement.exec();
  };
  EXPECT_NO_THROW(insert(c.allowed));
  try {
    insert(c.refused);
    ADD_FAILURE() << c.refused << " was accepted";
  } catch (const SQLite::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("CHECK constraint failed"));
  }
}

// Where a column is unique, the inserts build its value from ?1 as well ('t-' || ?1), so the two
// rows of a case cannot collide there. "extractmetadata" is the spelling old libraries used and a
// current queue refuses; "R" shows that ratings are compared with regard to case.
INSTANTIATE_TEST_SUITE_P(Schema, SchemaCheckConstraints,
    ::testing::Values(
        CheckCase{"TagCategory", Kind::Library, "",
                  "INSERT INTO tags (name, category) VALUES ('t-' || ?1, ?1)", "artist", "species"},
        CheckCase{"ImageRating", Kind::Library, "",
                  "INSERT INTO images (filename, file_hash, rating) VALUES ('a', 'h-' || ?1, ?1)", "pg13", "nc17"},
        CheckCase{"FileStatus", Kind::Library, "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'h')",
                  "INSERT INTO image_files (image_id, original_path, file_status) VALUES (1, '/m/' || ?1, ?1)",
                  "drive_offline", "deleted"},
        CheckCase{"TaskType", Kind::Library, "", "INSERT INTO task_queue (task_type) VALUES (?1)",
                  "complete_directory_imports", "extractmetadata"},
        CheckCase{"TaskStatus", Kind::Library, "", "INSERT INTO task_queue (task_type, status) VALUES ('tag', ?1)",
                  "cancelled", "done"},
        CheckCase{"AccessLevel", Kind::Library, "",
                  "INSERT INTO users (username, password_hash, access_level) VALUES ('u-' || ?1, 'x', ?1)",
                  "public", "everyone"},
        CheckCase{"MusicItemType", Kind::Library, "INSERT INTO music_collections (id, name) VALUES (1, 'mix')",
                  "INSERT INTO music_collection_items (collection_id, item_type, item_id) VALUES (1, ?1, 1)",
                  "track", "artist"},
        CheckCase{"CollectionMediaType", Kind::Library, "",
                  "INSERT INTO collections (name, media_type) VALUES ('c', ?1)", "video", "audio"},
        CheckCase{"DirectoryImageRating", Kind::Directory, "",
                  "INSERT INTO images (filename, file_hash, rating) VALUES ('a', 'h-' || ?1, ?1)", "xxx", "R"},
        CheckCase{"DirectoryFileStatus", Kind::Directory,
                  "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'h')",
                  "INSERT INTO image_files (image_id, original_path, file_status) VALUES (1, '/m/' || ?1, ?1)",
                  "unknown", "offline"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two of nearly everything, so that deleting the row with id 1 must take its dependants and leave
// those of id 2. Parents come before children because foreign keys are checked at each statement.
// The music collection items name an album and a track that do not exist; no foreign key covers
// them.
constexpr const char* LIBRARY_ROWS =
    "INSERT INTO watch_directories (id, path) VALUES (1, '/media/a');"
    "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1'), (2, 'b.png', 'h2');"
    "INSERT INTO image_files (image_id, original_path, watch_directory_id)"
    "  VALUES (1, '/media/a/a.png', 1), (2, '/media/a/b.png', 1);"
    "INSERT INTO tags (id, name) VALUES (1, 'sky'), (2, 'sea');"
    "INSERT INTO tag_aliases (alias, target_tag_id) VALUES ('heaven', 1), ('ocean', 2);"
    "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (1, 2), (2, 1);"
    "INSERT INTO collections (id, name, cover_image_id) VALUES (1, 'one', 1), (2, 'two', 2);"
    "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id)"
    "  VALUES (1, 1, 1, 'primary'), (2, 2, 1, 'primary');"
    "INSERT INTO music_collections (id, name) VALUES (1, 'mix'), (2, 'other');"
    "INSERT INTO music_collection_items (collection_id, item_type, item_id) VALUES (1, 'album', 1), (2, 'track', 1);";

// The same two images as in the library, but without a tags table. The tag ids 901 and 902
// therefore refer to nothing in this file, and inserting them must still work.
constexpr const char* DIRECTORY_ROWS =
    "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1'), (2, 'b.png', 'h2');"
    "INSERT INTO image_files (image_id, original_path) VALUES (1, '/media/a/a.png'), (2, '/media/a/b.png');"
    // Tag ids of a directory database point into library.db; nothing checks them here.
    "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 901), (1, 902), (2, 901);";

struct Probe {
  const char* sql;
  std::int64_t expected;
};

// One deletion and the counts expected after it. The probes come in pairs where possible: the
// dependants of the deleted row are gone, and the remaining total shows that no others went with
// them.
struct DeleteCase {
  const char* name;
  Kind kind;
  const char* deletion;
  std::vector<Probe> probes;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class SchemaDeleteActions : public ::testing::TestWithParam<DeleteCase> {};

// Deletes a parent row and leaves the rest to SQLite. The foreign keys enabled in open_db() do the
// cascading, so no further statement may be needed to tidy up.
TEST_P(SchemaDeleteActions, FollowTheForeignKeys) {
  const auto& c = GetParam();
  NewDatabase fresh(c.kind);
  auto& db = *fresh.db;
  db.exec(c.kind == Kind::Library ? LIBRARY_ROWS : DIRECTORY_ROWS);

  db.exec(c.deletion);

  for (const auto& probe : c.probes) EXPECT_EQ(integer_of(db, probe.sql), probe.expected) << probe.sql;
}

// The expected counts follow from the prepared rows. The image_tags pairs are (1,1), (1,2) and
// (2,1): deleting image 1 leaves (2,1), and deleting tag 1 leaves (1,2). References that are
// merely optional are set to NULL instead of removing the row, as with the cover of a collection
// and the watch directory of a file.
INSTANTIATE_TEST_SUITE_P(Schema, SchemaDeleteActions,
    ::testing::Values(
        DeleteCase{"Image",
                   Kind::Library,
                   "DELETE FROM images WHERE id = 1",
                   {{"SELECT COUNT(*) FROM image_files WHERE image_id = 1", 0},
                    {"SELECT COUNT(*) FROM image_files", 1},
                    {"SELECT COUNT(*) FROM image_tags WHERE image_id = 1", 0},
                    {"SELECT COUNT(*) FROM image_tags", 1},
                    {"SELECT COUNT(*) FROM collections WHERE id = 1 AND cover_image_id IS NULL", 1},
                    {"SELECT cover_image_id FROM collections WHERE id = 2", 2},
                    // Members name images of directory databases: no foreign key reaches them.
                    {"SELECT COUNT(*) FROM collection_items", 2}}},
        DeleteCase{"Tag",
                   Kind::Library,
                   "DELETE FROM tags WHERE id = 1",
                   {{"SELECT COUNT(*) FROM tag_aliases WHERE target_tag_id = 1", 0},
                    {"SELECT COUNT(*) FROM tag_aliases", 1},
                    {"SELECT COUNT(*) FROM image_tags WHERE tag_id = 1", 0},
                    {"SELECT COUNT(*) FROM image_tags", 1}}},
        DeleteCase{"WatchDirectory",
                   Kind::Library,
                   "DELETE FROM watch_directories WHERE id = 1",
                   {{"SELECT COUNT(*) FROM image_files WHERE watch_directory_id IS NULL", 2},
                    {"SELECT COUNT(*) FROM image_files", 2}}},
        DeleteCase{"Collection",
                   Kind::Library,
                   "DELETE FROM collections WHERE id = 1",
                   {{"SELECT COUNT(*) FROM collection_items WHERE collection_id = 1", 0},
                    {"SELECT COUNT(*) FROM collection_items", 1}}},
        DeleteCase{"MusicCollection",
                   Kind::Library,
                   "DELETE FROM music_collections WHERE id = 1",
                   {{"SELECT COUNT(*) FROM music_collection_items WHERE collection_id = 1", 0},
                    {"SELECT COUNT(*) FROM music_collection_items", 1}}},
        DeleteCase{"DirectoryImage",
                   Kind::Directory,
                   "DELETE FROM images WHERE id = 1",
                   {{"SELECT COUNT(*) FROM image_files WHERE image_id = 1", 0},
                    {"SELECT COUNT(*) FROM image_files", 1},
                    {"SELECT COUNT(*) FROM image_tags WHERE image_id = 1", 0},
                    {"SELECT COUNT(*) FROM image_tags", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tracks hold their album in place: the deletion is refused instead of removing the tracks or
// clearing their album_id, which may not be NULL.
TEST(SchemaForeignKeys, AlbumWithTracksCannotBeDeleted) {
  NewDatabase fresh(Kind::Library);
  auto& db = *fresh.db;
  db.exec("INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 'Title', 'Artist');"
          "INSERT INTO music_tracks (path, directory_id, album_id, title, artist)"
          "  VALUES ('/m/1.flac', 1, 1, 'Song', 'Artist');");
  try {
    db.exec("DELETE FROM music_albums WHERE id = 1");
    ADD_FAILURE() << "album deleted under its tracks";
  } catch (const SQLite::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("FOREIGN KEY constraint failed"));
  }
  // The failed statement must leave the album in the table.
  EXPECT_EQ(integer_of(db, "SELECT COUNT(*) FROM music_albums"), 1);
}

struct IdentityCase {
  const char* name;
  const char* insert;  // ?1 image id, ?2 directory id, ?3 library id
  // Without a value the parameter stays unbound, which SQLite treats as NULL. That stands for a
  // row whose directory or library is unknown.
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  bool second_refused;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class SchemaExactIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Inserts the same row twice. With directory and library both known the second insert must fail on
// uniqueness; with either one missing it must succeed, because such rows cannot be told apart
// reliably and old databases contain them.
TEST_P(SchemaExactIdentity, RefusesDuplicatesOnlyWhenFullyIdentified) {
  const auto& c = GetParam();
  NewDatabase fresh(Kind::Library);
  auto& db = *fresh.db;
  db.exec("INSERT INTO collections (id, name) VALUES (1, 'one')");

  auto insert = [&] {
    SQLite::Statement statement(db, c.insert);
    // There is no image 42 in this library. Both tables have to accept it, since an image id may
    // belong to a directory database. The cast selects the 64-bit overload of bind().
    statement.bind(1, static_cast<std::int64_t>(42));
    if (c.directory_id) statement.bind(2, *c.directory_id);
    if (c.library_id) statement.bind(3, *c.library_id);
    statement.exec();
  };
  insert();
  if (c.second_refused) {
    try {
      insert();
      ADD_FAILURE() << "duplicate accepted";
    } catch (const SQLite::Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("UNIQUE constraint failed"));
    }
  } else {
    EXPECT_NO_THROW(insert());
  }
}

// The collection id is fixed to the one the test creates, because that column does have a foreign
// key.
constexpr const char* COLLECTION_MEMBER =
    "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id) VALUES (1, ?1, ?2, ?3)";
constexpr const char* WATCH_ENTRY = "INSERT INTO watch_history (image_id, directory_id, library_id) VALUES (?1, ?2, ?3)";

// The cases differ in which part of the identity is missing. In both tables only the complete one
// refuses the second row.
INSTANTIATE_TEST_SUITE_P(Schema, SchemaExactIdentity,
    ::testing::Values(IdentityCase{"CollectionFull", COLLECTION_MEMBER, 3, "primary", true},
                      IdentityCase{"CollectionNoLibrary", COLLECTION_MEMBER, 3, std::nullopt, false},
                      IdentityCase{"CollectionNoDirectory", COLLECTION_MEMBER, std::nullopt, "primary", false},
                      IdentityCase{"CollectionLegacy", COLLECTION_MEMBER, std::nullopt, std::nullopt, false},
                      IdentityCase{"WatchFull", WATCH_ENTRY, 3, "primary", true},
                      IdentityCase{"WatchNoLibrary", WATCH_ENTRY, 3, std::nullopt, false},
                      IdentityCase{"WatchLegacy", WATCH_ENTRY, std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Databases written by earlier versions of the program.

// A library.db as an earlier version left it after recording versions
// 1..`recorded_up_to` (1 to 4): old watch_history, old collection_items with a
// foreign key on image_id, an old task queue that knows "extractmetadata", a
// users table without credential versions, no music or mount tables yet.
void build_legacy_library(SQLite::Database& db, int recorded_up_to) {
  // Beyond version 4 the tables would need columns that this function does not create, starting
  // with file_extension from version 5, so the recorded number and the real shape would no longer
  // agree.
  if (recorded_up_to < 1 || recorded_up_to > 4) throw std::invalid_argument("unsupported legacy version");
  // Version 2 adds the two visibility columns and version 3 the history's directory. A library
  // that claims such a version must already have its columns, or the migration would be passed
  // over and the columns would be missing for good.
  const bool has_visibility = recorded_up_to >= 2;
  const bool has_history_directory = recorded_up_to >= 3;

  // Each difference from the current schema gives a later migration something to do. image_files
  // lacks the extension and curation columns, collections lacks media_type, and users lacks
  // credential_version. The queue allows NULL attempts and knows the old task type, and
  // collection_items has both a foreign key on image_id and a unique pair. The index on
  // collection_items.image_id is what version 1 created, so it is there from the start.
  db.exec(
      "CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
      " category TEXT NOT NULL DEFAULT 'general' CHECK(category IN ('general','character','copyright','artist','meta')),"
      " post_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE TABLE tag_aliases (alias TEXT PRIMARY KEY,"
      " target_tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE);"
      "CREATE TABLE images (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, original_filename TEXT,"
      " file_hash TEXT NOT NULL UNIQUE, perceptual_hash TEXT, width INTEGER, height INTEGER, file_size INTEGER,"
      " duration REAL, rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),"
      " prompt TEXT, negative_prompt TEXT, model_name TEXT, sampler TEXT, seed TEXT, steps INTEGER,"
      " cfg_scale REAL, source_url TEXT, num_faces INTEGER, min_detected_age INTEGER, max_detected_age INTEGER,"
      " detected_ages TEXT, age_detection_data TEXT, is_favorite INTEGER NOT NULL DEFAULT 0, import_source TEXT,"
      " view_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')),"
      " updated_at TEXT, file_created_at TEXT, file_modified_at TEXT);"
      "CREATE TABLE image_files (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, original_path TEXT NOT NULL UNIQUE,"
      " file_exists INTEGER NOT NULL DEFAULT 1, file_status TEXT NOT NULL DEFAULT 'available'"
      " CHECK(file_status IN ('available','missing','drive_offline','unknown')), last_verified_at TEXT,"
      " watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE TABLE image_tags (image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,"
      " tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE, confidence REAL,"
      " is_manual INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (image_id, tag_id));"
      "CREATE TABLE task_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, task_type TEXT NOT NULL"
      " CHECK(task_type IN ('tag','scan_directory','verify_files','upload','age_detect','extractmetadata')),"
      " payload TEXT, status TEXT NOT NULL DEFAULT 'pending'"
      " CHECK(status IN ('pending','processing','completed','failed','cancelled')),"
      " priority INTEGER NOT NULL DEFAULT 0, attempts INTEGER DEFAULT 0, error_message TEXT,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')), started_at TEXT, completed_at TEXT);"
      "CREATE INDEX idx_task_queue_status ON task_queue(status);"
      "CREATE TABLE collections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT,"
      " cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL, item_count INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT);"
      "CREATE TABLE collection_items (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,"
      " image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,"
      " sort_order INTEGER NOT NULL DEFAULT 0, added_at TEXT NOT NULL DEFAULT (datetime('now')),"
      " UNIQUE(collection_id, image_id));"
      "CREATE INDEX idx_collection_items_image_id ON collection_items(image_id);"
      "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,"
      " password_hash TEXT NOT NULL, is_active INTEGER NOT NULL DEFAULT 1,"
      " access_level TEXT NOT NULL DEFAULT 'local_network'"
      " CHECK(access_level IN ('localhost','local_network','public')), can_write INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')), last_login TEXT);"
      "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);");
  // image_files above already refers to this table. SQLite looks a parent table up when rows are
  // written and not when the child table is created, so this order works as long as both exist
  // before the inserts. The optional columns go at the end, where ALTER TABLE would have put them.
  db.exec(std::string("CREATE TABLE watch_directories (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " path TEXT NOT NULL UNIQUE, name TEXT, enabled INTEGER NOT NULL DEFAULT 1,"
                      " recursive INTEGER NOT NULL DEFAULT 1, auto_tag INTEGER NOT NULL DEFAULT 1,"
                      " auto_age_detect INTEGER NOT NULL DEFAULT 0, last_scanned_at TEXT,"
                      " created_at TEXT NOT NULL DEFAULT (datetime('now')), comfyui_prompt_node_ids TEXT,"
                      " comfyui_negative_node_ids TEXT, metadata_format TEXT NOT NULL DEFAULT 'auto',"
                      " parent_path TEXT, public_access INTEGER NOT NULL DEFAULT 0,"
                      " show_images INTEGER NOT NULL DEFAULT 1, show_videos INTEGER NOT NULL DEFAULT 1") +
          (has_visibility ? ", family_safe INTEGER NOT NULL DEFAULT 1, lan_visible INTEGER NOT NULL DEFAULT 1" : "") +
          ");");
  // Has neither directory_id before version 3 nor library_id in any variant, and its image_id is
  // not a foreign key.
  db.exec(std::string("CREATE TABLE watch_history (id INTEGER PRIMARY KEY AUTOINCREMENT, image_id INTEGER NOT NULL,"
                      " playback_position REAL NOT NULL DEFAULT 0.0, duration REAL NOT NULL DEFAULT 0.0,"
                      " completed INTEGER NOT NULL DEFAULT 0, last_watched TEXT NOT NULL DEFAULT (datetime('now')),"
                      " created_at TEXT NOT NULL DEFAULT (datetime('now'))") +
          (has_history_directory ? ", directory_id INTEGER" : "") +
          ");"
          "CREATE INDEX idx_watch_history_image_id ON watch_history(image_id);");
  // Records each version separately, as the program does. The highest one decides where the
  // upgrade begins.
  for (int v = 1; v <= recorded_up_to; ++v)
    db.exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(v) + ")");

  // The ids have gaps on purpose (items 3 and 5, tasks 7 and 9), so a table rebuild that numbered
  // its rows afresh would show up. Task 7 carries the old task type and has every column that
  // existed then filled in; task 9 has NULL attempts, which the later schema forbids.
  db.exec("INSERT INTO users (id, username, password_hash) VALUES (3, 'ann', 'hash');"
          "INSERT INTO watch_directories (id, path, name) VALUES (1, '/media/pictures', 'Pictures');"
          "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1'), (2, 'b.mkv', 'h2');"
          "INSERT INTO image_files (id, image_id, original_path, watch_directory_id)"
          "  VALUES (1, 1, '/media/pictures/a.png', 1), (2, 2, '/media/pictures/b.mkv', 1);"
          "INSERT INTO collections (id, name, cover_image_id) VALUES (1, 'Favourites', 1);"
          "INSERT INTO collection_items (id, collection_id, image_id, sort_order, added_at)"
          "  VALUES (3, 1, 2, 0, '2023-04-01 10:00:00'), (5, 1, 1, 1, '2023-04-02 11:30:00');"
          "INSERT INTO task_queue (id, task_type, payload, status, priority, attempts, error_message, created_at,"
          "  started_at, completed_at) VALUES"
          "  (7, 'extractmetadata', '{\"image_id\":1}', 'failed', 5, 3, 'boom', '2023-05-01 08:00:00',"
          "   '2023-05-01 08:00:01', '2023-05-01 08:00:02'),"
          "  (9, 'tag', '{\"image_id\":2}', 'pending', 0, NULL, NULL, '2023-05-02 09:00:00', NULL, NULL);");
  // Does what version 4 would have done to the data, because that migration is recorded as
  // finished and will not run again.
  if (recorded_up_to >= 4) db.exec("UPDATE task_queue SET attempts = 0 WHERE attempts IS NULL");
  // Both variants hold the same two entries for image 2. With the column present they belong to
  // directories 1 and 2, and those values have to survive the rebuild of the table.
  if (has_history_directory)
    db.exec("INSERT INTO watch_history (id, image_id, playback_position, duration, completed, last_watched,"
            "  created_at, directory_id) VALUES"
            "  (4, 2, 61.5, 120.0, 0, '2023-06-01 20:00:00', '2023-06-01 19:00:00', 1),"
            "  (8, 2, 120.0, 120.0, 1, '2023-06-02 21:00:00', '2023-06-02 20:00:00', 2);");
  else
    db.exec("INSERT INTO watch_history (id, image_id, playback_position, duration, completed, last_watched,"
            "  created_at) VALUES"
            "  (4, 2, 61.5, 120.0, 0, '2023-06-01 20:00:00', '2023-06-01 19:00:00'),"
            "  (8, 2, 120.0, 120.0, 1, '2023-06-02 21:00:00', '2023-06-02 20:00:00');");
}

// A directory database from before its migration list existed.
void build_legacy_directory(SQLite::Database& db) {
  // There is no schema_version table, so every directory migration is still to come. image_tags is
  // missing as well and has to come from the schema text. One image is enough for file rows to
  // refer to.
  db.exec(
      "CREATE TABLE images (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, original_filename TEXT,"
      " file_hash TEXT NOT NULL UNIQUE, perceptual_hash TEXT, width INTEGER, height INTEGER, file_size INTEGER,"
      " duration REAL, rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),"
      " prompt TEXT, negative_prompt TEXT, model_name TEXT, sampler TEXT, seed TEXT, steps INTEGER,"
      " cfg_scale REAL, source_url TEXT, num_faces INTEGER, min_detected_age INTEGER, max_detected_age INTEGER,"
      " detected_ages TEXT, age_detection_data TEXT, is_favorite INTEGER NOT NULL DEFAULT 0, import_source TEXT,"
      " view_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')),"
      " updated_at TEXT, file_created_at TEXT, file_modified_at TEXT);"
      "CREATE TABLE image_files (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, original_path TEXT NOT NULL UNIQUE,"
      " file_exists INTEGER NOT NULL DEFAULT 1, file_status TEXT NOT NULL DEFAULT 'available'"
      " CHECK(file_status IN ('available','missing','drive_offline','unknown')), last_verified_at TEXT,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1');");
}

// Maps each table to its columns without their order. Columns added by ALTER TABLE stand at the
// end, while a new database has them in their place in the schema, so an ordered comparison would
// fail although the shapes agree.
std::map<std::string, std::set<std::string>> column_sets(SQLite::Database& db) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& table : table_names(db)) {
    if (table == "sqlite_sequence") continue;
    auto columns = columns_of(db, table);
    out[table] = std::set<std::string>(columns.begin(), columns.end());
  }
  return out;
}

class MigrationLegacyLibrary : public ::testing::TestWithParam<int> {};

// Upgrades a legacy library in one opening and compares it with a new one in tables, indexes and
// columns, then reads back each kind of row that a rebuild could have lost, renumbered or changed.
// Finally it inserts rows that only the new constraints accept.
TEST_P(MigrationLegacyLibrary, UpgradesToTheCurrentShapeKeepingRows) {
  const int recorded_up_to = GetParam();
  TempDir dir;
  auto db = open_db(dir / "library.db");
  build_legacy_library(*db, recorded_up_to);
  // Created before the capture below starts, so the log lines of its own migrations do not end up
  // in the transcript being checked.
  NewDatabase reference(Kind::Library);

  LogCapture log;
  init_schema(*db, Kind::Library);

  EXPECT_EQ(recorded_versions(*db), version_range(1, library_version()));
  std::vector<std::string> transcript;
  // Every remaining version must be applied and none skipped, since the legacy tables lack all the
  // columns that are added later. A library at version 4 starts with v5.
  for (std::size_t v = recorded_up_to + 1; v <= NEW_LIBRARY_RUN.size(); ++v) {
    transcript.push_back("[Migration] Applying v" + std::to_string(v) + ": " + NEW_LIBRARY_RUN[v - 1].description);
    transcript.push_back("[Migration] v" + std::to_string(v) + " applied successfully");
  }
  EXPECT_THAT(migration_messages(log), ElementsAreArray(transcript));

  // Same objects and columns as a new database (added columns sit at the end
  // of their tables), plus the extension index that only an upgrade makes.
  EXPECT_EQ(table_names(*db), LIBRARY_TABLES);
  auto indexes = library_indexes();
  // The extension migration makes this index. On a new database that migration is skipped because
  // its column exists, so the index is found only after an upgrade.
  indexes.insert("idx_image_files_file_extension");
  EXPECT_EQ(named_indexes(*db), indexes);
  EXPECT_EQ(column_sets(*db), column_sets(*reference.db));
  // The old UNIQUE pair had an automatic index, which named_indexes() hides. This query lists it,
  // so the comparison fails if the rebuild kept the constraint.
  EXPECT_EQ(strings_of(*db, "SELECT name || ' unique=' || \"unique\" FROM pragma_index_list('collection_items')"),
            strings_of(*reference.db,
                       "SELECT name || ' unique=' || \"unique\" FROM pragma_index_list('collection_items')"));
  // The old table had two foreign keys, on the collection and on the image; the one on image_id
  // has to be gone.
  EXPECT_EQ(integer_of(*db, "SELECT COUNT(*) FROM pragma_foreign_key_list('collection_items')"), 1);

  // A library at version 1 had no directory in its history, so the upgraded rows hold NULL instead
  // of a guess. From version 3 on the recorded directories 1 and 2 must be kept.
  const std::string history_directory = recorded_up_to >= 3 ? "1" : "NULL";
  const std::string second_directory = recorded_up_to >= 3 ? "2" : "NULL";
  // Ids, positions and times have to come through the rebuild unchanged. library_id is new to both
  // legacy variants and stays NULL.
  EXPECT_THAT(rows_of(*db, "SELECT id || '|' || image_id || '|' || playback_position || '|' || duration || '|' ||"
                           " completed || '|' || last_watched || '|' || created_at || '|' ||"
                           " COALESCE(directory_id, 'NULL') || '|' || COALESCE(library_id, 'NULL')"
                           " FROM watch_history ORDER BY id"),
              ElementsAreArray({"4|2|61.5|120.0|0|2023-06-01 20:00:00|2023-06-01 19:00:00|" + history_directory +
                                    "|NULL",
                                "8|2|120.0|120.0|1|2023-06-02 21:00:00|2023-06-02 20:00:00|" + second_directory +
                                    "|NULL"}));
  // Existing members keep their ids, their order and the time they were added, and gain an
  // identity that is still unknown. Such rows lie outside the exact-identity index, so the upgrade
  // cannot fail over them.
  EXPECT_THAT(rows_of(*db, "SELECT id || '|' || collection_id || '|' || image_id || '|' || sort_order || '|' ||"
                           " added_at || '|' || COALESCE(directory_id, 'NULL') || '|' || COALESCE(library_id, 'NULL')"
                           " FROM collection_items ORDER BY id"),
              ElementsAreArray({"3|1|2|0|2023-04-01 10:00:00|NULL|NULL", "5|1|1|1|2023-04-02 11:30:00|NULL|NULL"}));
  // Two values change on the way. The type extractmetadata becomes extract_metadata, and the NULL
  // attempts of task 9 become 0, by version 4 in the older library and already by the builder in
  // the other. All other values stay as they were, and next_attempt_at starts as NULL.
  EXPECT_THAT(rows_of(*db, "SELECT id || '|' || task_type || '|' || payload || '|' || status || '|' || priority ||"
                           " '|' || attempts || '|' || COALESCE(error_message, 'NULL') || '|' ||"
                           " COALESCE(next_attempt_at, 'NULL') || '|' || created_at || '|' ||"
                           " COALESCE(started_at, 'NULL') || '|' || COALESCE(completed_at, 'NULL')"
                           " FROM task_queue ORDER BY id"),
              ElementsAreArray({"7|extract_metadata|{\"image_id\":1}|failed|5|3|boom|NULL|2023-05-01 08:00:00|"
                                "2023-05-01 08:00:01|2023-05-01 08:00:02",
                                "9|tag|{\"image_id\":2}|pending|0|0|NULL|NULL|2023-05-02 09:00:00|NULL|NULL"}));
  // The new visibility flags take their default of 1. The cached counts start at 0 although two
  // files belong to this directory, so the migration itself does not count anything.
  EXPECT_THAT(rows_of(*db, "SELECT name || '|' || family_safe || lan_visible || show_music || '|' || image_count ||"
                           " tagged_count || favorited_count FROM watch_directories"),
              ElementsAreArray({"Pictures|111|000"}));
  // An existing collection gets no media type, because nothing in the old data says which one it
  // had; its cover must survive.
  EXPECT_EQ(integer_of(*db, "SELECT COUNT(*) FROM collections WHERE media_type IS NULL AND cover_image_id = 1"), 1);
  EXPECT_THAT(rows_of(*db, "SELECT id || '|' || username || '|' || credential_version FROM users"),
              ElementsAreArray({"3|ann|0"}));

  // The rebuilt tables take what the old ones refused.
  EXPECT_NO_THROW(db->exec("INSERT INTO task_queue (task_type) VALUES ('complete_directory_imports')"));
  // The old unique pair would have refused the second row with image 2, and the old foreign key
  // would have refused image 999, which no row of images has. Directories 7 and 8 make the first
  // two rows distinct.
  EXPECT_NO_THROW(db->exec("INSERT INTO collection_items (collection_id, image_id, directory_id, library_id)"
                           " VALUES (1, 2, 7, 'primary'), (1, 2, 8, 'primary'), (1, 999, 7, 'primary')"));
}

// The two ends of what the builder can produce: the oldest shape, and the last one before the
// extension migration.
INSTANTIATE_TEST_SUITE_P(Migration, MigrationLegacyLibrary, ::testing::Values(1, 4),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

// The plan SQLite makes for the statement that reads a collection's members.
std::vector<std::string> member_list_plan(SQLite::Database& db) {
  std::vector<std::string> out;
  // EXPLAIN QUERY PLAN describes the access path without reading the members. Prefixing the
  // program's own statement means the test follows any change to it.
  SQLite::Statement query(db, std::string("EXPLAIN QUERY PLAN ") + services::collections::COLLECTION_MEMBERS_SQL);
  query.bind(1, 1);
  while (query.executeStep()) out.push_back(query.getColumn(3).getString());
  return out;
}

// Compares the query plan before and after the migration, then the rows themselves. Before it,
// SQLite has to sort the members in a temporary b-tree; afterwards it can walk the index in order.
TEST(MigrationCollectionOrder, AnEarlierLibraryGainsTheIndexTheMemberListWalks) {
  TempDir dir;
  auto db = open_db(dir / "library.db");
  db->exec(GLOBAL_SCHEMA);
  const auto earlier = main_migrations_before("Index collection members in their order");
  // Stops just before the migration under test, so the recorded versions and the schema are those
  // of a library that has not seen it yet.
  run_migrations(*db, earlier);
  // Positions are deliberately out of row order, two members share position 1, and row 3 belongs
  // to another collection, which must not appear in the result.
  db->exec("INSERT INTO collections (id, name) VALUES (1, 'Trip'), (2, 'Walk');"
           "INSERT INTO collection_items (id, collection_id, image_id, directory_id, library_id, sort_order) VALUES"
           " (1, 1, 5, 1, 'u', 3), (2, 1, 6, 1, 'u', 1), (3, 2, 5, 1, 'u', 1), (4, 1, 7, 2, 'u', 1),"
           " (5, 1, 8, NULL, NULL, 2);");
  // Proves that the text searched for does appear without the index. Otherwise the check after the
  // upgrade could pass just because the wording had changed.
  EXPECT_THAT(member_list_plan(*db), ::testing::Contains(HasSubstr("TEMP B-TREE")));

  LogCapture log;
  init_schema(*db, Kind::Library);

  // The earlier migrations take the numbers 1 to size, so the next one is size + 1. Deriving it
  // keeps the test valid if a migration is ever inserted before it.
  const auto version = std::to_string(earlier.size() + 1);
  // Later migrations may follow; this one comes first and applies.
  const auto messages = migration_messages(log);
  // Guards the iterator arithmetic below, which needs at least two lines.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(messages.begin(), messages.begin() + 2),
              ElementsAreArray({"[Migration] Applying v" + version + ": Index collection members in their order",
                                "[Migration] v" + version + " applied successfully"}));
  EXPECT_EQ(rows_of(*db, "SELECT name FROM pragma_index_info('idx_collection_items_order') ORDER BY seqno"),
            (std::vector<std::string>{"collection_id", "sort_order"}));
  // The order comes from the index: no sort of the collection's rows first.
  const auto plan = member_list_plan(*db);
  EXPECT_THAT(plan, ::testing::Not(::testing::Contains(HasSubstr("TEMP B-TREE"))));
  EXPECT_THAT(plan, ::testing::Contains(HasSubstr("idx_collection_items_order")));
  // The same order as before: by position, equal positions by row id.
  SQLite::Statement members(*db, services::collections::COLLECTION_MEMBERS_SQL);
  members.bind(1, 1);
  std::vector<std::int64_t> order;
  while (members.executeStep()) order.push_back(members.getColumn(0).getInt64());
  // Images 6 and 7 share position 1 and follow their row ids 2 and 4; then come image 8 at
  // position 2 and image 5 at position 3.
  EXPECT_EQ(order, (std::vector<std::int64_t>{6, 7, 8, 5}));
}

TEST(MigrationUnknownTaskType, StopsTheUpgradeBeforeTheQueueRebuild) {
  TempDir dir;
  auto db = open_db(dir / "library.db");
  // Starts at version 4, so versions 5 to 13 are still applied before the queue is rebuilt in
  // version 14.
  build_legacy_library(*db, 4);
  // A task type that an even older version wrote and no version knows now.
  db->exec("PRAGMA ignore_check_constraints = ON;"
           "INSERT INTO task_queue (id, task_type, payload) VALUES (11, 'thumbnail', '{}');"
           "PRAGMA ignore_check_constraints = OFF;");

  // Opens twice because a failure must not be forgotten: version 14 was not recorded, so the
  // second attempt has to stop at the same place with the same error rather than carry on with
  // version 15.
  for (int opening = 1; opening <= 2; ++opening) {
    LogCapture log;
    try {
      init_schema(*db, Kind::Library);
      ADD_FAILURE() << "opening " << opening << " succeeded";
    } catch (const SQLite::Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("CHECK constraint failed"));
    }
    // Versions before the failing one stay committed; it and the rest never count.
    EXPECT_EQ(integer_of(*db, "SELECT MAX(version) FROM schema_version"), 13);
    auto errors = migration_errors(log);
    // One failure gives one error line. The assertion also protects the access to the first
    // element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].message, HasSubstr("[Migration] v14 failed: CHECK constraint failed"));
    EXPECT_TRUE(log.contains("[Migration] Applying v14: "));
    EXPECT_FALSE(log.contains("Applying v15"));
  }
  EXPECT_FALSE(db->tableExists("task_queue_new"));
  // The old queue is still complete and has its old spelling, so the half-done copy was undone as
  // a whole, including the rename of extractmetadata.
  EXPECT_EQ(rows_of(*db, "SELECT task_type FROM task_queue ORDER BY id"),
            (std::vector<std::string>{"extractmetadata", "tag", "thumbnail"}));
  // Autocommit is on again when no transaction is open. A transaction left behind by the failed
  // migration would swallow all later writes on this connection.
  EXPECT_TRUE(sqlite3_get_autocommit(db->getHandle()));
}

struct PartialColumnsCase {
  const char* name;
  // Adds some or all of the columns that the migration is about to add and gives them values other
  // than the defaults where the probe needs to tell old content from new.
  const char* prepare;  // run on a legacy library at version 1
  int version;
  bool applied;  // false: skipped as already applied
  const char* probe;
  const char* expected;
};

void PrintTo(const PartialColumnsCase& c, std::ostream* os) { *os << c.name; }

class MigrationPartialColumns : public ::testing::TestWithParam<PartialColumnsCase> {};

// Covers columns that are present although their version is not recorded. If some are missing, the
// migration counts as applied and adds just those; if all are there, it is skipped. In either case
// the version is recorded and existing values stay.
TEST_P(MigrationPartialColumns, AddsOnlyWhatIsMissing) {
  const auto& c = GetParam();
  TempDir dir;
  auto db = open_db(dir / "library.db");
  build_legacy_library(*db, 1);
  db->exec(c.prepare);

  LogCapture log;
  init_schema(*db, Kind::Library);

  EXPECT_EQ(recorded_versions(*db), version_range(1, library_version()));
  // The space at the end keeps "v2 " from matching v20, and the text right after the tag prefix
  // keeps out the "Applying v2:" lines.
  const std::string tag = "[Migration] v" + std::to_string(c.version) + " ";
  std::vector<std::string> outcome;
  // rfind() with position 0 can match only at the start of the text, which makes it a starts-with
  // test.
  for (const auto& message : migration_messages(log))
    if (message.rfind(tag, 0) == 0) outcome.push_back(message);
  ASSERT_EQ(outcome.size(), 1u);
  if (c.applied)
    EXPECT_EQ(outcome[0], tag + "applied successfully");
  else
    EXPECT_THAT(outcome[0], HasSubstr("skipped (already applied): duplicate column name: "));
  EXPECT_EQ(rows_of(*db, c.probe), std::vector<std::string>{c.expected});
}

// In the half-done case family_safe was set to 0 and must stay so, while the added lan_visible
// takes its default, giving "0,1". In the same way the stored count 12 is kept beside two new
// zeros. In the complete case nothing may touch the lan_visible of 0, giving "1,0".
INSTANTIATE_TEST_SUITE_P(Migration, MigrationPartialColumns,
    ::testing::Values(
        PartialColumnsCase{"VisibilityHalfDone",
                           "ALTER TABLE watch_directories ADD COLUMN family_safe INTEGER NOT NULL DEFAULT 1;"
                           "UPDATE watch_directories SET family_safe = 0;",
                           2, true, "SELECT family_safe || ',' || lan_visible FROM watch_directories", "0,1"},
        PartialColumnsCase{"CountsOneOfThree",
                           "ALTER TABLE watch_directories ADD COLUMN image_count INTEGER NOT NULL DEFAULT 0;"
                           "UPDATE watch_directories SET image_count = 12;",
                           6, true,
                           "SELECT image_count || ',' || tagged_count || ',' || favorited_count FROM watch_directories",
                           "12,0,0"},
        PartialColumnsCase{"VisibilityComplete",
                           "ALTER TABLE watch_directories ADD COLUMN family_safe INTEGER NOT NULL DEFAULT 1;"
                           "ALTER TABLE watch_directories ADD COLUMN lan_visible INTEGER NOT NULL DEFAULT 1;"
                           "UPDATE watch_directories SET lan_visible = 0;",
                           2, false, "SELECT family_safe || ',' || lan_visible FROM watch_directories", "1,0"},
        // The extension column already there counts as the whole migration:
        // no index, no back-fill.
        PartialColumnsCase{"ExtensionColumnPresent", "ALTER TABLE image_files ADD COLUMN file_extension TEXT;", 5,
                           false,
                           "SELECT (SELECT COUNT(*) FROM image_files WHERE file_extension IS NOT NULL) || ',' ||"
                           " (SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_image_files_file_extension')",
                           "0,0"}),
    [](const auto& info) { return std::string(info.param.name); });

class MigrationExtensionBackfill : public ::testing::TestWithParam<Kind> {};

// The back-fill belongs to the extension migration, so the file rows have to be in place before
// the database is opened by init_schema(). Both kinds of database have such a migration, at
// version 5 for the library and version 2 for a directory.
TEST_P(MigrationExtensionBackfill, FillsKnownExtensionsInLowerCase) {
  // Upper-case endings are recognised and stored in lower case: "/m/B.JPG" gives jpg. The end of
  // the path alone counts, so "/m/o.png.bak" gives nothing although it contains .png, and
  // "/m/p.mkv2" shows that a longer ending is not cut down to a known one. Anything outside the
  // known list stays NULL rather than being stored as it is.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/m/a.png", "png"},   {"/m/B.JPG", "jpg"},      {"/m/c.jpeg", "jpeg"},  {"/m/d.GIF", "gif"},
      {"/m/e.webp", "webp"}, {"/m/f.bmp", "bmp"},      {"/m/g.tiff", "tiff"},  {"/m/h.TIF", "tif"},
      {"/m/i.webm", "webm"}, {"/m/j.mp4", "mp4"},      {"/m/k.MOV", "mov"},    {"/m/l.avi", "avi"},
      {"/m/m.MKV", "mkv"},   {"/m/n.txt", std::nullopt}, {"/m/noext", std::nullopt},
      {"/m/o.png.bak", std::nullopt}, {"/m/p.mkv2", std::nullopt}};

  TempDir dir;
  auto db = open_db(dir / "legacy.db");
  if (GetParam() == Kind::Library) {
    build_legacy_library(*db, 4);
    // Removes the two files that the builder inserted, which leaves the rows of this table as the
    // only ones to fill.
    db->exec("DELETE FROM image_files");
  } else {
    build_legacy_directory(*db);
  }
  for (const auto& [path, extension] : cases) {
    // Image 1 exists in both legacy databases, so the same statement satisfies the foreign key in
    // either of them.
    SQLite::Statement insert(*db, "INSERT INTO image_files (image_id, original_path) VALUES (1, ?1)");
    insert.bind(1, path);
    insert.exec();
  }

  init_schema(*db, GetParam());

  for (const auto& [path, extension] : cases) {
    SQLite::Statement query(*db, "SELECT file_extension FROM image_files WHERE original_path = ?1");
    query.bind(1, path);
    ASSERT_TRUE(query.executeStep());
    if (extension)
      EXPECT_EQ(query.getColumn(0).getString(), *extension) << path;
    else
      EXPECT_TRUE(query.getColumn(0).isNull()) << path;
  }
  // Filling the column and creating the index are one migration. Both kinds of database must have
  // the index after an upgrade, although neither has it when new.
  EXPECT_EQ(integer_of(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_image_files_file_extension'"), 1);
  EXPECT_EQ(recorded_versions(*db), version_range(1, GetParam() == Kind::Library ? library_version() : 8));
}

INSTANTIATE_TEST_SUITE_P(Migration, MigrationExtensionBackfill, ::testing::Values(Kind::Library, Kind::Directory),
                         [](const auto& info) { return kind_name(info.param); });

// Starts from a directory database without any recorded version. All eight migrations must be
// applied, whereas on a new database the three that add columns are skipped.
TEST(MigrationLegacyDirectory, AppliesEveryDirectoryMigration) {
  TempDir dir;
  auto db = open_db(dir / "3.db");
  build_legacy_directory(*db);

  LogCapture log;
  init_schema(*db, Kind::Directory);

  std::vector<std::string> transcript;
  for (std::size_t v = 1; v <= NEW_DIRECTORY_RUN.size(); ++v) {
    transcript.push_back("[Migration] Applying v" + std::to_string(v) + ": " + NEW_DIRECTORY_RUN[v - 1].description);
    transcript.push_back("[Migration] v" + std::to_string(v) + " applied successfully");
  }
  // Checked before the reference database is created below, because creating it writes migration
  // lines too.
  EXPECT_THAT(migration_messages(log), ElementsAreArray(transcript));
  auto indexes = directory_indexes();
  // As in an upgraded library, the extension migration leaves an index that a new database does
  // not have.
  indexes.insert("idx_image_files_file_extension");
  EXPECT_EQ(named_indexes(*db), indexes);
  NewDatabase reference(Kind::Directory);
  // Also covers the tables that the old file lacked altogether, such as image_tags, and
  // images_without_live_file, whose columns are not listed anywhere above.
  EXPECT_EQ(column_sets(*db), column_sets(*reference.db));
}

// ---------------------------------------------------------------------------
// What the recorded versions decide.

TEST(MigrationRecordedVersions, OnlyVersionsAboveTheHighestRun) {
  TempDir dir;
  auto db = open_db(dir / "library.db");
  db->exec(GLOBAL_SCHEMA);
  // Leaves a gap at 3. The runner looks at the highest recorded number and not for missing ones,
  // so version 3 must neither run nor be recorded.
  db->exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
           "INSERT INTO schema_version (version) VALUES (1), (2), (4);");

  LogCapture log;
  run_migrations(*db, MAIN_MIGRATIONS);

  // The tables are those of a new library, so the transcript from version 5 on is the one for a
  // new library, including its skipped columns.
  EXPECT_THAT(migration_messages(log), ElementsAreArray(expected_transcript(NEW_LIBRARY_RUN, 5)));
  auto expected = version_range(5, library_version());
  // The recorded numbers stay as they were, gap included, and the new ones follow.
  expected.insert(expected.begin(), {1, 2, 4});
  EXPECT_EQ(recorded_versions(*db), expected);
}

// A queue that an earlier version filled with the same directory work more
// than once (each restart queued another completion beside the one that was
// cut off) keeps one open task per directory and kind of work.
TEST(MigrationOpenTaskKey, FoldsOpenDuplicatesKeepingTheRunningOneAndKeysTheRest) {
  TempDir dir;
  auto db = open_db(dir / "library.db");
  db->exec(GLOBAL_SCHEMA);
  // Builds the queue as it was before open_key became unique, since duplicates like the ones below
  // could not be inserted in the right form afterwards.
  run_migrations(*db, main_migrations_before("Allow one open task per directory and kind of work"));
  // Rows 1 to 4 are one piece of work in three states. Rows 5 and 6 differ just in whether the
  // primary library is named. Row 8 has its directory as a string, row 9 is not JSON and row 10
  // has no payload at all. Rows 11 and 12 are of a type that may be queued many times for a
  // directory.
  db->exec(
      "INSERT INTO task_queue (id, task_type, payload, status) VALUES"
      " (1, 'complete_directory_imports', '{\"directory_id\":1,\"library_id\":\"u\"}', 'pending'),"
      " (2, 'complete_directory_imports', '{\"directory_id\":1,\"library_id\":\"u\"}', 'processing'),"
      " (3, 'complete_directory_imports', '{\"directory_id\":1,\"library_id\":\"u\"}', 'pending'),"
      " (4, 'complete_directory_imports', '{\"directory_id\":1,\"library_id\":\"u\"}', 'completed'),"
      " (5, 'scan_directory', '{\"directory_id\":1}', 'pending'),"
      " (6, 'scan_directory', '{\"directory_id\":1,\"library_id\":\"primary\"}', 'pending'),"
      " (7, 'scan_directory', '{\"directory_id\":2}', 'pending'),"
      " (8, 'scan_directory', '{\"directory_id\":\"2\"}', 'pending'),"
      " (9, 'verify_files', 'not json', 'pending'),"
      " (10, 'verify_files', NULL, 'pending'),"
      " (11, 'tag', '{\"directory_id\":1}', 'pending'),"
      " (12, 'tag', '{\"directory_id\":1}', 'pending')");

  // The earlier versions are already recorded, so the full list continues with the migration under
  // test.
  run_migrations(*db, MAIN_MIGRATIONS);

  // The key has the form type:library:directory, with nothing between the colons for the primary
  // library, so rows 5 and 6 get the same one. The running task 2 wins over task 1 although its id
  // is higher; where none is running, the lowest id stays, so 5 is kept and 6 cancelled. Cancelled
  // duplicates keep their key, while the finished row 4, the unreadable payloads, the string id
  // and the tag tasks get none.
  EXPECT_THAT(rows_of(*db, "SELECT id || ' ' || status || ' ' || COALESCE(open_key, '-') FROM task_queue ORDER BY id"),
              ElementsAreArray({"1 cancelled complete_directory_imports:u:1",
                                "2 processing complete_directory_imports:u:1",
                                "3 cancelled complete_directory_imports:u:1", "4 completed -",
                                "5 pending scan_directory::1", "6 cancelled scan_directory::1",
                                "7 pending scan_directory::2", "8 pending -", "9 pending -", "10 pending -",
                                "11 pending -", "12 pending -"}));
  // One distinct value shows that all the cancelled rows carry the same reason.
  EXPECT_EQ(rows_of(*db, "SELECT DISTINCT error_message FROM task_queue WHERE status = 'cancelled'"),
            std::vector<std::string>{"Duplicate of an open task for the same directory"});
  // Two writers can no longer both hold the same open work.
  EXPECT_THROW(db->exec("INSERT INTO task_queue (task_type, payload, open_key) VALUES ('scan_directory',"
                        " '{\"directory_id\":2}', 'scan_directory::2')"),
               SQLite::Exception);
  // Completing task 7 releases its key, so the same work can be queued again. The unique index
  // therefore covers open tasks, and the key need not be cleared when a task ends.
  EXPECT_NO_THROW(db->exec("UPDATE task_queue SET status = 'completed' WHERE id = 7;"
                           "INSERT INTO task_queue (task_type, payload, open_key) VALUES ('scan_directory',"
                           " '{\"directory_id\":2}', 'scan_directory::2')"));
}

class MigrationNewerDatabase : public ::testing::TestWithParam<Kind> {};

// A file whose recorded version is above everything this build knows must be left as it is: no
// migration runs, no older version is filled in, and the 99 stays the single entry.
TEST_P(MigrationNewerDatabase, RunsNothing) {
  TempDir dir;
  auto db = open_db(dir / "db.sqlite");
  // Applied before the dump is taken, so the comparison concerns the migration runner alone and
  // not the schema text.
  db->exec(GetParam() == Kind::Library ? GLOBAL_SCHEMA : DIRECTORY_SCHEMA);
  db->exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
           "INSERT INTO schema_version (version) VALUES (99);");
  const auto before = schema_dump(*db);

  LogCapture log;
  run_migrations(*db, GetParam() == Kind::Library ? MAIN_MIGRATIONS : DIRECTORY_MIGRATIONS);

  EXPECT_TRUE(migration_messages(log).empty());
  EXPECT_EQ(schema_dump(*db), before);
  EXPECT_EQ(recorded_versions(*db), std::vector<std::int64_t>{99});
}

INSTANTIATE_TEST_SUITE_P(Migration, MigrationNewerDatabase, ::testing::Values(Kind::Library, Kind::Directory),
                         [](const auto& info) { return kind_name(info.param); });

struct UnreadableVersionCase {
  const char* name;
  // Replaces the program's own version table with one that cannot be read as a list of integers.
  const char* schema_version;
  const char* reason;
};

void PrintTo(const UnreadableVersionCase& c, std::ostream* os) { *os << c.name; }

class MigrationUnreadableVersion : public ::testing::TestWithParam<UnreadableVersionCase> {};

// If the recorded version cannot be read, the run has to fail before the first migration. Treating
// it as version 0 would run every migration again on a library that may be up to date.
TEST_P(MigrationUnreadableVersion, FailsWithItsOwnError) {
  const auto& c = GetParam();
  TempDir dir;
  auto db = open_db(dir / "library.db");
  db->exec(GLOBAL_SCHEMA);
  db->exec(c.schema_version);
  // Taken after the faulty table has been created, so the comparison at the end shows what the
  // runner itself changed.
  const auto before = schema_dump(*db);

  LogCapture log;
  try {
    // SQLite::Exception derives from std::runtime_error, so the one handler below covers a failing
    // query as well as an error raised by the runner.
    run_migrations(*db, MAIN_MIGRATIONS);
    ADD_FAILURE() << "run succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.reason));
  }

  auto errors = migration_errors(log);
  // The failure must also reach the log, and just once, with the same reason that the exception
  // carries.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].message, HasSubstr("[Migration] "));
  EXPECT_THAT(errors[0].message, HasSubstr(c.reason));
  EXPECT_FALSE(log.contains("Applying"));
  EXPECT_EQ(schema_dump(*db), before);
}

// In the first case the query itself fails. In the second it succeeds with a text value, which
// SQLite would quietly convert to 0 if it were read as an integer, so the runner has to look at
// the type of the value.
INSTANTIATE_TEST_SUITE_P(Migration, MigrationUnreadableVersion,
    ::testing::Values(UnreadableVersionCase{"WrongColumn",
                                            "CREATE TABLE schema_version (applied INTEGER PRIMARY KEY);"
                                            "INSERT INTO schema_version VALUES (1);",
                                            "no such column: version"},
                      UnreadableVersionCase{"NotAnInteger",
                                            "CREATE TABLE schema_version (version TEXT);"
                                            "INSERT INTO schema_version VALUES ('one');",
                                            "not an integer"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmarsh::db
