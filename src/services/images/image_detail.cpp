/*
 * Reads an image's row and file rows over a connection the caller passes in and turns them into
 * JSON, checking each column's stored type because SQLite lets a column hold values of another
 * type. The row read is strict: one mistyped value fails the whole record, through small
 * converters that differ in whether they accept NULL and how wide a number may be. The file list
 * is lenient and drops what it can't read, and counting a view swallows its database errors. The
 * functions keep no state between calls.
 */
#include "services/images/image_detail.h"

#include "util/domain_error.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace quillmarsh::services::images {
namespace {

using nlohmann::json;
using util::DomainError;

// read_detail_row fetches these by position, 0 to 21, so a column added or moved here shifts the
// index of those after it and the calls there must change with it.
constexpr const char* DETAIL_COLUMNS =
    "age_detection_data, created_at, detected_ages, file_hash, file_size, filename, height, id, import_source, "
    "is_favorite, max_detected_age, min_detected_age, model_name, negative_prompt, num_faces, original_filename, "
    "prompt, rating, seed, source_url, view_count, width";

// Only builds the error; the caller throws it. The message carries the column's name and leaves
// out the value.
DomainError unreadable(const SQLite::Column& column) {
  return DomainError::internal(
      fmt::format("Database error: column {} holds a value of the wrong type", column.getName()));
}

json text(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (!column.isText()) throw unreadable(column);
  return column.getString();
}

// NULL isn't text either, so a missing value throws here, where text() would give a JSON null.
json required_text(const SQLite::Column& column) {
  if (!column.isText()) throw unreadable(column);
  return column.getString();
}

// The seed is shown as text whatever a writer stored it as.
json seed_text(const SQLite::Column& column) {
  // SQLite converts a number to text on reading, so a stored integer 42 comes out as "42". A blob
  // is refused because its bytes need not be readable text.
  if (column.isNull()) return nullptr;
  if (column.isBlob()) throw unreadable(column);
  return column.getString();
}

// Checks the storage class and not the value, so a REAL 3.0 is refused although it is whole.
json integer(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (!column.isInteger()) throw unreadable(column);
  return column.getInt64();
}

// For values that must fit in 32 bits: 2147483647 passes, 2147483648 throws. NULL skips the range
// test, since a JSON null is no integer, and is returned as null.
json integer32(const SQLite::Column& column) {
  json value = integer(column);
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
      throw unreadable(column);
  }
  return value;
}

}  // namespace

std::optional<json> read_detail_row(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement query(db, fmt::format("SELECT {} FROM images WHERE id = ?1", DETAIL_COLUMNS));
    query.bind(1, image_id);
    if (!query.executeStep()) return std::nullopt;
    json record = json::object();
    record["age_detection_data"] = text(query.getColumn(0));
    record["created_at"] = text(query.getColumn(1));
    record["detected_ages"] = text(query.getColumn(2));
    record["file_hash"] = required_text(query.getColumn(3));
    record["file_size"] = integer(query.getColumn(4));
    record["filename"] = required_text(query.getColumn(5));
    record["height"] = integer32(query.getColumn(6));
    record["id"] = query.getColumn(7).getInt64();
    record["import_source"] = text(query.getColumn(8));
    const json favorite = integer(query.getColumn(9));
    // NULL counts as not a favourite, and any nonzero integer as one.
    record["is_favorite"] = favorite.is_number_integer() && favorite.get<std::int64_t>() != 0;
    // The record's key is shorter than the column's name, here and for the minimum below.
    record["max_age"] = integer32(query.getColumn(10));
    record["min_age"] = integer32(query.getColumn(11));
    record["model_name"] = text(query.getColumn(12));
    record["negative_prompt"] = text(query.getColumn(13));
    record["num_faces"] = integer32(query.getColumn(14));
    record["original_filename"] = text(query.getColumn(15));
    record["prompt"] = text(query.getColumn(16));
    record["rating"] = text(query.getColumn(17));
    record["seed"] = seed_text(query.getColumn(18));
    record["source_url"] = text(query.getColumn(19));
    const json views = integer32(query.getColumn(20));
    // A row never counted may hold NULL; it is shown as 0, the same start count_view gives it.
    record["view_count"] = views.is_null() ? json(0) : views;
    record["width"] = integer32(query.getColumn(21));
    return record;
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

void count_view(SQLite::Database& db, std::int64_t image_id) {
  try {
    // In SQL, NULL + 1 is NULL, so without COALESCE a NULL count would never start. Adding inside
    // one UPDATE also keeps two simultaneous views from both writing the same number.
    SQLite::Statement update(db, "UPDATE images SET view_count = COALESCE(view_count, 0) + 1 WHERE id = ?1");
    update.bind(1, image_id);
    update.exec();
  } catch (const SQLite::Exception&) {
    // A view that cannot be counted (a busy or read-only database) must not
    // keep the viewer from the image.
  }
}

json load_image_files(SQLite::Database& db, std::int64_t image_id) {
  json files = json::array();
  // Declared outside the try blocks so that preparing and stepping can fail differently: the first
  // throws, the second only ends the list.
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(db,
                  "SELECT original_path, file_exists, file_status FROM image_files WHERE image_id = ?1 ORDER BY id");
    query->bind(1, image_id);
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  try {
    while (query->executeStep()) {
      const SQLite::Column path = query->getColumn(0);
      const SQLite::Column exists = query->getColumn(1);
      const SQLite::Column status = query->getColumn(2);
      if (!path.isText() || !exists.isInteger() || !status.isText()) continue;
      files.push_back({{"exists", exists.getInt64() != 0}, {"path", path.getString()}, {"status", status.getString()}});
    }
  } catch (const SQLite::Exception&) {
    // A step that fails ends the list; the files read so far are shown.
  }
  return files;
}

}  // namespace quillmarsh::services::images
