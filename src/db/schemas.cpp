/*
 * Holds the SQL batches that create the tables and indexes of the two kinds of database, as plain
 * text for SQLite to run. Each batch is a series of statements, so it needs a call that runs them
 * all; preparing it as one statement would compile only the first. IF NOT EXISTS lets a batch run
 * again on a filled database, but it also skips a table that is already there, so a column added
 * here reaches new files only and older ones need a migration. The images macro ends in a complete
 * statement, which lets the preprocessor join it to the literals around it.
 */
#include "db/schemas.h"

namespace quillmarsh::db {

// Both kinds of database hold the same images table with the same indexes;
// one literal keeps them from drifting apart.
#define QUILLMARSH_IMAGES_TABLE                                                          \
  "CREATE TABLE IF NOT EXISTS images (\n"                                                \
  "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                          \
  "    filename TEXT NOT NULL,\n"                                                        \
  "    original_filename TEXT,\n"                                                        \
  "    file_hash TEXT NOT NULL UNIQUE,\n"                                                \
  "    perceptual_hash TEXT,\n"                                                          \
  "    width INTEGER,\n"                                                                 \
  "    height INTEGER,\n"                                                                \
  "    file_size INTEGER,\n"                                                             \
  "    duration REAL,\n"                                                                 \
  "    rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),\n" \
  "    prompt TEXT,\n"                                                                   \
  "    negative_prompt TEXT,\n"                                                          \
  "    model_name TEXT,\n"                                                               \
  "    sampler TEXT,\n"                                                                  \
  "    seed TEXT,\n"                                                                     \
  "    steps INTEGER,\n"                                                                 \
  "    cfg_scale REAL,\n"                                                                \
  "    source_url TEXT,\n"                                                               \
  "    num_faces INTEGER,\n"                                                             \
  "    min_detected_age INTEGER,\n"                                                      \
  "    max_detected_age INTEGER,\n"                                                      \
  "    detected_ages TEXT,\n"                                                            \
  "    age_detection_data TEXT,\n"                                                       \
  "    is_favorite INTEGER NOT NULL DEFAULT 0,\n"                                        \
  "    import_source TEXT,\n"                                                            \
  "    view_count INTEGER NOT NULL DEFAULT 0,\n"                                         \
  "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"                            \
  "    updated_at TEXT,\n"                                                               \
  "    file_created_at TEXT,\n"                                                          \
  "    file_modified_at TEXT\n"                                                          \
  ");\n"                                                                                 \
  "CREATE INDEX IF NOT EXISTS idx_images_file_hash ON images(file_hash);\n"              \
  "CREATE INDEX IF NOT EXISTS idx_images_perceptual_hash ON images(perceptual_hash);\n"  \
  "CREATE INDEX IF NOT EXISTS idx_images_rating ON images(rating);\n"                    \
  "CREATE INDEX IF NOT EXISTS idx_images_is_favorite ON images(is_favorite);\n"          \
  "CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);\n"      \
  "CREATE INDEX IF NOT EXISTS idx_images_min_detected_age ON images(min_detected_age);\n" \
  "CREATE INDEX IF NOT EXISTS idx_images_max_detected_age ON images(max_detected_age);\n" \
  "CREATE INDEX IF NOT EXISTS idx_images_file_created_at ON images(file_created_at);\n"  \
  "CREATE INDEX IF NOT EXISTS idx_images_file_modified_at ON images(file_modified_at);\n"

