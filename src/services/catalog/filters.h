// The filters of the image list and the SQL conditions they become, for a
// directory database and for a library that still keeps its images in its
// own library.db (the legacy layout).
//
// Every request value is a bound parameter; only texts from fixed tables in
// this module (extensions, the five ratings) are written into the SQL. Lists
// of ids whose length the request does not bound (watch history, visible
// directories, tags) travel as one bound JSON array read with json_each, so
// no statement grows with them.
#pragma once

#include "db/statement_cache.h"
#include "services/visibility.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillmarsh::services::catalog {

struct ImageListFilter {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::vector<std::string> tags;          // as parse_tag_list makes them
  std::vector<std::string> exclude_tags;  // as parse_tag_list makes them
  std::vector<std::string> rating;        // as parse_rating_list makes them
  bool favorites_only = false;
  bool exclude_favorites = false;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  std::optional<std::int32_t> min_height;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<bool> has_faces;
  std::optional<std::string> timeframe;
  std::optional<std::string> filename;
  std::optional<std::string> orientation;
  std::optional<std::string> import_source;
  std::optional<std::string> watched_status;
  bool want_images = true;  // media_type is not "video"
  bool want_videos = true;  // media_type is not "image"
};

// A tag name as the tags table stores it: lower-cased by Unicode rules (a
// final capital sigma becomes ς), each blank U+0020 turned into '_'. Nothing
// is trimmed and other white space (tabs, no-break spaces) stays:
// " Blue Sky" gives _blue_sky.
std::string normalize_tag_name(std::string_view name);

// Split at ','; each piece trimmed of Unicode white space, then normalised
// as above; empty pieces dropped, order and duplicates kept.
// " Blue  Sky ,,RED" gives blue__sky and red.
std::vector<std::string> parse_tag_list(std::string_view text);

// Split at ','; only pieces that are exactly pg, pg13, r, x or xxx are kept,
// in order, duplicates included.
std::vector<std::string> parse_rating_list(std::string_view text);

// The start of a timeframe ("today": the local midnight that began today;
// "week", "month", "year": 7, 30 or 365 days before `now`) as UTC text
// "YYYY-MM-DD HH:MM:SS", to be compared with julianday() against stored
// times of any layout. Nothing for any other text.
std::optional<std::string> timeframe_cutoff(std::string_view timeframe, std::chrono::system_clock::time_point now);

// The local midnight that began the local day holding `instant`, as UTC text
// "YYYY-MM-DD HH:MM:SS".
std::string local_day_start_utc(std::chrono::system_clock::time_point instant);

// A JSON array of the ids, the bound value of an "IN (SELECT value FROM
// json_each(?N))" condition.
std::string json_id_array(const std::vector<std::int64_t>& ids);

using SqlValue = std::variant<std::int64_t, std::string>;

// Conditions joined by " AND " and their bound values in parameter order.
class SqlConditions {
 public:
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // `condition` holds "{}" where the value's parameter number goes.
  void add(std::string_view condition, SqlValue value);
  // `condition` holds one "{}" per value, in the values' order.
  void add(std::string_view condition, std::vector<SqlValue> values);

  // "WHERE a AND b", or "" when there is no condition.
  std::string where_clause() const;
  // "a AND b", or "1" when there is no condition.
  std::string joined() const;
  const std::vector<SqlValue>& values() const { return values_; }
  int next_parameter() const { return static_cast<int>(values_.size()) + 1; }
  std::size_t size() const { return conditions_.size(); }

 private:
  std::vector<std::string> conditions_;
  std::vector<SqlValue> values_;
};

// Binds `values` to ?first, ?first + 1, ...
void bind_values(SQLite::Statement& statement, const std::vector<SqlValue>& values, int first = 1);
void bind_values(db::CachedStatement& statement, const std::vector<SqlValue>& values, int first = 1);

// A statement read through SQLite's own interface, for loops that may see
// every row of a directory. Throws SQLite::Exception.
class RowScan {
 public:
  RowScan(SQLite::Database& db, const std::string& sql);
  ~RowScan();
  RowScan(const RowScan&) = delete;
  RowScan& operator=(const RowScan&) = delete;

