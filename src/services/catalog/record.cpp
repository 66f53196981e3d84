/*
 * Turns rows of the image tables into the JSON records of a list page. The loaders build a
 * statement around a set of image ids, step through it and pass each row to overloaded column
 * readers, which match columns to fields by position and by strict type. What fits is gathered in
 * maps keyed by image id, or in a list of links for tags. A record builder then takes one row and
 * looks up its file and tags in those maps, so the loaders have to run first. The maps are
 * unordered, so page order has to come from the caller's own id sequence. Missing files or tags
 * never stop a record; they become null, "unknown" or an empty array.
 */
#include "services/catalog/record.h"

#include "util/encoding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace quillmarsh::services::catalog {

// Reads the full 64 bits before narrowing, so an oversized value is refused instead of wrapped:
// 2147483647 is returned, 2147483648 gives nothing. A real such as 3.0 is refused too, since its
// storage class is not integer.
std::optional<std::int32_t> column_int32(const SQLite::Column& column) {
  if (!column.isInteger()) return std::nullopt;
  const std::int64_t value = column.getInt64();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Only ever clears `readable`, never sets it. The caller starts it at true and can pass the same
// flag for several columns, then test it once at the end.
std::optional<std::int32_t> nullable_int32(const SQLite::Column& column, bool& readable) {
  if (column.isNull()) return std::nullopt;
  const auto value = column_int32(column);
  if (!value) readable = false;
  return value;
}
namespace {

using nlohmann::json;

// Strict column readers: a value of another storage class does not fit.
bool read_column(const SQLite::Column& column, std::int64_t& out) {
  if (!column.isInteger()) return false;
  out = column.getInt64();
  return true;
}

// Separate from the 64-bit overload so that the field's own type selects the range check. As in
// the other scalar readers, `out` keeps its old value on failure.
bool read_column(const SQLite::Column& column, std::int32_t& out) {
  const auto value = column_int32(column);
  if (value) out = *value;
  return value.has_value();
}

// Integers are accepted as well, because SQLite can hold a whole number in integer form: a stored
// 7 reads as 7.0. Text that looks like a number is still refused.
bool read_column(const SQLite::Column& column, double& out) {
  if (!column.isInteger() && !column.isFloat()) return false;
  out = column.getDouble();
  return true;
}

// SQLite has no boolean storage class, so flags arrive as integers; 0 is false and every other
// value, 2 or -1 included, is true.
bool read_column(const SQLite::Column& column, bool& out) {
  if (!column.isInteger()) return false;
  out = column.getInt64() != 0;
  return true;
}

// NULL and blobs are refused, which is what makes a plain std::string field a required column.
bool read_column(const SQLite::Column& column, std::string& out) {
  if (!column.isText()) return false;
  out = column.getString();
  return true;
}

// Makes a column nullable: NULL fits and empties the field, while a value of the wrong type is
// still a failure and not an empty field. The scalar overloads must stay declared above this
// template, since its inner call finds only those visible here or in the namespaces of its
// arguments.
template <class T>
bool read_column(const SQLite::Column& column, std::optional<T>& out) {
  if (column.isNull()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_column(column, value)) return false;
  out = std::move(value);
  return true;
}

// Reads the statement's columns, in order, into `fields`; false at the first
// that does not fit.
template <class Statement, class... Fields>
bool read_columns(const Statement& statement, Fields&... fields) {
  // The fold over && runs left to right and stops at the first misfit, so `index` advances in step
  // with the fields. Fields before the misfit are already overwritten by then, so callers discard
  // the whole row on false.
  int index = 0;
  return (read_column(statement.getColumn(index++), fields) && ...);
}

// The columns both select lists share, into `r`, then those that follow
// them into `rest`.
template <class Statement, class Row, class... Rest>
bool read_row_columns(const Statement& statement, Row& r, Rest&... rest) {
  // This order must match both select lists exactly: a swap of two columns of the same type, such
  // as width and height, would go unnoticed. `rating` and `is_favorite` come from the derived row
  // type, whose declaration decides whether NULL is accepted. The shared columns take indexes 0 to
  // 21, so the first of `rest` reads index 22.
  return read_columns(statement, r.id, r.filename, r.original_filename, r.file_hash, r.width, r.height, r.file_size,
                      r.duration, r.rating, r.is_favorite, r.prompt, r.negative_prompt, r.model_name, r.sampler, r.seed,
                      r.steps, r.cfg_scale, r.num_faces, r.min_detected_age, r.max_detected_age, r.created_at,
                      r.import_source, rest...);
}

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// SQLite can store an infinity but JSON has no number for it, so such a value becomes null in the
// record itself, just like a missing one.
json finite_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

// The members both records take from the row itself and its tags.
json shared_members(const ImageRowBase& row, const TagMap& tags) {
  // Supplies 21 members; each record builder adds its own to the object returned. The ages change
  // name on the way: `max_detected_age` comes out as "max_age" and `min_detected_age` as
  // "min_age".
  const auto image_tags = tags.find(row.id);
  json record = json::object();
  record["cfg_scale"] = finite_or_null(row.cfg_scale);
  record["created_at"] = or_null(row.created_at);
  record["duration"] = finite_or_null(row.duration);
  record["file_hash"] = row.file_hash;
  record["file_size"] = or_null(row.file_size);
  record["filename"] = row.filename;
  record["height"] = or_null(row.height);
  record["id"] = row.id;
  record["import_source"] = or_null(row.import_source);
  record["max_age"] = or_null(row.max_detected_age);
  record["min_age"] = or_null(row.min_detected_age);
  record["model_name"] = or_null(row.model_name);
  record["negative_prompt"] = or_null(row.negative_prompt);
  record["num_faces"] = or_null(row.num_faces);
  record["original_filename"] = or_null(row.original_filename);
  record["prompt"] = or_null(row.prompt);
  record["sampler"] = or_null(row.sampler);
  record["seed"] = or_null(row.seed);
  record["steps"] = or_null(row.steps);
  // An image without an entry gets an empty array, not null, so "tags" can always be iterated.
  record["tags"] = image_tags != tags.end() ? image_tags->second : json::array();
  record["width"] = or_null(row.width);
  return record;
}

}  // namespace

// Columns are read by position, so a change here needs the same change in read_row_columns.
// `file_modified_at` stands last because read_image_row passes it as the one field after the
// shared ones.
const char* const IMAGE_ROW_COLUMNS =
    "i.id, i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, i.duration, i.rating, "
    "i.is_favorite, i.prompt, i.negative_prompt, i.model_name, i.sampler, i.seed, i.steps, i.cfg_scale, "
    "i.num_faces, i.min_detected_age, i.max_detected_age, i.created_at, i.import_source, i.file_modified_at";

// The same 22 shared columns in the same order, without `file_modified_at`; the common reader
// serves both lists only while these stay aligned.
const char* const LEGACY_IMAGE_ROW_COLUMNS =
    "i.id, i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, i.duration, i.rating, "
    "i.is_favorite, i.prompt, i.negative_prompt, i.model_name, i.sampler, i.seed, i.steps, i.cfg_scale, "
    "i.num_faces, i.min_detected_age, i.max_detected_age, i.created_at, i.import_source";

// The numbers start at 1 as SQLite's parameters do, and bind_ids fills them in that order. A count
// of 0 gives an empty string.
std::string placeholder_list(std::size_t count) {
  std::string list;
  for (std::size_t n = 1; n <= count; ++n) {
    if (n > 1) list += ',';
    list += '?';
    list += std::to_string(n);
  }
  return list;
}

// `placeholders` is spliced in as SQL text, which lets it be either a parameter list or a
// subquery. It must therefore be text built by the code, with the ids themselves bound separately.
// Rows come back in no fixed order.
std::string image_rows_sql(std::string_view placeholders) {
  return fmt::format("SELECT {} FROM images i WHERE i.id IN ({})", IMAGE_ROW_COLUMNS, placeholders);
}

// ORDER BY id is what makes the choice of file stable: the loaders keep the first row they meet
// for an image, hence the one with the lowest file row id.
std::string file_rows_sql(std::string_view placeholders) {
  return fmt::format("SELECT image_id, original_path, file_status FROM image_files WHERE image_id IN ({}) ORDER BY id",
                     placeholders);
}

std::string tag_links_sql(std::string_view placeholders) {
  return fmt::format("SELECT image_id, tag_id FROM image_tags WHERE image_id IN ({})", placeholders);
}

namespace {

// json_each yields one row per array element, so a single bound text such as "[7,12]" stands in
// for IN (7,12) and the statement has one parameter whatever the number of ids.
constexpr std::string_view IDS_ARRAY = "SELECT value FROM json_each(?1)";

std::string id_array(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

}  // namespace

std::string image_rows_by_ids_sql() { return image_rows_sql(IDS_ARRAY); }

std::string file_rows_by_ids_sql() { return file_rows_sql(IDS_ARRAY); }

std::string tag_links_by_ids_sql() { return tag_links_sql(IDS_ARRAY); }

namespace {

constexpr const char* DESCRIBE_TAGS_SQL =
    "SELECT id, name, category FROM tags WHERE id IN (SELECT value FROM json_each(?1))";

// Expects exactly the chunk for which the statement's placeholders were made; with more ids than
// parameters, a bind would fail.
void bind_ids(SQLite::Statement& statement, const std::vector<std::int64_t>& ids) {
  int position = 1;
  for (std::int64_t id : ids) statement.bind(position++, static_cast<int64_t>(id));
}

}  // namespace

std::optional<ImageRow> read_image_row(const SQLite::Statement& statement) {
  ImageRow r;
  if (!read_row_columns(statement, r, r.file_modified_at)) return std::nullopt;
  return r;
}

std::optional<ImageRow> read_image_row(const db::CachedStatement& statement) {
  ImageRow r;
  if (!read_row_columns(statement, r, r.file_modified_at)) return std::nullopt;
  return r;
}

// `rating` and `is_favorite` are plain fields here, so a NULL in either drops the row, whereas
// read_image_row would accept it.
std::optional<LegacyImageRow> read_legacy_image_row(const SQLite::Statement& statement) {
  LegacyImageRow r;
  if (!read_row_columns(statement, r)) return std::nullopt;
  return r;
}

// Prepares a new statement per chunk: 1200 ids run as 500, 500 and 200. An id with no row, or with
// a row that does not fit, is simply absent from the map, so callers must look ids up and not
// assume an entry.
std::unordered_map<std::int64_t, ImageRow> load_image_rows(SQLite::Database& directory_db,
                                                           const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, ImageRow> rows;
  for_each_id_chunk(ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
    SQLite::Statement query(directory_db, image_rows_sql(placeholders));
    bind_ids(query, chunk);
    while (query.executeStep())
      if (auto row = read_image_row(query)) rows.emplace(row->id, std::move(*row));
  });
  return rows;
}

FileMap load_files_by_image(SQLite::Database& directory_db, const std::vector<std::int64_t>& ids) {
  FileMap files;
  for_each_id_chunk(ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
    SQLite::Statement query(directory_db, file_rows_sql(placeholders));
    bind_ids(query, chunk);
    while (query.executeStep()) {
      std::int64_t image_id = 0;
      std::string path, status;
      // try_emplace ignores later rows of the same image. With file rows 4 and 9 for one image,
      // row 4 wins; if row 4 has a NULL path it does not fit, and row 9 is taken instead.
      if (read_columns(query, image_id, path, status)) files.try_emplace(image_id, std::move(path), std::move(status));
    }
  });
  return files;
}