// Tables come before the indexes on them, since CREATE INDEX fails on a missing table. The ON
// DELETE rules act only on connections with foreign_keys on: deleting an image then drops its
// files and tag links, deleting a watch directory keeps its image_files rows with a NULL
// directory, and an album that still has tracks cannot be deleted. In music_collection_items,
// item_id names an album or a track depending on item_type, so it has no foreign key, and deleting
// either leaves the item row behind. Album 5 and track 5 can both be in collection 2, but a second
// album 5 there breaks the UNIQUE rule.
const char* const GLOBAL_SCHEMA =
    "CREATE TABLE IF NOT EXISTS tags (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL UNIQUE,\n"
    "    category TEXT NOT NULL DEFAULT 'general'"
    " CHECK(category IN ('general','character','copyright','artist','meta')),\n"
    "    post_count INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);\n"
    "CREATE INDEX IF NOT EXISTS idx_tags_category ON tags(category);\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_post_count ON tags(post_count DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_name_post_count ON tags(name, post_count DESC);\n"

    "CREATE TABLE IF NOT EXISTS tag_aliases (\n"
    "    alias TEXT PRIMARY KEY,\n"
    "    target_tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE\n"
    ");\n"

    "CREATE TABLE IF NOT EXISTS watch_directories (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    path TEXT NOT NULL UNIQUE,\n"
    "    name TEXT,\n"
    "    enabled INTEGER NOT NULL DEFAULT 1,\n"
    "    recursive INTEGER NOT NULL DEFAULT 1,\n"
    "    auto_tag INTEGER NOT NULL DEFAULT 1,\n"
    "    auto_age_detect INTEGER NOT NULL DEFAULT 0,\n"
    "    last_scanned_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    comfyui_prompt_node_ids TEXT,\n"
    "    comfyui_negative_node_ids TEXT,\n"
    "    metadata_format TEXT NOT NULL DEFAULT 'auto',\n"
    "    parent_path TEXT,\n"
    "    public_access INTEGER NOT NULL DEFAULT 0,\n"
    "    show_images INTEGER NOT NULL DEFAULT 1,\n"
    "    show_videos INTEGER NOT NULL DEFAULT 1,\n"
    "    show_music INTEGER NOT NULL DEFAULT 1,\n"
    "    family_safe INTEGER NOT NULL DEFAULT 1,\n"
    "    lan_visible INTEGER NOT NULL DEFAULT 1,\n"
    "    image_count INTEGER NOT NULL DEFAULT 0,\n"
    "    tagged_count INTEGER NOT NULL DEFAULT 0,\n"
    "    favorited_count INTEGER NOT NULL DEFAULT 0\n"
    ");\n"

    QUILLMARSH_IMAGES_TABLE

    "CREATE TABLE IF NOT EXISTS image_files (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,\n"
    "    original_path TEXT NOT NULL UNIQUE,\n"
    "    file_extension TEXT,\n"
    "    file_exists INTEGER NOT NULL DEFAULT 1,\n"
    "    file_status TEXT NOT NULL DEFAULT 'available'"
    " CHECK(file_status IN ('available','missing','drive_offline','unknown')),\n"
    "    curation_original_path TEXT,\n"
    "    curation_discarded_at TEXT,\n"
    "    last_verified_at TEXT,\n"
    "    watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);\n"
    "CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);\n"

    "CREATE TABLE IF NOT EXISTS image_tags (\n"
    "    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,\n"
    "    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,\n"
    "    confidence REAL,\n"
    "    is_manual INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (image_id, tag_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);\n"

    "CREATE TABLE IF NOT EXISTS task_queue (\n"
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
    "CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);\n"

    "CREATE TABLE IF NOT EXISTS collections (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    media_type TEXT CHECK(media_type IN ('image','video')),\n"
    "    cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL,\n"
    "    item_count INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    updated_at TEXT\n"
    ");\n"

    // The shape before exact identities; the migrations rebuild it into the
    // current one, so new and old databases take the same path.
    "CREATE TABLE IF NOT EXISTS collection_items (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    added_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    UNIQUE(collection_id, image_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);\n"

    "CREATE TABLE IF NOT EXISTS music_albums (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    album_key TEXT NOT NULL UNIQUE,\n"
    "    title TEXT NOT NULL,\n"
    "    artist TEXT NOT NULL,\n"
    "    genre TEXT,\n"
    "    year INTEGER,\n"
    "    artwork_path TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"

    "CREATE TABLE IF NOT EXISTS music_tracks (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    path TEXT NOT NULL UNIQUE,\n"
    "    directory_id INTEGER NOT NULL,\n"
    "    album_id INTEGER NOT NULL REFERENCES music_albums(id),\n"
    "    title TEXT NOT NULL,\n"
    "    artist TEXT NOT NULL,\n"
    "    album_artist TEXT,\n"
    "    genre TEXT,\n"
    "    year INTEGER,\n"
    "    disc_number INTEGER NOT NULL DEFAULT 1,\n"
    "    track_number INTEGER NOT NULL DEFAULT 0,\n"
    "    duration REAL,\n"
    "    file_size INTEGER,\n"
    "    modified_at INTEGER,\n"
    "    artwork_path TEXT,\n"
    "    is_favorite INTEGER NOT NULL DEFAULT 0,\n"
    "    is_available INTEGER NOT NULL DEFAULT 1,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_music_tracks_album_order"
    " ON music_tracks(album_id, disc_number, track_number, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_music_tracks_directory ON music_tracks(directory_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_music_tracks_artist ON music_tracks(artist);\n"
    "CREATE INDEX IF NOT EXISTS idx_music_tracks_genre ON music_tracks(genre);\n"

    "CREATE TABLE IF NOT EXISTS music_collections (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    updated_at TEXT\n"
    ");\n"

    "CREATE TABLE IF NOT EXISTS music_collection_items (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    collection_id INTEGER NOT NULL REFERENCES music_collections(id) ON DELETE CASCADE,\n"
    "    item_type TEXT NOT NULL CHECK(item_type IN ('album','track')),\n"
    "    item_id INTEGER NOT NULL,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    added_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    UNIQUE(collection_id, item_type, item_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_music_collection_items_collection"
    " ON music_collection_items(collection_id, sort_order);\n"

    "CREATE TABLE IF NOT EXISTS watch_history (\n"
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
    "CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);\n"

    "CREATE TABLE IF NOT EXISTS users (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    username TEXT NOT NULL UNIQUE,\n"
    "    password_hash TEXT NOT NULL,\n"
    "    is_active INTEGER NOT NULL DEFAULT 1,\n"
    "    access_level TEXT NOT NULL DEFAULT 'local_network'"
    " CHECK(access_level IN ('localhost','local_network','public')),\n"
    "    can_write INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    last_login TEXT,\n"
    "    credential_version INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_users_username ON users(username);\n"

    "CREATE TABLE IF NOT EXISTS mounted_libraries (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    uuid TEXT NOT NULL UNIQUE,\n"
    "    name TEXT NOT NULL,\n"
    "    path TEXT NOT NULL,\n"
    "    auto_mount INTEGER NOT NULL DEFAULT 1,\n"
    "    mount_order INTEGER NOT NULL DEFAULT 0,\n"
    "    last_mounted_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n";