  // Binds `values` to ?1, ?2, ...
  void bind(const std::vector<SqlValue>& values);
  // Moves to the next row; false after the last.
  bool step();
  sqlite3_stmt* raw() const { return statement_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// The condition every list starts with: the image still has a file that is
// neither missing nor discarded by curation. A library.db answers it with
// this probe per image; a directory database keeps the few images that fail
// it in a table of their own (kept by triggers whoever writes), so its lists
// walk a sort index without a probe per row.
inline constexpr const char* LIVE_FILE_CONDITION =
    "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_status != 'missing' "
    "AND f.curation_discarded_at IS NULL)";
inline constexpr const char* DIRECTORY_LIVE_FILE_CONDITION =
    "i.id NOT IN (SELECT image_id FROM images_without_live_file)";

// A LIKE pattern (used with ESCAPE '\') that matches any text containing
// `text` literally: its '%', '_' and '\' are escaped, not wildcards.
std::string like_containing(std::string_view text);

// The media-type condition: nothing when both kinds are wanted, the image
// extensions when only images are, else the video extensions.
std::optional<std::string> media_type_condition(bool want_images, bool want_videos);

// Unrated images pass any rating condition; nothing for an empty list.
std::optional<std::string> rating_condition(const std::vector<std::string>& ratings);

// "landscape", "portrait" or "square"; nothing for any other text.
std::optional<std::string> orientation_condition(std::string_view orientation);

// Tag names resolved to the ids of one library's tags table.
struct TagSelection {
  std::vector<std::int64_t> required;  // distinct ids of the wanted tags
  std::vector<std::int64_t> excluded;  // ids of the excluded tags that exist
  bool unsatisfiable = false;          // a wanted tag does not exist
};
// Throws DomainError Internal "Database error: {}".
TagSelection resolve_tags(SQLite::Database& library_db, const ImageListFilter& filter);

// The watch history of one library for a watched_status filter: directory id
// to the ids of its images that the status selects ("watched": completed,
// "in_progress": started and not completed, "unwatched": any history row).
// Every library's positions are kept in the primary library's database, so
// `primary_db` is a connection of the primary library whatever library is
// listed. Rows of other libraries and rows without a library are not read.
// Throws DomainError Internal "Database error: {}".
using WatchHistory = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;
WatchHistory load_watch_history(SQLite::Database& primary_db, std::string_view library_uuid,
                                std::string_view watched_status);

// The history ids for a library.db that keeps its images itself: the rows the
// status selects, of the filter's directory when it names one and of
// `library_uuid` when given (rows of any library, and rows without one,
// otherwise). Read from the primary library's database, like
// load_watch_history. Throws DomainError Internal "Database error: {}".
std::vector<std::int64_t> load_legacy_watch_history(SQLite::Database& primary_db, const ImageListFilter& filter,
                                                    const std::optional<std::string>& library_uuid);

// One directory database of one library, as condition building sees it.
struct DirectoryScope {
  std::int64_t directory_id = 0;
  bool want_images = true;  // the filter's want, and the directory shows images
  bool want_videos = true;  // the filter's want, and the directory shows videos
  // With a watched_status filter: the directory's ids from load_watch_history.
  const std::vector<std::int64_t>* watch_history = nullptr;
};

// The conditions for one directory database, or nothing when no image can
// match (a wanted tag missing, neither media kind wanted, watched or
// in-progress with no history). Runs no statement. The live-file condition
// comes first and is the only one when the filter asks for nothing.
std::optional<SqlConditions> build_directory_conditions(const ImageListFilter& filter, const TagSelection& tags,
                                                        const DirectoryScope& scope,
                                                        std::chrono::system_clock::time_point now);

// The watched-status condition for a directory's history ids; nothing to add
// for "unwatched" without history; false when no image can match.
bool add_watched_condition(SqlConditions& out, std::string_view watched_status,
                           const std::vector<std::int64_t>& history);

// The conditions for a library.db that holds the images itself, restricted
// to the visible directories; nothing when the visible set is empty or no
// image can match. `watch_history` holds the ids of load_legacy_watch_history
// when the filter has a watched_status. Runs no statement.
std::optional<SqlConditions> build_legacy_conditions(const ImageListFilter& filter,
                                                     const std::vector<std::int64_t>& watch_history,
                                                     const std::optional<visibility::DirectorySet>& visible,
                                                     std::chrono::system_clock::time_point now);

}  // namespace quillmarsh::services::catalog
