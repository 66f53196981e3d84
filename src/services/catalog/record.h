// The JSON record of one image in a list, the rows it is built from, and
// the loaders that fetch a page's rows, files and tags by image id.
//
// Loaders take any number of ids: those on a plain database query them in
// chunks that stay far below SQLite's parameter limit, those on a pooled
// connection bind them all as one JSON array. A row whose columns do not have the types
// below (a text where a number belongs, a NULL in a required column) is
// skipped, never reported. Records are JSON objects whose members come out
// in byte order of their names.
#pragma once

#include "db/pool.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmarsh::services::catalog {

// A column's value as a 32-bit integer: nothing when it holds another storage class or a value out of range.
std::optional<std::int32_t> column_int32(const SQLite::Column& column);
// A nullable 32-bit column: NULL is nothing; a value that does not fit is nothing too, and clears `readable`.
std::optional<std::int32_t> nullable_int32(const SQLite::Column& column, bool& readable);

// The columns an images row has in a directory database and in a legacy
// library.db alike.
struct ImageRowBase {
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::string> original_filename;
  std::string file_hash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<double> duration;
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_name;
  std::optional<std::string> sampler;
  std::optional<std::string> seed;
  std::optional<std::int32_t> steps;
  std::optional<double> cfg_scale;
  std::optional<std::int32_t> num_faces;
  std::optional<std::int32_t> min_detected_age;
  std::optional<std::int32_t> max_detected_age;
  std::optional<std::string> created_at;
  std::optional<std::string> import_source;
};

// One row of a directory database's images table, as the list shows it.
struct ImageRow : ImageRowBase {
  std::optional<std::string> rating;
  std::optional<bool> is_favorite;
  std::optional<std::string> file_modified_at;
};

// The select list of ImageRow over the alias `i`, in field order.
extern const char* const IMAGE_ROW_COLUMNS;

// The current row of a statement over IMAGE_ROW_COLUMNS, or nothing when a
// column does not fit its field.
std::optional<ImageRow> read_image_row(const SQLite::Statement& statement);
std::optional<ImageRow> read_image_row(const db::CachedStatement& statement);

// Image id to (original path, file status) of its first file row by file
// row id.
using FileMap = std::unordered_map<std::int64_t, std::pair<std::string, std::string>>;
// Image id to its tags, objects {"category", "name"}, in tag-link order.
using TagMap = std::unordered_map<std::int64_t, nlohmann::json>;

// The loaders' statements for one chunk, whose ids are bound to
// `placeholders` ("?1,?2,..."); the benchmark replays the same text.
std::string image_rows_sql(std::string_view placeholders);
std::string file_rows_sql(std::string_view placeholders);
std::string tag_links_sql(std::string_view placeholders);

// The same statements with every id of a page bound as one JSON array to
// ?1: one text however many ids a directory has on the page, so that a
// pooled connection prepares each once and keeps it (db::StatementCache).
// The list reads a page's rows with these; the benchmark replays them.
std::string image_rows_by_ids_sql();
std::string file_rows_by_ids_sql();
std::string tag_links_by_ids_sql();

// Throw SQLite::Exception when a statement fails.
std::unordered_map<std::int64_t, ImageRow> load_image_rows(SQLite::Database& directory_db,
                                                           const std::vector<std::int64_t>& ids);
FileMap load_files_by_image(SQLite::Database& directory_db, const std::vector<std::int64_t>& ids);
// The same from a pooled connection, through its cached statements.
std::unordered_map<std::int64_t, ImageRow> load_image_rows(const db::DbPool::Connection& directory_db,
                                                           const std::vector<std::int64_t>& ids);
FileMap load_files_by_image(const db::DbPool::Connection& directory_db, const std::vector<std::int64_t>& ids);
// Tag links from the directory database, names and categories from the
// library's tags table; links to tags that no longer exist are left out.
TagMap load_tags_by_image(SQLite::Database& directory_db, SQLite::Database& library_db,
                          const std::vector<std::int64_t>& ids);

