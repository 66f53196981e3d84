/*
 * Turns rows of watch_directories into JSON, as a list over one or all libraries or as a single
 * record by id. Columns are read through small helpers that throw UnreadableColumn when a value
 * has the wrong type; the list drops such a row, while the single read answers with an internal
 * error. List rows pass the visibility and media filters, gather in one vector across libraries,
 * and are sorted together by name at the end.
 */
#include "services/directories/listing.h"

#include "services/catalog/libraries.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <vector>

namespace quillmarsh::services::directories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using util::DomainError;

// A column that does not hold what the record needs.
struct UnreadableColumn {};

// SQLite types belong to the value, not the column, and getInt64 would convert silently, reading
// the text "abc" as 0. Hence the type test first; NULL and REAL values are refused too.
std::int64_t required_integer(const SQLite::Column& column) {
  if (!column.isInteger()) throw UnreadableColumn{};
  return column.getInt64();
}

std::string required_text(const SQLite::Column& column) {
  if (!column.isText()) throw UnreadableColumn{};
  return column.getString();
}

// NULL is the one departure allowed: a value of another type, such as a blob, still throws.
std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return required_text(column);
}

std::optional<std::int64_t> optional_integer(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return required_integer(column);
}

// 0 gives false, any other integer true, and NULL the default the caller names.
bool flag_or(const SQLite::Column& column, bool when_null) {
  const auto value = optional_integer(column);
  return value ? *value != 0 : when_null;
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// stat follows links, so a link whose target is gone counts as missing, and so does a path that
// cannot be reached for lack of permission. A plain file counts as existing.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The last component of `path` when it is an ordinary, valid UTF-8 name;
// otherwise the whole path.
std::string display_name(const std::string& path) {
  // A trailing slash yields an empty last component, which is skipped along with ".":
  // "/srv/photos/" gives "photos". "/srv/.." ends in ".." and "/" in the root itself, so both come
  // back whole.
  fs::path last;
  for (const auto& component : fs::path(path))
    if (!component.empty() && component != ".") last = component;
  const bool ordinary = !last.empty() && last != ".." && last != "/";
  if (!ordinary || !util::is_valid_utf8(last.native())) return path;
  return last.native();
}

// Per cent with one decimal, halves away from zero; 0 without images.
double share(std::int64_t count, std::int64_t total) {
  if (total < 1) return 0.0;
  // The extra factor of 10 keeps one decimal through the rounding: 2 of 3 is 66.67 per cent, 666.7
  // rounds to 667, and the result is 66.7.
  return std::round(static_cast<double>(count) / static_cast<double>(total) * 100.0 * 10.0) / 10.0;
}

// directory_record reads these columns by position, so a change of order here must be made there
// too. The music count is taken from music_tracks at each query, whereas the image, tagged and
// favorited counts are stored columns.
constexpr const char* LIST_SQL =
    "SELECT id, path, name, enabled, recursive, auto_tag, auto_age_detect, last_scanned_at, created_at, "
    "public_access, show_images, show_videos, parent_path, metadata_format, family_safe, lan_visible, "
    "image_count, tagged_count, favorited_count, show_music, "
    "(SELECT COUNT(*) FROM music_tracks WHERE directory_id = watch_directories.id AND is_available = 1) "
    "FROM watch_directories";

// Every column is read before the record is built, so an unreadable one throws with nothing half
// made.
json directory_record(SQLite::Statement& row, const std::string& library_uuid) {
  const std::int64_t id = required_integer(row.getColumn(0));
  std::string path = required_text(row.getColumn(1));
  const auto stored_name = optional_text(row.getColumn(2));
  const bool enabled = required_integer(row.getColumn(3)) != 0;
  const bool recursive = required_integer(row.getColumn(4)) != 0;
  const bool auto_tag = required_integer(row.getColumn(5)) != 0;
  const bool auto_age_detect = required_integer(row.getColumn(6)) != 0;
  const auto last_scanned_at = optional_text(row.getColumn(7));
  const auto created_at = optional_text(row.getColumn(8));
  // NULL leaves public access off, while the other flags read this way default to on.
  const bool public_access = flag_or(row.getColumn(9), false);
  const bool show_images = flag_or(row.getColumn(10), true);
  const bool show_videos = flag_or(row.getColumn(11), true);
  optional_text(row.getColumn(12));  // parent_path: must read as text, is not reported
  const std::string metadata_format = optional_text(row.getColumn(13)).value_or("auto");
  const bool family_safe = flag_or(row.getColumn(14), true);
  const bool lan_visible = flag_or(row.getColumn(15), true);
  const std::int64_t image_count = optional_integer(row.getColumn(16)).value_or(0);
  const std::int64_t tagged_count = optional_integer(row.getColumn(17)).value_or(0);
  const std::int64_t favorited_count = optional_integer(row.getColumn(18)).value_or(0);
  const bool show_music = flag_or(row.getColumn(19), true);
  // COUNT(*) gives 0 rather than NULL for a directory without tracks, so no default is needed.
  const std::int64_t music_count = required_integer(row.getColumn(20));

  // Braced lists are evaluated left to right, so "name" and "path_exists" read `path` before
  // "path" moves it away; keep that order. The folder's own name stands in for a NULL name, but a
  // stored empty name is kept.
  return {{"auto_age_detect", auto_age_detect},
          {"auto_tag", auto_tag},
          {"created_at", text_or_null(created_at)},
          {"enabled", enabled},
          {"family_safe", family_safe},
          {"favorited_count", favorited_count},
          {"favorited_pct", share(favorited_count, image_count)},
          {"id", id},
          {"image_count", image_count},
          {"lan_visible", lan_visible},
          {"last_scanned_at", text_or_null(last_scanned_at)},
          {"library_id", library_uuid},
          {"metadata_format", metadata_format},
          {"music_count", music_count},
          {"name", stored_name.value_or(display_name(path))},
          {"path_exists", path_exists(path)},
          {"path", std::move(path)},
          {"public_access", public_access},
          {"recursive", recursive},
          {"show_images", show_images},
          {"show_music", show_music},
          {"show_videos", show_videos},
          {"tagged_count", tagged_count},
          {"tagged_pct", share(tagged_count, image_count)},
          {"uses_per_directory_db", true}};
}

// The flags decide, not the counts: a directory with show_images set is listed for "image" even
// when it holds none. Text other than "image" and "video" is judged by show_music.
bool shows_media(const json& record, const std::optional<std::string>& media_type) {
  if (!media_type) return true;
  if (*media_type == "image") return record["show_images"].get<bool>();
  if (*media_type == "video") return record["show_videos"].get<bool>();
  return record["show_music"].get<bool>();
}

void append_library_directories(const db::library::Library& library, const std::optional<std::string>& media_type,
                                const visibility::Viewer& viewer, std::vector<json>& out) {
  auto connection = catalog::connect(library.pool());
  // Loaded once for the library, so each row needs just a lookup.
  const auto visible = visibility::load_visible_directory_ids(*connection, viewer);
  // Held in an optional so that preparing has its own try: a failure there fails the whole list,
  // while a failure in stepping ends this library's rows and keeps those already gathered.
  std::optional<SQLite::Statement> rows;
  try {
    rows.emplace(*connection, LIST_SQL);
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  try {
    while (rows->executeStep()) {
      json record;
      try {
        record = directory_record(*rows, library.uuid());
      } catch (const UnreadableColumn&) {
        continue;
      }
      if (visibility::allows(visible, record["id"].get<std::int64_t>()) && shows_media(record, media_type))
        out.push_back(std::move(record));
    }
  } catch (const SQLite::Exception&) {
    // A row that cannot be stepped over ends this library's rows; the list goes on.
  }
}

// A given id yields a list of one, so the caller's loop serves both cases.
std::vector<db::library::LibraryHandle> listed_libraries(const db::library::LibraryRegistry& libraries,
                                                         const std::optional<std::string>& library_id) {
  if (!library_id) return libraries.all_libraries();
  return {catalog::resolve_library(libraries, *library_id)};
}

}  // namespace

json list_directories(const db::library::LibraryRegistry& libraries, const std::optional<std::string>& library_id,
                      const std::optional<std::string>& media_type, const visibility::Viewer& viewer) {
  std::vector<json> records;
  for (const auto& library : listed_libraries(libraries, library_id))
    append_library_directories(*library, media_type, viewer, records);

  // Keys are built once per record instead of at each comparison. The name can be taken as a
  // string reference because directory_record always sets it from a string.
  std::vector<util::NaturalKey> keys;
  keys.reserve(records.size());
  for (const auto& record : records) keys.push_back(util::natural_key(record["name"].get_ref<const std::string&>()));
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  // Positions are sorted, not records, so keys[i] keeps matching records[i]: names b, a, a give
  // the order 1, 2, 0. Being stable, the sort leaves equal names in library order, then row order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return util::natural_key_less(keys[a], keys[b]); });

  json directories = json::array();
  // Each position occurs once in `order`, so no record is moved from twice.
  for (const auto index : order) directories.push_back(std::move(records[index]));
  return {{"directories", std::move(directories)}};
}

// Unlike the list, this leaves a NULL name as null and reports neither counts nor the library's
// id.
json read_directory(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = catalog::connect(library.pool());
  try {
    SQLite::Statement query(*connection,
                            "SELECT id, path, name, enabled, recursive, auto_tag, auto_age_detect, last_scanned_at, "
                            "created_at, public_access, show_images, show_videos, metadata_format, family_safe, "
                            "lan_visible, show_music FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    // Neither catch below takes a DomainError, so this one reaches the caller unchanged.
    if (!query.executeStep()) throw DomainError::not_found("Directory not found");
    try {
      std::string path = required_text(query.getColumn(1));
      // Positions follow the SELECT above, not LIST_SQL: without parent_path, metadata_format is
      // column 12 here and 13 there.
      json answer = {{"auto_age_detect", required_integer(query.getColumn(6)) != 0},
                     {"auto_tag", required_integer(query.getColumn(5)) != 0},
                     {"created_at", text_or_null(optional_text(query.getColumn(8)))},
                     {"enabled", required_integer(query.getColumn(3)) != 0},
                     {"family_safe", flag_or(query.getColumn(13), true)},
                     {"id", required_integer(query.getColumn(0))},
                     {"lan_visible", flag_or(query.getColumn(14), true)},
                     {"last_scanned_at", text_or_null(optional_text(query.getColumn(7)))},
                     {"metadata_format", optional_text(query.getColumn(12)).value_or("auto")},
                     {"name", text_or_null(optional_text(query.getColumn(2)))},
                     {"public_access", flag_or(query.getColumn(9), false)},
                     {"recursive", required_integer(query.getColumn(4)) != 0},
                     {"show_images", flag_or(query.getColumn(10), true)},
                     {"show_music", flag_or(query.getColumn(15), true)},
                     {"show_videos", flag_or(query.getColumn(11), true)}};
      // Must come before the move on the next line, which empties `path`.
      answer["path_exists"] = path_exists(path);
      answer["path"] = std::move(path);
      return answer;
    } catch (const UnreadableColumn&) {
      // A single requested row cannot be passed over as in the list, so a wrong type becomes an
      // error.
      throw DomainError::internal("Database error: a column of the directory does not hold its type");
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

}  // namespace quillmarsh::services::directories