// Expects distinct ids: one that is repeated in two different chunks would be queried twice and
// have its links listed twice.
TagLinks load_tag_links(SQLite::Database& directory_db, const std::vector<std::int64_t>& ids) {
  TagLinks links;
  for_each_id_chunk(ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
    SQLite::Statement query(directory_db, tag_links_sql(placeholders));
    bind_ids(query, chunk);
    while (query.executeStep()) {
      std::int64_t image_id = 0, tag_id = 0;
      if (read_columns(query, image_id, tag_id)) links.emplace_back(image_id, tag_id);
    }
  });
  return links;
}

// Returns before touching the connection when there are no ids. The SQL text is built once per
// process and stays identical between calls, which is what lets the connection's cached statement
// be reused; putting ids into the text would defeat that.
std::unordered_map<std::int64_t, ImageRow> load_image_rows(const db::DbPool::Connection& directory_db,
                                                           const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, ImageRow> rows;
  if (ids.empty()) return rows;
  static const std::string sql = image_rows_by_ids_sql();
  auto query = directory_db.statement(sql);
  query.bind(1, id_array(ids));
  while (query.step())
    if (auto row = read_image_row(query)) rows.emplace(row->id, std::move(*row));
  return rows;
}

// Needs no chunks, as all ids travel in one parameter. The first file row per image wins here too,
// through the same ORDER BY and try_emplace.
FileMap load_files_by_image(const db::DbPool::Connection& directory_db, const std::vector<std::int64_t>& ids) {
  FileMap files;
  if (ids.empty()) return files;
  static const std::string sql = file_rows_by_ids_sql();
  auto query = directory_db.statement(sql);
  query.bind(1, id_array(ids));
  while (query.step()) {
    std::int64_t image_id = 0;
    std::string path, status;
    if (read_columns(query, image_id, path, status)) files.try_emplace(image_id, std::move(path), std::move(status));
  }
  return files;
}

