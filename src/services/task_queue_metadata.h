// The bodies of the `extract_metadata` task: the generation parameters of
// one picture read again and stored, and, for a task row that asks to
// complete an import, the picture's stored hash, size and thumbnail first.
//
// Extraction reads the directory's settings (`metadata_format` and the two
// ComfyUI node lists of `watch_directories`), runs
// metadata::extract_generation_metadata and writes only the fields it found,
// so a later extraction that finds fewer never clears what an earlier one
// stored. A directory without a database file has no row to update: the task
// completes without work and no database is created for it.
//
// Log target "quillmarsh_lib::services::task_queue". Blocking.
#pragma once

#include "db/library.h"
#include "services/metadata/generation.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::services::task_queue {

// Writes the present fields of `metadata` into the row of `image_id` (one
// UPDATE; none when no field is present). Throws SQLite::Exception.
void store_generation_metadata(SQLite::Database& db, std::int64_t image_id,
                               const metadata::GenerationMetadata& metadata);

// Extraction of one picture. Throws util::DomainError (Internal) only before
// anything is read: "Connection pool error: {}", "Database error: {}" (the
// settings query), or the directory database's own text. Whatever the files
// hold and a failed write end in success, reported in the log only:
//   info  "[TaskQueue] Metadata extracted for image #{} (format: {})"
//   info  "[TaskQueue] Metadata config mismatch for image #{}: {}"
//   debug "[TaskQueue] No AI metadata found in image #{}"
//   warn  "[TaskQueue] Metadata extraction error for image #{}: Database update failed: {}"
// A refused sidecar or PNG is neither logged nor written.
void run_extract_metadata(const db::library::Library& library, std::optional<std::int64_t> directory_id,
                          std::int64_t image_id, const std::string& image_path);

// Completes an import: the picture's quick hash (the same hash the import
// stores and compares, importer/hashing.h) into `file_hash`, its width and
// height when they can be read, and its thumbnail under that hash when none
// exists. A vanished file is success without a change. Throws
// util::DomainError (Internal): the directory database's own text,
// "Connection pool error: {}", "Hash error: {}", "Database error: {}" (also
// when another picture of the directory holds that hash).
void update_file_hash_task(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                           const std::string& image_path);

}  // namespace quillmarsh::services::task_queue
