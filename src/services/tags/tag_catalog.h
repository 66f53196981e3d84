// The tags of one library's library.db as its callers read and change them:
// autocomplete, the paged list, one tag, its category, and the overview.
//
// Names and typed texts are normalised as the tags table stores them
// (services::catalog::normalize_tag_name); a list's `q` keeps '%' and '_' as
// LIKE wildcards.
//
// Every call takes `visible`: null for an unrestricted caller, who reads the
// tags table as stored; else the counts of the tags the caller may see
// (visible_counts.h), which replace the stored counts everywhere, and a tag
// no visible image carries is "Tag not found", also for a category change.
// A restricted caller walks the same ordered rows as an unrestricted one and
// keeps those it may see: binding every visible id into the statements cost
// far more than the rows skipped. The list's walk is kept with the caller's
// counts while library.db is unchanged (VisibleTags::ordered_ids).
//
// Failures are util::DomainError: "Tag not found", an invalid category, and
// "Database error: …". All calls block.
#pragma once

#include "services/tags/visible_counts.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Database.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::tags {

inline constexpr std::array<std::string_view, 5> TAG_CATEGORIES = {"general", "character", "copyright", "artist",
                                                                   "meta"};

// Exactly one of TAG_CATEGORIES: no trimming, no case folding.
bool is_tag_category(std::string_view category);

// "Invalid category: <category>", the category clipped for echo.
util::DomainError invalid_category(std::string_view category);

struct Suggestion {
  std::string category;
  std::string name;
  std::int32_t post_count = 0;
};

// Names beginning with `typed`, then names containing it, the most used first;
// `limit` clamped to 1..50 (10 when absent).
std::vector<Suggestion> autocomplete(SQLite::Database& db, std::string_view typed, std::optional<std::int64_t> limit,
                                     const VisibleTags* visible);

struct ListFilter {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> sort;  // "name", "newest", else by count
};

struct ListedTag {
  std::string category;
  std::int64_t id = 0;
  std::string name;
  std::int32_t post_count = 0;
};

struct TagPage {
  std::int64_t page = 1;      // at least 1
  std::int64_t per_page = 50;  // 1..200
  std::vector<ListedTag> tags;
  std::int64_t total = 0;
};

TagPage list(SQLite::Database& db, const ListFilter& filter, const VisibleTags* visible);

struct TagDetail {
  std::string category;
  std::optional<std::string> created_at;
  std::int64_t id = 0;
  std::string name;
  std::int32_t post_count = 0;
};

TagDetail detail(SQLite::Database& db, std::string_view name, const VisibleTags* visible);

// Sets the category of the tag named `name` (already checked with
// is_tag_category); returns the normalised name.
std::string set_category(SQLite::Database& db, std::string_view name, const std::string& category,
                         const VisibleTags* visible);

struct Overview {
  std::map<std::string, std::int64_t> by_category;
  std::vector<std::pair<std::string, std::int32_t>> top_tags;  // name, count: the ten most used
  std::int64_t total = 0;
};

Overview overview(SQLite::Database& db, const VisibleTags* visible);

// Autocomplete's statement: ?1 the prefix pattern, ?2 the containing pattern,
// ?3 the limit; with `only_visible`, ?4 the JSON array of the tag ids the
// caller may see. Rows: name, category, post_count, id.
std::string autocomplete_sql(bool only_visible);

}  // namespace quillmarsh::services::tags