TagLinks load_tag_links(const db::DbPool::Connection& directory_db, const std::vector<std::int64_t>& ids) {
  TagLinks links;
  if (ids.empty()) return links;
  static const std::string sql = tag_links_by_ids_sql();
  auto query = directory_db.statement(sql);
  query.bind(1, id_array(ids));
  while (query.step()) {
    std::int64_t image_id = 0, tag_id = 0;
    if (read_columns(query, image_id, tag_id)) links.emplace_back(image_id, tag_id);
  }
  return links;
}

// Both name and category must be text; a tag with a NULL in either is left out, exactly as if its
// row did not exist.
TagDescriptions describe_tags(const db::DbPool::Connection& library_db, const std::vector<std::int64_t>& tag_ids) {
  TagDescriptions described;
  if (tag_ids.empty()) return described;
  auto query = library_db.statement(DESCRIBE_TAGS_SQL);
  query.bind(1, json(tag_ids).dump());
  while (query.step()) {
    std::int64_t id = 0;
    std::string name, category;
    if (read_columns(query, id, name, category))
      described.emplace(id, json{{"category", std::move(category)}, {"name", std::move(name)}});
  }
  return described;
}

TagDescriptions describe_tags(SQLite::Database& library_db, const std::vector<std::int64_t>& tag_ids) {
  TagDescriptions described;
  if (tag_ids.empty()) return described;
  SQLite::Statement query(library_db, DESCRIBE_TAGS_SQL);
  query.bind(1, json(tag_ids).dump());
  while (query.executeStep()) {
    std::int64_t id = 0;
    std::string name, category;
    if (read_columns(query, id, name, category))
      described.emplace(id, json{{"category", std::move(category)}, {"name", std::move(name)}});
  }
  return described;
}