// Repeats image_files and image_tags instead of sharing them, because they differ from the global
// ones: image_files has no watch_directory_id, as this batch creates no watch_directories table,
// and no index on file_status. A column meant for both kinds of database must be added in both
// places. Ids are counted per file, so image 7 in two directory databases is two unrelated rows.
// The UNIQUE on file_hash also holds per file: two copies of one picture in the same database
// share one images row and have two image_files rows, told apart by original_path. Deleting a tag
// in library.db does not cascade to the image_tags rows here.
const char* const DIRECTORY_SCHEMA =
    QUILLMARSH_IMAGES_TABLE

    "CREATE TABLE IF NOT EXISTS image_files (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,\n"
    "    original_path TEXT NOT NULL UNIQUE,\n"
    "    file_extension TEXT,\n"
    "    file_exists INTEGER NOT NULL DEFAULT 1,\n"
    "    file_status TEXT NOT NULL DEFAULT 'available'"
    " CHECK(file_status IN ('available','missing','drive_offline','unknown')),\n"
    "    curation_original_path TEXT,\n"
    "    curation_discarded_at TEXT,\n"
    "    last_verified_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);\n"

    // Tag ids name rows of the library's own library.db, another file, so
    // there is nothing here for a foreign key to point at.
    "CREATE TABLE IF NOT EXISTS image_tags (\n"
    "    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,\n"
    "    tag_id INTEGER NOT NULL,\n"
    "    confidence REAL,\n"
    "    is_manual INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (image_id, tag_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);\n";

#undef QUILLMARSH_IMAGES_TABLE

}  // namespace quillmarsh::db