// The two halves of load_tags_by_image, for a page drawn from several
// directories of one library: each directory reads its links, and one
// statement on the library describes every tag they name.
// (image id, tag id) pairs in the order the directory database gives them.
using TagLinks = std::vector<std::pair<std::int64_t, std::int64_t>>;
TagLinks load_tag_links(SQLite::Database& directory_db, const std::vector<std::int64_t>& ids);
TagLinks load_tag_links(const db::DbPool::Connection& directory_db, const std::vector<std::int64_t>& ids);
// Tag id to {"category", "name"}; ids without a row are absent. The ids
// travel as one bound JSON array, however many there are.
using TagDescriptions = std::unordered_map<std::int64_t, nlohmann::json>;
TagDescriptions describe_tags(SQLite::Database& library_db, const std::vector<std::int64_t>& tag_ids);
TagDescriptions describe_tags(const db::DbPool::Connection& library_db, const std::vector<std::int64_t>& tag_ids);

// Where a directory database's rows come from.
struct RecordContext {
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;  // the library's uuid
  std::optional<std::string> directory_name;
};

// The 31-member record with its file and thumbnail URLs
// ("/api/images/{id}/file?directory_id=..&library_id=..&file_hash=..").
nlohmann::json image_row_to_json(const ImageRow& row, const FileMap& files, const TagMap& tags,
                                 const RecordContext& context);

// Sets a record's "thumbnail_url" and "url" as above; `library_param` is the
// library_id value as it stands in the query.
void set_image_urls(nlohmann::json& record, std::int64_t image_id, std::int64_t directory_id,
                    std::string_view library_param, std::string_view file_hash);

// One row of a legacy library.db (no file_modified_at; rating and
// is_favorite required).
struct LegacyImageRow : ImageRowBase {
  std::string rating;
  bool is_favorite = false;
};

extern const char* const LEGACY_IMAGE_ROW_COLUMNS;
std::optional<LegacyImageRow> read_legacy_image_row(const SQLite::Statement& statement);

// Image id to (path, status, watch directory id) of its first file row.
struct LegacyFile {
  std::string path;
  std::string status;
  std::optional<std::int64_t> watch_directory_id;
};
using LegacyFileMap = std::unordered_map<std::int64_t, LegacyFile>;

LegacyFileMap load_legacy_files(SQLite::Database& library_db, const std::vector<std::int64_t>& ids);
// Watch directory id to COALESCE(name, path).
std::unordered_map<std::int64_t, std::string> load_directory_names(SQLite::Database& library_db,
                                                                   const std::vector<std::int64_t>& directory_ids);

// The legacy record: no library_id and no file_modified_at, directory_id
// null, URLs without a query ("/api/images/{id}/file"). An image of a
// mounted library (`mounted_library`, its uuid) names it in its URLs'
// query, so the file and thumbnail routes ask that library, not the primary.
nlohmann::json legacy_row_to_json(const LegacyImageRow& row, const LegacyFileMap& files,
                                  const std::unordered_map<std::int64_t, std::string>& directory_names,
                                  const TagMap& tags, std::optional<std::string_view> mounted_library = std::nullopt);

// "?1,?2,...,?n".
std::string placeholder_list(std::size_t count);

inline constexpr std::size_t ID_CHUNK = 500;

// Calls `each(placeholders, chunk)` for successive chunks of at most
// ID_CHUNK ids, placeholders being placeholder_list of the chunk's size.
template <class F>
void for_each_id_chunk(const std::vector<std::int64_t>& ids, F&& each) {
  for (std::size_t start = 0; start < ids.size(); start += ID_CHUNK) {
    const std::size_t count = std::min(ID_CHUNK, ids.size() - start);
    const std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                          ids.begin() + static_cast<std::ptrdiff_t>(start + count));
    each(placeholder_list(count), chunk);
  }
}

}  // namespace quillmarsh::services::catalog