TagMap load_tags_by_image(SQLite::Database& directory_db, SQLite::Database& library_db,
                          const std::vector<std::int64_t>& ids) {
  const TagLinks links = load_tag_links(directory_db, ids);
  std::vector<std::int64_t> tag_ids;
  std::unordered_set<std::int64_t> seen;
  // Collects each tag id once, in order of first appearance: links (7,3), (7,8), (9,3) give the
  // ids 3 and 8, so a tag shared by many images is described once.
  for (const auto& link : links)
    if (seen.insert(link.second).second) tag_ids.push_back(link.second);
  const TagDescriptions described = describe_tags(library_db, tag_ids);

  TagMap tags;
  for (const auto& [image_id, tag_id] : links) {
    const auto found = described.find(tag_id);
    // Links live in the directory database and tags in the library's, so a link can outlast its
    // tag. Skipping before the entry is made means an image with only such links has no entry at
    // all, and its record shows an empty array.
    if (found == described.end()) continue;
    auto [entry, added] = tags.try_emplace(image_id, json::array());
    entry->second.push_back(found->second);
  }
  return tags;
}

// Adds eight members and two URLs to the 21 shared ones, which makes the 31 of the record; a new
// member changes that count.
json image_row_to_json(const ImageRow& row, const FileMap& files, const TagMap& tags, const RecordContext& context) {
  const auto file = files.find(row.id);
  json record = shared_members(row, tags);
  record["directory_id"] = context.directory_id;
  record["directory_name"] = or_null(context.directory_name);
  record["file_modified_at"] = or_null(row.file_modified_at);
  record["file_path"] = file != files.end() ? json(file->second.first) : json(nullptr);
  record["file_status"] = file != files.end() ? file->second.second : "unknown";
  record["is_favorite"] = or_null(row.is_favorite);
  record["library_id"] = or_null(context.library_id);
  record["rating"] = or_null(row.rating);
  // set_image_urls inserts the library value unchanged, so it is encoded here. Without a library
  // id the URLs carry the literal "primary", while the record's "library_id" stays null.
  set_image_urls(record, row.id, context.directory_id,
                 context.library_id ? util::encode_uri_component(*context.library_id) : "primary", row.file_hash);
  return record;
}

