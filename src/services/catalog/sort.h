// The orders of the image list: the thirteen sort names, the SQL that asks a
// database for its rows in an order, and the comparison that puts rows
// merged from several databases into that same order.
//
// Every order is total: its primary key, then the image id in the same
// direction; candidates equal in both keep their merged order. Times compare
// as instants: an image's time key is its file modification time (its
// creation time when that is NULL) converted by SQLite into one UTC layout
// with milliseconds, whatever layout the row was written in; a time that
// cannot be read is the smallest key. File names and folders compare by
// their Unicode full lower-case form, byte by byte; in SQL the databases'
// LOWER (ASCII letters only) picks each directory's first rows.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::catalog {

enum class ImageSortOrder {
  Newest,
  Oldest,
  Random,
  FolderDesc,
  FolderAsc,
  DurationShortest,
  DurationLongest,
  ResolutionLow,
  ResolutionHigh,
  FilesizeSmallest,
  FilesizeLargest,
  FilenameAsc,
  FilenameDesc,
};

// Exact, case-sensitive names ("newest", "filename_asc", ...); any other
// text, the empty one included, is Newest.
ImageSortOrder parse_sort_order(std::string_view text);

// The time key over the alias `i`, as the sort indexes of the directory
// databases spell it.
inline constexpr std::string_view TIME_KEY_SQL =
    "strftime('%Y-%m-%d %H:%M:%f', COALESCE(i.file_modified_at, i.created_at))";

// A reproducible shuffle: the constants of one directory's pseudo-random
// key, drawn from the client's seed, the library and the directory, so that
// every page of one seed cuts the same permutation.
struct ShuffleSeed {
  std::int64_t multiplier = 1;  // 1 .. 2^31 - 2
  std::int64_t offset = 0;      // 0 .. 2^31 - 2
  std::int64_t mix = 0;         // 0 .. 2^31 - 2
};
ShuffleSeed shuffle_seed(std::int64_t seed, std::string_view library_uuid, std::int64_t directory_id);

// How one directory database is asked for its candidates: the key column
// after "i.id" in the select list (empty when the order reads none), and
// the ORDER BY clause. With a shuffle seed, "random" orders by its seeded key,
// whose three constants are the numbered parameters from `first_parameter`.
struct SortSql {
  std::string key_column;
  std::string order_by;
};
SortSql sort_sql(ImageSortOrder order, bool seeded, int first_parameter);

// The time key's text ("YYYY-MM-DD HH:MM:SS.SSS") as milliseconds since
// 1970 UTC, which orders exactly as the text does; the smallest integer for
// anything else (no time, or one SQLite could not read).
std::int64_t time_key_millis(std::string_view text);

// One row of one directory's key statement: its id and its primary key.
// Trivially copyable; a text key lives in the directory's own text store.
struct MergeCandidate {
  std::int64_t id = 0;
  std::int64_t integer = 0;           // time key, size, pixel count or seeded shuffle key
  double number = 0.0;                // duration
  const std::string* text = nullptr;  // lower-cased file name or folder; null reads as empty
  std::uint32_t source = 0;           // which merged directory the row came from
  bool has_duration = false;          // a finite duration is stored
};

// Reads the key in `column` of the statement's current row (the key column
// of sort_sql's select list) into `candidate`. Text keys are kept in
// `texts`, whose elements never move.
void read_sort_key(ImageSortOrder order, sqlite3_stmt* statement, int column, std::deque<std::string>& texts,
                   MergeCandidate& candidate);

// Whether a goes before b in the order (primary key, then id). Equal
// candidates answer false both ways.
bool goes_before(ImageSortOrder order, bool seeded, const MergeCandidate& a, const MergeCandidate& b);

// Keeps what "ORDER BY RANDOM() LIMIT count OFFSET offset" keeps of the
// candidates: positions offset .. offset + count - 1 of a uniformly random
// permutation, drawn by a partial Fisher-Yates shuffle of that many.
void draw_at_random(std::vector<MergeCandidate>& candidates, std::int64_t offset, std::int64_t count);

// The candidates ranked offset .. offset + count - 1 when `lists` are
// concatenated in their order and sorted stably; fewer past the end. Lists
// already in order (the usual case: each is its directory's SQL order) are
// merged without sorting. An unseeded "random" gives those positions of a
// uniform shuffle of every match (drawing only them), from a per-thread
// generator seeded by the system's random source: list k is then a uniform
// sample of `totals[k]` matches (all of them, or at least offset + count),
// and each list stands for its own total; without totals, for its size.
std::vector<MergeCandidate> select_page(ImageSortOrder order, bool seeded,
                                        const std::vector<std::span<const MergeCandidate>>& lists, std::int64_t offset,
                                        std::int64_t count, std::span<const std::int64_t> totals = {});

}  // namespace quillmarsh::services::catalog
