/*
 * Answers tag queries and category changes with SQL on the tags table, along one of two routes
 * chosen by whether `visible` is null. Without it, SQLite does the ordering, limiting and
 * counting, and stored counts are used. With it, rows are matched by id against the caller's own
 * counts, a tag whose count is 0 is treated as absent, and totals, pages and rankings are worked
 * out from what remains. Failures while preparing or binding a statement become a DomainError, but
 * a failure midway through rows read with `next_row` only cuts the result short.
 */
#include "services/tags/tag_catalog.h"

#include "services/catalog/filters.h"
#include "services/catalog/record.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

namespace quillmarsh::services::tags {

namespace {

using catalog::normalize_tag_name;
using util::DomainError;

// Steps through a statement whose rows are read one by one: false after the
// last row and when stepping fails (the rows read so far stand).
bool next_row(SQLite::Statement& query) {
  try {
    return query.executeStep();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// A visible count as the 32-bit `post_count` of an answer: its low 32 bits.
std::int32_t as_post_count(std::int64_t count) {
  // The casts go through unsigned types so that a count too large for 32 bits wraps instead of
  // failing: 4294967297 becomes 1, and 3000000000 becomes -1294967296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count)));
}

// The result is spliced into SQL text, so it is one of three fixed strings and the caller's own
// text never gets in. An absent or unknown sort compares unequal to both names and falls through
// to the count order.
std::string order_clause(const std::optional<std::string>& sort) {
  if (sort == "name") return "ORDER BY name ASC";
  if (sort == "newest") return "ORDER BY created_at DESC";
  return "ORDER BY post_count DESC";
}

// A row of id, name, category, post_count as a listed tag; nothing for a row
// that cannot be shown. `visible_count` replaces the stored count.
std::optional<ListedTag> listed(SQLite::Statement& row, std::optional<std::int64_t> visible_count) {
  const SQLite::Column id = row.getColumn(0);
  const SQLite::Column name = row.getColumn(1);
  const SQLite::Column category = row.getColumn(2);
  auto post_count = catalog::column_int32(row.getColumn(3));
  // SQLite columns may hold a value of another type than declared, hence the checks. The stored
  // count is tested before `visible_count` replaces it, so a row with an unusable stored count is
  // left out for restricted callers too.
  if (!id.isInteger() || !name.isText() || !category.isText() || !post_count) return std::nullopt;
  if (visible_count) post_count = as_post_count(*visible_count);
  return ListedTag{category.getString(), id.getInt64(), name.getString(), *post_count};
}

// The page of the tags a restricted caller may see: the visible ids in the
// sort's order (the sort's index holds the ordered rows, walked once and
// kept with the caller's counts while library.db is unchanged) give the
// total and the page's ids, whose rows are then read.
void list_visible(SQLite::Database& db, const catalog::SqlConditions& conditions, const ListFilter& filter,
                  const VisibleTags& visible, std::optional<std::int64_t> offset, TagPage& page) {
  const std::string sql = fmt::format("SELECT id FROM tags {} {}", conditions.where_clause(), order_clause(filter.sort));
  nlohmann::json values = nlohmann::json::array();
  for (const auto& value : conditions.values()) std::visit([&](const auto& v) { values.push_back(v); }, value);
  // The key needs the bound values as well as the SQL, because searches for "cat" and "dog"
  // produce the same statement text with only placeholders in it. The file name keeps the
  // databases of different libraries apart.
  const auto ordered = visible.ordered_ids(db.getFilename(), sql + '\n' + values.dump(), [&](TagIds& ids) {
    SQLite::Statement walk(db, sql);
    catalog::bind_values(walk, conditions.values());
    try {
      while (walk.executeStep()) {
        const std::int64_t id = walk.getColumn(0).getInt64();
        if (visible.count_of(id) != 0) ids.push_back(id);
      }
    } catch (const SQLite::Exception&) {
      return false;  // the rows read so far stand, for this answer only
    }
    return true;
  });
  page.total = static_cast<std::int64_t>(ordered->size());
  // The total is already set, so a page past the end still reports it. An absent offset means that
  // the multiplication in `list` overflowed. This check also keeps the iterator arithmetic below
  // inside the id list.
  if (!offset || *offset >= page.total) return;
  const auto first = ordered->begin() + *offset;
  // The last page may be short: with 120 visible ids, 50 per page and offset 100, min(50, 20)
  // takes 20 ids.
  const std::vector<std::int64_t> page_ids(first, first + std::min(page.per_page, page.total - *offset));

  SQLite::Statement rows(db,
                         "SELECT id, name, category, post_count FROM tags WHERE id IN (SELECT value FROM json_each(?1))");
  rows.bind(1, catalog::json_id_array(page_ids));
  // The IN lookup promises no order, so rows are gathered by id here and then emitted in the order
  // of `page_ids`. An id whose row is missing or cannot be shown is skipped, which can leave fewer
  // tags than ids although the total still counts it.
  std::unordered_map<std::int64_t, std::optional<ListedTag>> found;
  while (next_row(rows)) {
    const std::int64_t id = rows.getColumn(0).getInt64();
    found[id] = listed(rows, visible.count_of(id));
  }
  for (const auto id : page_ids)
    if (auto tag = found.find(id); tag != found.end() && tag->second) page.tags.push_back(std::move(*tag->second));
}

}  // namespace

bool is_tag_category(std::string_view category) {
  return std::find(TAG_CATEGORIES.begin(), TAG_CATEGORIES.end(), category) != TAG_CATEGORIES.end();
}

DomainError invalid_category(std::string_view category) {
  return DomainError::invalid(fmt::format("Invalid category: {}", util::clip_for_echo(category)));
}

std::vector<Suggestion> autocomplete(SQLite::Database& db, std::string_view typed, std::optional<std::int64_t> limit,
                                     const VisibleTags* visible) {
  std::vector<Suggestion> suggestions;
  if (visible && visible->counts.empty()) return suggestions;
  const std::string name = normalize_tag_name(typed);
  // An absent limit gives 10, 0 is raised to 1 and 500 is lowered to 50.
  const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(limit.value_or(10), 1, 50));
  // Held in an optional so that it can be built inside the try block, where errors are thrown on,
  // and still be stepped after it, where an error just ends the suggestions.
  std::optional<SQLite::Statement> statement;
  try {
    // A restricted caller reads the same ordered matches, unlimited, and keeps the first it may see.
    statement.emplace(db, autocomplete_sql(false));
    statement->bind(1, name + "%");
    statement->bind(2, "%" + name + "%");
    // A negative LIMIT means no limit in SQLite. A restricted caller needs that: if the first 10
    // matches were all hidden, a limit of 10 in the statement would leave nothing, though later
    // matches may be visible.
    statement->bind(3, visible ? std::int64_t{-1} : static_cast<std::int64_t>(wanted));
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  // The size is tested first, so no further row is stepped to once enough are found. For an
  // unrestricted caller the statement has already applied the limit, so a row skipped below is not
  // made up for by a later one.
  while (suggestions.size() < wanted && next_row(*statement)) {
    const SQLite::Column name_column = statement->getColumn(0);
    const SQLite::Column category = statement->getColumn(1);
    auto post_count = catalog::column_int32(statement->getColumn(2));
    if (!name_column.isText() || !category.isText() || !post_count) continue;
    if (visible) {
      const auto count = visible->count_of(statement->getColumn(3).getInt64());
      if (count == 0) continue;
      post_count = as_post_count(count);
    }
    suggestions.push_back({category.getString(), name_column.getString(), *post_count});
  }
  return suggestions;
}

TagPage list(SQLite::Database& db, const ListFilter& filter, const VisibleTags* visible) {
  catalog::SqlConditions conditions;
  if (filter.q) conditions.add("name LIKE ?{}", "%" + normalize_tag_name(*filter.q) + "%");
  if (filter.category) {
    // Checked before the early return for callers who see no tags, so a wrong category is an error
    // for them as well.
    if (!is_tag_category(*filter.category)) throw invalid_category(*filter.category);
    conditions.add("category = ?{}", *filter.category);
  }

  TagPage page;
  page.page = std::max<std::int64_t>(filter.page.value_or(1), 1);
  page.per_page = std::clamp<std::int64_t>(filter.per_page.value_or(50), 1, 200);
  if (visible && visible->counts.empty()) return page;
  // A page so far out that its first row is past every 64-bit offset holds nothing.
  std::int64_t offset = 0;
  // Page 3 with 50 per page starts at offset 100. Both factors are non-negative after the clamping
  // above, so only a huge page number can overflow, and then `offset` must not be used.
  const bool beyond = __builtin_mul_overflow(page.page - 1, page.per_page, &offset);

  try {
    if (visible) {
      list_visible(db, conditions, filter, *visible, beyond ? std::nullopt : std::optional(offset), page);
      return page;
    }
    const std::string where = conditions.where_clause();
    SQLite::Statement total(db, "SELECT COUNT(*) FROM tags " + where);
    catalog::bind_values(total, conditions.values());
    // Stepped directly rather than through `next_row`, so a failed count becomes an error instead
    // of a total of 0.
    if (total.executeStep()) page.total = total.getColumn(0).getInt64();
    // Comes after the count so that a page beyond every offset still carries the real total.
    if (beyond) return page;

    // The paging parameters follow those of the filters: with both `q` and `category` set they are
    // ?3 and ?4, with neither ?1 and ?2. The values bound below must use the same numbers.
    const int first_paging = conditions.next_parameter();
    SQLite::Statement rows(db, fmt::format("SELECT id, name, category, post_count FROM tags {} {} LIMIT ?{} OFFSET ?{}",
                                           where, order_clause(filter.sort), first_paging, first_paging + 1));
    catalog::bind_values(rows, conditions.values());
    rows.bind(first_paging, page.per_page);
    rows.bind(first_paging + 1, offset);
    while (next_row(rows))
      if (auto tag = listed(rows, std::nullopt)) page.tags.push_back(std::move(*tag));
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return page;
}

TagDetail detail(SQLite::Database& db, std::string_view name, const VisibleTags* visible) {
  TagDetail tag;
  try {
    SQLite::Statement select(db, "SELECT id, name, category, post_count, created_at FROM tags WHERE name = ?1");
    select.bind(1, normalize_tag_name(name));
    if (!select.executeStep()) throw DomainError::not_found("Tag not found");
    const SQLite::Column created_at = select.getColumn(4);
    tag.category = select.getColumn(2).getString();
    if (!created_at.isNull()) tag.created_at = created_at.getString();
    tag.id = select.getColumn(0).getInt64();
    tag.name = select.getColumn(1).getString();
    // A restricted caller sees the visible count, and nothing of a tag only hidden images carry: not even that
    // its stored count is damaged.
    if (!visible) {
      const auto post_count = catalog::column_int32(select.getColumn(3));
      if (!post_count) throw DomainError::internal("Database error: post_count is not a 32-bit integer");
      tag.post_count = *post_count;
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  if (visible) {
    // Gives the same error as a name that does not exist, so the caller cannot tell a hidden tag
    // from a missing one.
    const std::int64_t count = visible->count_of(tag.id);
    if (count == 0) throw DomainError::not_found("Tag not found");
    tag.post_count = as_post_count(count);
  }
  return tag;
}

std::string set_category(SQLite::Database& db, std::string_view name, const std::string& category,
                         const VisibleTags* visible) {
  const std::string normalised = normalize_tag_name(name);
  try {
    if (visible) {
      // A tag only hidden images carry is not there for this caller, to read or to change.
      SQLite::Statement select(db, "SELECT id FROM tags WHERE name = ?1");
      select.bind(1, normalised);
      // The order of the two tests matters: a column may be read only after a step that returned a
      // row.
      if (!select.executeStep() || visible->count_of(select.getColumn(0).getInt64()) == 0)
        throw DomainError::not_found("Tag not found");
    }
    SQLite::Statement update(db, "UPDATE tags SET category = ?1 WHERE name = ?2");
    update.bind(1, category);
    update.bind(2, normalised);
    // `exec` returns the number of rows the UPDATE matched, so 0 means that no tag has this name.
    // Setting the category a tag already has still counts as one row and succeeds.
    if (update.exec() == 0) throw DomainError::not_found("Tag not found");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return normalised;
}

Overview overview(SQLite::Database& db, const VisibleTags* visible) {
  Overview result;
  if (!visible) {
    try {
      SQLite::Statement count(db, "SELECT COUNT(*) FROM tags");
      if (count.executeStep()) result.total = count.getColumn(0).getInt64();
      SQLite::Statement categories(db, "SELECT category, COUNT(*) FROM tags GROUP BY category");
      while (next_row(categories)) {
        const SQLite::Column category = categories.getColumn(0);
        // A row whose category is not text is left out here but counted in `total`, so the
        // categories may add up to less than the total. In the restricted branch below such a row
        // is left out of both.
        if (category.isText()) result.by_category[category.getString()] = categories.getColumn(1).getInt64();
      }
      SQLite::Statement top(db, "SELECT name, post_count FROM tags ORDER BY post_count DESC LIMIT 10");
      while (next_row(top)) {
        const SQLite::Column name = top.getColumn(0);
        const auto post_count = catalog::column_int32(top.getColumn(1));
        // The LIMIT has already been applied, so a skipped row leaves fewer than ten top tags.
        if (name.isText() && post_count) result.top_tags.emplace_back(name.getString(), *post_count);
      }
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
    return result;
  }

  // A restricted caller's vocabulary is the tags it may see, ranked by what it may see.
  struct Seen {
    std::string name;
    // Kept at 64 bits so that ranking uses the true count. A count of 3000000000 still comes
    // first, although it turns negative when cut to 32 bits for the answer.
    std::int64_t count;
  };
  std::vector<Seen> seen;
  if (!visible->counts.empty()) {
    try {
      SQLite::Statement rows(db, "SELECT id, name, category FROM tags WHERE id IN (SELECT value FROM json_each(?1))");
      rows.bind(1, visible->ids_json);
      while (next_row(rows)) {
        const SQLite::Column name = rows.getColumn(1);
        const SQLite::Column category = rows.getColumn(2);
        if (!name.isText() || !category.isText()) continue;
        ++result.total;
        ++result.by_category[category.getString()];
        seen.push_back({name.getString(), visible->count_of(rows.getColumn(0).getInt64())});
      }
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  // Marks the end of the part to be sorted: 25 seen tags give the first 10, 3 give all 3, and none
  // gives an empty range, for which the sort and the loop do nothing.
  const auto ranked = seen.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(seen.size(), 10));
  std::partial_sort(seen.begin(), ranked, seen.end(), [](const Seen& a, const Seen& b) {
    // Equal counts fall back to the name, which keeps the choice and order of the top ten
    // independent of the order in which the rows were read.
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  for (auto it = seen.begin(); it != ranked; ++it) result.top_tags.emplace_back(it->name, as_post_count(it->count));
  return result;
}

std::string autocomplete_sql(bool only_visible) {
  // Restricted callers choose among the tags they may see: one bound list, however long.
  const char* visible = only_visible ? " AND id IN (SELECT value FROM json_each(?4))" : "";
  // Prefix matches get priority 0 and other matches 1, so for "cat" the name "cat_ears" precedes
  // "black_cat" however often the latter is used. The NOT LIKE ?1 in the second half keeps a
  // prefix match from appearing twice, since UNION ALL does not remove duplicates. `{0}` puts the
  // visibility condition into both halves.
  return fmt::format(
      "SELECT name, category, post_count, id FROM (\n"
      "                SELECT id, name, category, post_count, 0 AS priority\n"
      "                FROM tags WHERE name LIKE ?1{0}\n"
      "                UNION ALL\n"
      "                SELECT id, name, category, post_count, 1 AS priority\n"
      "                FROM tags WHERE name LIKE ?2 AND name NOT LIKE ?1{0}\n"
      "            ) ORDER BY priority, post_count DESC LIMIT ?3",
      visible);
}

}  // namespace quillmarsh::services::tags
