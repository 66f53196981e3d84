/*
 * Does the work of two kinds of queue task on one picture: reading generation metadata out of the
 * file into its `images` row, and refreshing the row's hash and size together with its thumbnail.
 * Both find the database through the library, take a pooled connection for the length of the call
 * and turn pool failures into DomainError. Metadata extraction first loads the directory's
 * settings, hands them to the extractor and stores only a successful result. The hash task writes
 * the row before it touches the thumbnail, because the thumbnail's path is derived from the new
 * hash.
 */
#include "services/task_queue_metadata.h"

#include "db/directory_db.h"
#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "services/importer/media_kinds.h"
#include "services/importer/thumbnails.h"
#include "services/metadata/extract.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmarsh::services::task_queue {
namespace {

using metadata::MetadataExtractionOutcome;
using metadata::MetadataExtractionSettings;
using util::DomainError;

constexpr std::uint32_t THUMBNAIL_BOX = 400;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// Turns whatever the pool throws into a DomainError, so callers need no handler of their own for a
// connection that cannot be had.
db::DbPool::Connection take(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& e) {
    throw DomainError::from_pool(e);
  }
}

// A failure to get the directory's pool is raised here as an internal error with its original
// text; a failure to get a connection from that pool is raised by take().
db::DbPool directory_pool(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());
  }
}

// NULL gives nullopt, while a value of another type throws instead of being converted. The
// DomainError passes through the SQLite handler in directory_settings unchanged and ends the task.
std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  if (!column.isText())
    throw DomainError::internal(fmt::format("Database error: Invalid column type, name: {}", column.getName()));
  return column.getString();
}

// Reads from the library database, where `watch_directories` lives, not from the directory's own.
// The connection is given back on return, before the caller takes one for the pictures.
MetadataExtractionSettings directory_settings(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = take(library.pool());
  MetadataExtractionSettings settings;
  try {
    SQLite::Statement query(*connection,
                            "SELECT metadata_format, comfyui_prompt_node_ids, comfyui_negative_node_ids "
                            "FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    // A directory without a row is no error: the default-constructed settings are used.
    if (!query.executeStep()) return settings;
    settings.metadata_format = optional_text(query.getColumn(0)).value_or("auto");
    settings.prompt_node_ids = metadata::parse_node_id_list(optional_text(query.getColumn(1)));
    settings.negative_node_ids = metadata::parse_node_id_list(optional_text(query.getColumn(2)));
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return settings;
}

using Value = std::variant<std::string, std::int32_t, double>;

}  // namespace

// Updates only the columns for which a value was found; the others keep what they hold. With just
// a prompt and a seed the statement is "UPDATE images SET prompt = ?1, seed = ?2 WHERE id = ?3".
// An id without a row changes nothing and raises nothing.
void store_generation_metadata(SQLite::Database& db, std::int64_t image_id,
                               const metadata::GenerationMetadata& found) {
  // Column names come from this fixed list, never from the picture.
  std::vector<std::pair<std::string_view, Value>> fields;
  if (found.prompt) fields.emplace_back("prompt", *found.prompt);
  if (found.negative_prompt) fields.emplace_back("negative_prompt", *found.negative_prompt);
  if (found.model_name) fields.emplace_back("model_name", *found.model_name);
  if (found.sampler) fields.emplace_back("sampler", *found.sampler);
  if (found.seed) fields.emplace_back("seed", *found.seed);
  if (found.steps) fields.emplace_back("steps", *found.steps);
  if (found.cfg_scale) fields.emplace_back("cfg_scale", *found.cfg_scale);
  // Without this return the SET list would be empty, which is not valid SQL.
  if (fields.empty()) return;

  std::string assignments;
  for (std::size_t i = 0; i < fields.size(); ++i)
    assignments += fmt::format("{}{} = ?{}", i == 0 ? "" : ", ", fields[i].first, i + 1);
  SQLite::Statement update(db, fmt::format("UPDATE images SET {} WHERE id = ?{}", assignments, fields.size() + 1));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    // The visit picks the bind overload for the type held, so text, integers and doubles are each
    // bound as what they are.
    std::visit([&](const auto& value) { update.bind(index, value); }, fields[i].second);
  }
  update.bind(static_cast<int>(fields.size() + 1), static_cast<std::int64_t>(image_id));
  update.exec();
}

