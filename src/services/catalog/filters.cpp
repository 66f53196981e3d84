/*
 * Turns an image list filter into SQL conditions with bound values. build_directory_conditions
 * works with tag ids and watch history looked up beforehand by resolve_tags and
 * load_watch_history, while build_legacy_conditions matches tags by name inside the query. Both
 * collect their parts in SqlConditions, which numbers the placeholders as values arrive, so the
 * values must later be bound in that same order by bind_values or RowScan::bind. When a builder
 * returns nothing, no image can match and there is no query to run; a filter field left unset adds
 * no condition.
 */
#include "services/catalog/filters.h"

#include "util/domain_error.h"
#include "services/importer/media_kinds.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_map>

namespace quillmarsh::services::catalog {
namespace {

// Matched by exact spelling. Both parse_rating_list and rating_condition check against this list,
// and its words hold no quote, so they can be quoted into SQL as they are.
constexpr std::array<std::string_view, 5> RATINGS = {"pg", "pg13", "r", "x", "xxx"};

// The importer's own lists, so the filter and the import never disagree on
// what an image is. The extensions are fixed words of the program, so they
// can stand in the SQL text.
template <std::size_t N>
std::string extension_condition(const std::array<std::string_view, N>& extensions) {
  // EXISTS asks whether one file of the image has a listed extension, so an image with several
  // files still appears once, which a join would not ensure.
  std::string list;
  for (auto extension : extensions) {
    if (!list.empty()) list += ",";
    list += fmt::format("'{}'", extension);
  }
  return "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_extension IN (" + list + "))";
}

// Built at the first call and then shared; the static lives as long as the program, so the
// reference stays valid.
const std::string& image_extension_condition() {
  static const std::string condition = extension_condition(services::importer::IMAGE_EXTENSIONS);
  return condition;
}

const std::string& video_extension_condition() {
  static const std::string condition = extension_condition(services::importer::VIDEO_EXTENSIONS);
  return condition;
}

std::string format_utc(std::time_t when) {
  std::tm utc{};
  // The _r form writes into the caller's struct and not into shared storage, so threads do not
  // disturb each other.
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one. The callers drop
// what they cannot use.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The whole list is bound as one JSON text and unpacked by json_each, so it takes a single
// placeholder whatever its length.
std::string json_text_array(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

// "watched" and "in_progress" select the history rows they name; any other
// status is "unwatched", which excludes every image with a history row.
const char* watched_rows(std::string_view status) {
  if (status == "watched") return "completed = 1";
  if (status == "in_progress") return "completed = 0 AND playback_position > 0";
  // A condition that is true for each row, so the text before it can end in WHERE or AND without a
  // special case.
  return "1 = 1";
}

// When both flags are set, favorites_only wins.
void add_favourites(SqlConditions& out, const ImageListFilter& filter) {
  if (filter.favorites_only)
    out.add("i.is_favorite = 1");
  else if (filter.exclude_favorites)
    out.add("i.is_favorite = 0");
}

// The bounds are compared crosswise to test whether the image's age range overlaps the wanted one.
// With 20 to 30 wanted, detected ages from 5 to 25 pass, since 25 >= 20 and 5 <= 30. Ages 10 and
// 40 pass too, though neither lies inside. An image without detected ages fails either test, as a
// comparison with NULL is not true.
void add_ages_and_faces(SqlConditions& out, const ImageListFilter& filter) {
  if (filter.min_age) out.add("i.max_detected_age >= ?{}", std::int64_t{*filter.min_age});
  if (filter.max_age) out.add("i.min_detected_age <= ?{}", std::int64_t{*filter.max_age});
  if (filter.has_faces) out.add(*filter.has_faces ? "i.num_faces > 0" : "(i.num_faces = 0 OR i.num_faces IS NULL)");
}

void add_timeframe(SqlConditions& out, const ImageListFilter& filter, std::chrono::system_clock::time_point now) {
  if (!filter.timeframe) return;
  // A timeframe word that is not known gives no cutoff and so does not narrow the list. julianday
  // on both sides compares moments and not letters, so a stored time may use a space or a "T"
  // before the hour.
  if (auto cutoff = timeframe_cutoff(*filter.timeframe, now))
    out.add("julianday(i.created_at) >= julianday(?{})", std::move(*cutoff));
}

void add_filename(SqlConditions& out, const ImageListFilter& filter) {
  // Searches the whole original path, so a folder name matches as well. The ESCAPE character has
  // to be the one like_containing puts in.
  if (filter.filename)
    out.add("EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.original_path LIKE ?{} ESCAPE '\\')",
            like_containing(*filter.filename));
}

void add_size_and_source(SqlConditions& out, const ImageListFilter& filter) {
  // With two arguments MIN is SQLite's scalar function, here the shorter side: 1920x1080 and
  // 1080x1920 both pass a minimum of 1080.
  if (filter.min_height) out.add("MIN(i.width, i.height) >= ?{}", std::int64_t{*filter.min_height});
  if (filter.orientation)
    if (auto orientation = orientation_condition(*filter.orientation)) out.add(*orientation);
  if (filter.min_duration) out.add("i.duration >= ?{}", std::int64_t{*filter.min_duration});
  if (filter.max_duration) out.add("i.duration <= ?{}", std::int64_t{*filter.max_duration});
  if (filter.import_source) {
    // Images without a source need IS NULL, because "=" is never true for NULL.
    if (*filter.import_source == "__unfiled__")
      out.add("i.import_source IS NULL");
    else
      out.add("i.import_source = ?{}", *filter.import_source);
  }
}

// A name without a tag is simply absent from the result, and the caller decides what that means.
std::unordered_map<std::string, std::int64_t> tag_ids_by_name(SQLite::Database& library_db,
                                                              const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::int64_t> ids;
  if (names.empty()) return ids;
  try {
    SQLite::Statement query(library_db, "SELECT id, name FROM tags WHERE name IN (SELECT value FROM json_each(?1))");
    query.bind(1, json_text_array(names));
    while (query.executeStep()) {
      const SQLite::Column id = query.getColumn(0);
      const SQLite::Column name = query.getColumn(1);
      // An SQLite column can hold a value of any type, so a row of unexpected types is passed over
      // instead of being converted.
      if (id.isInteger() && name.isText()) ids.emplace(name.getString(), id.getInt64());
    }
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
  return ids;
}

}  // namespace

std::string normalize_tag_name(std::string_view name) {
  std::string tag = util::to_lower_unicode(name);
  // Working byte by byte is fine in UTF-8, where a space byte never occurs inside a longer
  // character. Other kinds of whitespace stay as they are.
  std::replace(tag.begin(), tag.end(), ' ', '_');
  return tag;
}

std::vector<std::string> parse_tag_list(std::string_view text) {
  std::vector<std::string> tags;
  for (const auto& piece : split(text, ',')) {
    // Trimmed first, or the spaces at the edges would turn into underscores: " Red Hat , ,blue"
    // gives "red_hat" and "blue". Repeated tags are kept here and dealt with where they are
    // counted.
    std::string tag = normalize_tag_name(util::trim_unicode_whitespace(piece));
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

// Unknown words are dropped, so "r,foo,x" gives "r" and "x". If none is left, the empty list means
// no rating filter.
std::vector<std::string> parse_rating_list(std::string_view text) {
  std::vector<std::string> ratings;
  for (auto& piece : split(text, ','))
    if (std::find(RATINGS.begin(), RATINGS.end(), piece) != RATINGS.end()) ratings.push_back(std::move(piece));
  return ratings;
}

// Goes to local time, clears the clock and converts back. In a zone two hours ahead of UTC the
// result is 22:00:00 on the UTC day before.
std::string local_day_start_utc(std::chrono::system_clock::time_point instant) {
  const std::time_t when = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  localtime_r(&when, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // let the zone's rules say whether midnight was summer time
  return format_utc(std::mktime(&local));
}

std::optional<std::string> timeframe_cutoff(std::string_view timeframe, std::chrono::system_clock::time_point now) {
  using std::chrono::hours;
  if (timeframe == "today") return local_day_start_utc(now);
  // Unlike "today", these spans count back from this moment and not from a calendar border; a
  // month is 30 days and a year 365.
  std::chrono::system_clock::duration span;
  if (timeframe == "week")
    span = hours(24 * 7);
  else if (timeframe == "month")
    span = hours(24 * 30);
  else if (timeframe == "year")
    span = hours(24 * 365);
  else
    return std::nullopt;
  return format_utc(std::chrono::system_clock::to_time_t(now - span));
}

std::string json_id_array(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

void SqlConditions::add(std::string_view condition, SqlValue value) {
  add(condition, std::vector<SqlValue>{std::move(value)});
}

// Each "{}" receives the position of its value in the whole list: with two values already stored,
// "a = ?{}" becomes "a = ?3". The condition is a format string, so a literal brace in it would
// have to be doubled.
void SqlConditions::add(std::string_view condition, std::vector<SqlValue> values) {
  fmt::dynamic_format_arg_store<fmt::format_context> numbers;
  for (auto& value : values) {
    values_.push_back(std::move(value));
    // Read after the push, because SQLite counts parameters from 1.
    numbers.push_back(values_.size());
  }
  conditions_.push_back(fmt::vformat(condition, numbers));
}

// Without conditions the clause is empty, so it can be put into a query as it stands.
std::string SqlConditions::where_clause() const {
  std::string clause;
  for (const auto& condition : conditions_) {
    clause += clause.empty() ? "WHERE " : " AND ";
    clause += condition;
  }
  return clause;
}

std::string SqlConditions::joined() const {
  std::string text;
  for (const auto& condition : conditions_) {
    if (!text.empty()) text += " AND ";
    text += condition;
  }
  // "1" is true for each row, so the text can follow a WHERE or an AND even when nothing was
  // added.
  return text.empty() ? "1" : text;
}

// The first value goes to position `first`. SqlConditions numbers its placeholders from 1, so
// values for its text need a start of 1.
void bind_values(SQLite::Statement& statement, const std::vector<SqlValue>& values, int first) {
  int position = first;
  for (const auto& value : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
      statement.bind(position, static_cast<int64_t>(*number));
    else
      statement.bind(position, std::get<std::string>(value));
    ++position;
  }
}

void bind_values(db::CachedStatement& statement, const std::vector<SqlValue>& values, int first) {
  int position = first;
  for (const auto& value : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
      statement.bind(position, *number);
    else
      statement.bind(position, std::string_view(std::get<std::string>(value)));
    ++position;
  }
}

// "50%_a" becomes "%50\%\_a%". Unescaped, the wildcards in the text would match characters the
// user did not type; the backslash is escaped as well, since it would otherwise swallow the
// character after it.
std::string like_containing(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::optional<std::string> media_type_condition(bool want_images, bool want_videos) {
  if (want_images && want_videos) return std::nullopt;
  return want_images ? image_extension_condition() : video_extension_condition();
}

std::optional<std::string> rating_condition(const std::vector<std::string>& ratings) {
  if (ratings.empty()) return std::nullopt;
  std::string list;
  for (const auto& rating : ratings) {
    // Only the five fixed values get here (parse_rating_list), so they can
    // stand in the SQL text.
    if (std::find(RATINGS.begin(), RATINGS.end(), rating) == RATINGS.end()) continue;
    if (!list.empty()) list += ",";
    list += "'" + rating + "'";
  }
  // An empty list in the condition would leave only unrated images, so it counts as no filter
  // instead.
  if (list.empty()) return std::nullopt;
  // Unrated images pass whichever ratings are wanted. The brackets keep the OR together when the
  // condition is joined to others with AND.
  return "(i.rating IN (" + list + ") OR i.rating IS NULL)";
}

// An image without stored dimensions fits none of the three, and an unknown word gives no
// condition.
std::optional<std::string> orientation_condition(std::string_view orientation) {
  if (orientation == "landscape") return "i.width > i.height";
  if (orientation == "portrait") return "i.height > i.width";
  if (orientation == "square") return "i.width = i.height";
  return std::nullopt;
}

TagSelection resolve_tags(SQLite::Database& library_db, const ImageListFilter& filter) {
  TagSelection selection;
  if (!filter.tags.empty()) {
    const auto ids = tag_ids_by_name(library_db, filter.tags);
    for (const auto& name : filter.tags) {
      const auto found = ids.find(name);
      // No image can carry a tag that does not exist, so one unknown name settles the whole
      // selection. An unknown excluded tag, further down, is merely skipped, as it rules nothing
      // out.
      if (found == ids.end()) {
        selection.unsatisfiable = true;
        break;
      }
      // Repeats are dropped because build_directory_conditions compares the size of this list with
      // the number of distinct tags an image has.
      if (std::find(selection.required.begin(), selection.required.end(), found->second) == selection.required.end())
        selection.required.push_back(found->second);
    }
  }
  if (!filter.exclude_tags.empty()) {
    const auto ids = tag_ids_by_name(library_db, filter.exclude_tags);
    for (const auto& name : filter.exclude_tags)
      if (auto found = ids.find(name); found != ids.end()) selection.excluded.push_back(found->second);
  }
  return selection;
}

// Image ids are grouped under their directory, so each directory's query can be given its own
// list. For an unwatched filter the result holds the rows to leave out, not the ones to show.
WatchHistory load_watch_history(SQLite::Database& primary_db, std::string_view library_uuid,
                                std::string_view watched_status) {
  WatchHistory history;
  try {
    SQLite::Statement query(primary_db, fmt::format("SELECT directory_id, image_id FROM watch_history WHERE "
                                                    "library_id = ?1 AND directory_id IS NOT NULL AND {}",
                                                    watched_rows(watched_status)));
    query.bind(1, std::string(library_uuid));
    while (query.executeStep()) {
      const SQLite::Column directory = query.getColumn(0);
      const SQLite::Column image = query.getColumn(1);
      if (directory.isInteger() && image.isInteger()) history[directory.getInt64()].push_back(image.getInt64());
    }
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
  return history;
}

// An unset watched status returns at once without a query. Both limits are optional, so the
// parameters are named and no positions need counting; each is bound under the same test that
// added it to the text.
std::vector<std::int64_t> load_legacy_watch_history(SQLite::Database& primary_db, const ImageListFilter& filter,
                                                    const std::optional<std::string>& library_uuid) {
  std::vector<std::int64_t> ids;
  if (!filter.watched_status) return ids;
  try {
    std::string sql =
        fmt::format("SELECT image_id FROM watch_history WHERE {}", watched_rows(*filter.watched_status));
    if (filter.directory_id) sql += " AND directory_id = :directory";
    if (library_uuid) sql += " AND library_id = :library";
    SQLite::Statement query(primary_db, sql);
    if (filter.directory_id) query.bind(":directory", static_cast<int64_t>(*filter.directory_id));
    if (library_uuid) query.bind(":library", *library_uuid);
    while (query.executeStep())
      if (const SQLite::Column image = query.getColumn(0); image.isInteger()) ids.push_back(image.getInt64());
  } catch (const SQLite::Exception& e) {
    throw util::DomainError::from_sqlite(e);
  }
  return ids;
}

// Returns false when no image can match, which is the case for "watched" or "in_progress" with an
// empty history. For unwatched an empty history excludes nothing, so no condition is added and the
// answer is true.
bool add_watched_condition(SqlConditions& out, std::string_view watched_status,
                           const std::vector<std::int64_t>& history) {
  if (watched_status != "watched" && watched_status != "in_progress") {
    if (!history.empty()) out.add("i.id NOT IN (SELECT value FROM json_each(?{}))", json_id_array(history));
    return true;
  }
  if (history.empty()) return false;
  out.add("i.id IN (SELECT value FROM json_each(?{}))", json_id_array(history));
  return true;
}

RowScan::RowScan(SQLite::Database& db, const std::string& sql) : db_(db.getHandle()) {
  // If this throws, the destructor does not run, but nothing is left open: a failed prepare sets
  // the statement to null.
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK)
    throw SQLite::Exception(db_, sqlite3_errcode(db_));
}

RowScan::~RowScan() { sqlite3_finalize(statement_); }

// Positions start at 1 and follow the order of the values, matching the numbers SqlConditions::add
// wrote. SQLITE_TRANSIENT has SQLite copy each text, so the values need not outlive this call.
void RowScan::bind(const std::vector<SqlValue>& values) {
  int position = 1;
  for (const auto& value : values) {
    const auto* text = std::get_if<std::string>(&value);
    const int result =
        text ? sqlite3_bind_text(statement_, position, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT)
             : sqlite3_bind_int64(statement_, position, std::get<std::int64_t>(value));
    if (result != SQLITE_OK) throw SQLite::Exception(db_, result);
    ++position;
  }
}

// True means a row is ready to read and false that the rows are used up. An error throws, so it
// cannot pass for the end of the list.
bool RowScan::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw SQLite::Exception(db_, result);
}

std::optional<SqlConditions> build_directory_conditions(const ImageListFilter& filter, const TagSelection& tags,
                                                        const DirectoryScope& scope,
                                                        std::chrono::system_clock::time_point now) {
  SqlConditions out;
  out.add(DIRECTORY_LIVE_FILE_CONDITION);
  // Has to come before media_type_condition, which answers with the video condition when neither
  // kind is wanted.
  if (!scope.want_images && !scope.want_videos) return std::nullopt;
  if (auto media = media_type_condition(scope.want_images, scope.want_videos)) out.add(*media);

  if (filter.watched_status) {
    // Stands in for a directory without history: "watched" then matches nothing there, and
    // unwatched leaves nothing out.
    static const std::vector<std::int64_t> none;
    if (!add_watched_condition(out, *filter.watched_status, scope.watch_history ? *scope.watch_history : none))
      return std::nullopt;
  }

  add_favourites(out, filter);
  if (auto rating = rating_condition(filter.rating)) out.add(*rating);
  add_ages_and_faces(out, filter);
  add_timeframe(out, filter, now);
  add_filename(out, filter);

  // With tags 3 and 8 wanted, an image that has only tag 3 gives a count of 1, not 2, and is left
  // out.
  if (!filter.tags.empty()) {
    if (tags.unsatisfiable || tags.required.empty()) return std::nullopt;
    // PRIMARY KEY (image_id, tag_id) makes the row count per image the
    // number of distinct wanted tags it carries.
    out.add(
        "i.id IN (SELECT image_id FROM image_tags WHERE tag_id IN (SELECT value FROM json_each(?{}))"
        " GROUP BY image_id HAVING COUNT(*) = ?{})",
        std::vector<SqlValue>{json_id_array(tags.required), static_cast<std::int64_t>(tags.required.size())});
  }
  // One excluded tag is enough to drop an image, so nothing is counted here and repeated ids do no
  // harm.
  if (!tags.excluded.empty())
    out.add("i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id IN (SELECT value FROM json_each(?{})))",
            json_id_array(tags.excluded));

  add_size_and_source(out, filter);
  return out;
}

// Tag names are resolved by the join inside the query. A wanted name that does not exist just
// keeps the count short, so the query finds no rows and no early return is needed for it.
std::optional<SqlConditions> build_legacy_conditions(const ImageListFilter& filter,
                                                     const std::vector<std::int64_t>& watch_history,
                                                     const std::optional<visibility::DirectorySet>& visible,
                                                     std::chrono::system_clock::time_point now) {
  SqlConditions out;
  out.add(LIVE_FILE_CONDITION);
  if (auto media = media_type_condition(filter.want_images, filter.want_videos)) out.add(*media);

  if (filter.watched_status && !add_watched_condition(out, *filter.watched_status, watch_history))
    return std::nullopt;

  // No set means no limit, while an empty set means no directory may be seen and so no image can
  // match. Otherwise one file in a visible directory is enough for the image to appear.
  if (visible) {
    if (visible->empty()) return std::nullopt;
    out.add("i.id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN (SELECT value FROM json_each(?{})))",
            json_id_array(std::vector<std::int64_t>(visible->begin(), visible->end())));
  }

  add_favourites(out, filter);
  if (auto rating = rating_condition(filter.rating)) out.add(*rating);
  add_ages_and_faces(out, filter);
  add_timeframe(out, filter, now);
  add_filename(out, filter);

  if (!filter.tags.empty()) {
    // The count in HAVING must be that of distinct names: for "a", "a" and "b" an image reaches at
    // most 2, so asking for 3 would find nothing.
    std::vector<std::string> distinct;
    for (const auto& tag : filter.tags)
      if (std::find(distinct.begin(), distinct.end(), tag) == distinct.end()) distinct.push_back(tag);
    out.add(
        "i.id IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id"
        " WHERE t.name IN (SELECT value FROM json_each(?{})) GROUP BY it.image_id HAVING COUNT(*) = ?{})",
        std::vector<SqlValue>{json_text_array(distinct), static_cast<std::int64_t>(distinct.size())});
  }
  if (!filter.exclude_tags.empty())
    out.add(
        "i.id NOT IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id"
        " WHERE t.name IN (SELECT value FROM json_each(?{})))",
        json_text_array(filter.exclude_tags));

  add_size_and_source(out, filter);
  return out;
}

}  // namespace quillmarsh::services::catalog
