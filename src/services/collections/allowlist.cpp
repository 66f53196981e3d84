/*
 * Finds, with one SQL statement per directory database, the image ids that have a usable file of a
 * media type, and answers membership questions from the result. load_media_type_allowlist keeps
 * each directory's ids sorted and distinct, which the binary search behind both lookups depends
 * on. A directory that fails to open or to prepare the statement is logged and skipped, and the
 * others still count.
 */
#include "services/collections/allowlist.h"

#include "db/directory_db.h"
#include "db/library.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>

namespace quillmarsh::services::collections {
namespace {

// The logger the collection warnings have always gone to.
std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::collections"); }

bool is_video(std::string_view media_type) { return media_type == "video"; }

// A failing step ends the loop just as the last row does; errors in preparing the statement still
// reach the loader's catch.
bool next_row(SQLite::Statement& query) {
  try {
    return query.executeStep();
  } catch (const SQLite::Exception&) {
    return false;  // the rows read so far stand
  }
}

std::vector<std::int64_t> directory_ids(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  std::vector<std::int64_t> ids;
  while (next_row(query)) {
    const SQLite::Column id = query.getColumn(0);
    if (id.isInteger()) ids.push_back(id.getInt64());
  }
  // Sorting comes first because std::unique removes only neighbouring duplicates.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool holds(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

}  // namespace

// The span points into constant tables, so it stays valid after the call.
std::span<const std::string_view> extensions_for(std::string_view media_type) {
  if (is_video(media_type)) return VIDEO_EXTENSIONS;
  return IMAGE_EXTENSIONS;
}

std::string extension_list_sql(std::string_view media_type) {
  std::string list;
  for (std::string_view bare : extensions_for(media_type)) {
    while (bare.starts_with('.')) bare.remove_prefix(1);
    if (!list.empty()) list += ',';
    // The names come from the constant tables and not from the caller's text, so they are quoted
    // without escaping.
    list += fmt::format("'{}'", bare);
  }
  return list;
}

// A file whose status is NULL does not pass either, since the comparison then yields NULL.
std::string allowlist_sql(std::string_view media_type) {
  return fmt::format(
      "SELECT DISTINCT image_id FROM image_files WHERE file_extension IN ({}) AND file_status != 'missing' AND "
      "curation_discarded_at IS NULL",
      extension_list_sql(media_type));
}

bool MediaTypeAllowlist::contains_member(std::string_view library_id, std::int64_t directory_id,
                                         std::int64_t image_id) const {
  const std::string_view uuid = library_id == "primary" ? std::string_view(primary_uuid) : library_id;
  const auto library = libraries.find(uuid);
  if (library == libraries.end()) return false;
  const auto directory = library->second.find(directory_id);
  return directory != library->second.end() && holds(directory->second, image_id);
}

// Ids are numbered per directory, so the match may be in any of them.
bool MediaTypeAllowlist::contains_image(std::int64_t image_id) const {
  for (const auto& [uuid, directories] : libraries)
    for (const auto& [directory_id, ids] : directories)
      if (holds(ids, image_id)) return true;
  return false;
}

// An id allowed in two directories counts twice.
std::size_t MediaTypeAllowlist::size() const {
  std::size_t count = 0;
  for (const auto& [uuid, directories] : libraries)
    for (const auto& [directory_id, ids] : directories) count += ids.size();
  return count;
}

MediaTypeAllowlist load_media_type_allowlist(const ServiceContext& context, std::string_view media_type) {
  MediaTypeAllowlist allowlist;
  allowlist.primary_uuid = context.libraries.primary()->uuid();
  const std::string sql = allowlist_sql(media_type);
  for (const auto& library : context.libraries.all_libraries()) {
    auto& databases = library->directory_dbs();
    for (const std::int64_t directory_id : db::directory_db::list_directory_db_ids(databases.base_dir())) {
      try {
        auto connection = databases.get_pool(directory_id).get();
        auto ids = directory_ids(*connection, sql);
        // Directories without a match get no entry, and lookups answer false for them just as for
        // unknown ones.
        if (!ids.empty()) allowlist.libraries[library->uuid()][directory_id] = std::move(ids);
      } catch (const std::exception& e) {
        log()->warn("[Collections] Media filter skips directory {} of library {}: {}", directory_id,
                    library->uuid(), e.what());
      }
    }
  }
  return allowlist;
}

}  // namespace quillmarsh::services::collections