// With a directory id the picture's row is in that directory's database; without one it is in the
// library's, and default settings apply. Failures to read the settings or get a connection are
// thrown, whereas a failed update is only logged, so the caller sees that task end normally.
void run_extract_metadata(const db::library::Library& library, std::optional<std::int64_t> directory_id,
                          std::int64_t image_id, const std::string& image_path) {
  MetadataExtractionSettings settings;
  std::optional<db::DbPool::Connection> connection;
  if (directory_id) {
    settings = directory_settings(library, *directory_id);
    // Opening would create the file; a directory without one has no picture rows.
    if (!db::directory_db::directory_db_exists(library.directory_dbs().base_dir(), *directory_id)) {
      logger()->debug("[TaskQueue] No database for directory #{}; metadata of image #{} not extracted",
                      *directory_id, image_id);
      return;
    }
    connection.emplace(take(directory_pool(library, *directory_id)));
  } else {
    connection.emplace(take(library.pool()));
  }

  const auto outcome = metadata::extract_generation_metadata(image_path, settings);
  switch (outcome.status()) {
    case MetadataExtractionOutcome::Status::Success: {
      const auto& found = *outcome.metadata();
      try {
        store_generation_metadata(**connection, image_id, found);
      } catch (const std::exception& e) {
        logger()->warn("[TaskQueue] Metadata extraction error for image #{}: Database update failed: {}", image_id,
                       e.what());
        return;
      }
      logger()->info("[TaskQueue] Metadata extracted for image #{} (format: {})", image_id,
                     found.source_format.value_or("unknown"));
      return;
    }
    case MetadataExtractionOutcome::Status::ConfigMismatch:
      logger()->info("[TaskQueue] Metadata config mismatch for image #{}: {}", image_id,
                     outcome.message().value_or(""));
      return;
    case MetadataExtractionOutcome::Status::NoMetadata:
      logger()->debug("[TaskQueue] No AI metadata found in image #{}", image_id);
      return;
    case MetadataExtractionOutcome::Status::Error:
      // A refused or unreadable file: nothing to store, nothing worth a line per picture.
      return;
  }
}

// A file that is gone ends the task quietly with the row untouched. A failing connection, hash or
// update throws DomainError, and then no thumbnail is made.
void update_file_hash_task(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                           const std::string& image_path) {
  struct stat info {};
  if (image_path.empty() || ::stat(image_path.c_str(), &info) != 0) return;

  auto connection = take(directory_pool(library, directory_id));
  std::string hash;
  try {
    // The quick hash: the import compares and names thumbnails by it, so any
    // other hash here would make the next import see changed content.
    hash = importer::compute_quick_hash(image_path);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Hash error: {}", e.what()));
  }

  try {
    // When no dimensions can be read, only the hash is written, so a width and height stored
    // earlier stay in place.
    if (const auto size = importer::media_dimensions(image_path)) {
      SQLite::Statement update(*connection, "UPDATE images SET file_hash = ?1, width = ?2, height = ?3 WHERE id = ?4");
      update.bind(1, hash);
      update.bind(2, static_cast<std::int64_t>(size->width));
      update.bind(3, static_cast<std::int64_t>(size->height));
      update.bind(4, image_id);
      update.exec();
    } else {
      SQLite::Statement update(*connection, "UPDATE images SET file_hash = ?1 WHERE id = ?2");
      update.bind(1, hash);
      update.bind(2, image_id);
      update.exec();
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }

  // Errors of the two filesystem calls are not raised. If the existence check itself fails it
  // yields false, and the thumbnail is generated anyway.
  std::error_code ignored;
  std::filesystem::create_directories(importer::ThumbnailSpec::folder(library.root()), ignored);
  const auto thumbnail = importer::ThumbnailSpec::path(library.root(), hash);
  // Pictures with the same hash share one thumbnail path, so an existing file is kept; a changed
  // hash leads to another path and a new thumbnail.
  if (std::filesystem::exists(thumbnail, ignored)) return;
  if (importer::is_video_file(image_path))
    importer::generate_video_thumbnail(image_path, thumbnail, THUMBNAIL_BOX);
  else
    importer::generate_image_thumbnail(image_path, thumbnail, THUMBNAIL_BOX);
}

}  // namespace quillmarsh::services::task_queue