void set_image_urls(json& record, std::int64_t image_id, std::int64_t directory_id, std::string_view library_param,
                    std::string_view file_hash) {
  // Both URLs share one query. Image 7 in directory 3 with library "primary" and hash "ab" gets
  // "/api/images/7/file?directory_id=3&library_id=primary&file_hash=ab".
  const std::string query =
      fmt::format("?directory_id={}&library_id={}&file_hash={}", directory_id, library_param, file_hash);
  record["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail{}", image_id, query);
  record["url"] = fmt::format("/api/images/{}/file{}", image_id, query);
}

LegacyFileMap load_legacy_files(SQLite::Database& library_db, const std::vector<std::int64_t>& ids) {
  LegacyFileMap files;
  for_each_id_chunk(ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
    SQLite::Statement query(library_db, fmt::format("SELECT image_id, original_path, file_status, watch_directory_id "
                                                    "FROM image_files WHERE image_id IN ({}) ORDER BY id",
                                                    placeholders));
    bind_ids(query, chunk);
    while (query.executeStep()) {
      std::int64_t image_id = 0;
      LegacyFile file;
      // A NULL watch directory is accepted because that field is optional; a NULL path or status
      // skips the row, and the image's next file row may then take its place.
      if (read_columns(query, image_id, file.path, file.status, file.watch_directory_id))
        files.try_emplace(image_id, std::move(file));
    }
  });
  return files;
}

// COALESCE falls back to the path only when the name is NULL; an empty name is kept as it is. If
// both are NULL the result is not text, and the directory is left out of the map.
std::unordered_map<std::int64_t, std::string> load_directory_names(SQLite::Database& library_db,
                                                                   const std::vector<std::int64_t>& directory_ids) {
  std::unordered_map<std::int64_t, std::string> names;
  for_each_id_chunk(directory_ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
    SQLite::Statement query(
        library_db,
        fmt::format("SELECT id, COALESCE(name, path) FROM watch_directories WHERE id IN ({})", placeholders));
    bind_ids(query, chunk);
    while (query.executeStep()) {
      std::int64_t id = 0;
      std::string name;
      if (read_columns(query, id, name)) names.emplace(id, std::move(name));
    }
  });
  return names;
}

json legacy_row_to_json(const LegacyImageRow& row, const LegacyFileMap& files,
                        const std::unordered_map<std::int64_t, std::string>& directory_names, const TagMap& tags,
                        std::optional<std::string_view> mounted_library) {
  const auto file = files.find(row.id);
  json directory_name = nullptr;
  // The name stays null if the image has no file row, if that row names no watch directory, or if
  // the directory is not in the map. The first two checks must come before the id is dereferenced.
  if (file != files.end() && file->second.watch_directory_id) {
    if (auto name = directory_names.find(*file->second.watch_directory_id); name != directory_names.end())
      directory_name = name->second;
  }

  json record = shared_members(row, tags);
  record["directory_id"] = nullptr;
  record["directory_name"] = std::move(directory_name);
  record["file_path"] = file != files.end() ? json(file->second.path) : json(nullptr);
  record["file_status"] = file != files.end() ? file->second.status : "unknown";
  record["is_favorite"] = row.is_favorite;
  record["rating"] = row.rating;
  // The query is empty for a library that is not mounted, so its URLs end at "/file" and
  // "/thumbnail". Otherwise only the encoded library id is added, with no directory or hash.
  const std::string query =
      mounted_library ? "?library_id=" + util::encode_uri_component(std::string(*mounted_library)) : std::string();
  record["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail{}", row.id, query);
  record["url"] = fmt::format("/api/images/{}/file{}", row.id, query);
  return record;
}

}  // namespace quillmarsh::services::catalog
