#include "routes/tags.h"

#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "services/catalog/filters.h"
#include "services/catalog/record.h"
#include "services/tags/visible_counts.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillmarsh::routes::tags {

struct TagListQuery {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> sort;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(TagListQuery, OPTIONAL(q), OPTIONAL(category), OPTIONAL(page), OPTIONAL(per_page), OPTIONAL(sort),
                  OPTIONAL(library_id));

struct TagAutocompleteQuery {
  std::string q;
  std::optional<std::int64_t> limit;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(TagAutocompleteQuery, REQUIRED(q), OPTIONAL(limit), OPTIONAL(library_id));

struct TagCategoryQuery {
  std::string category;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(TagCategoryQuery, REQUIRED(category), OPTIONAL(library_id));

struct LibraryQuery {
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(LibraryQuery, OPTIONAL(library_id));

namespace {

using nlohmann::json;
using server::AppError;
using services::catalog::normalize_tag_name;
using services::tags::TagCounts;
using services::tags::VisibleTags;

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
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count)));
}

// What every route does first on the blocking pool: the library, one
// connection of its library.db for the whole request, and the caller's scope.
struct TagRequest {
  db::library::LibraryHandle library;
  db::DbPool::Connection connection;
  request_steps::ContentScope scope;

  TagRequest(const app::AppState& state, const std::optional<std::string>& library_id,
             const visibility::Viewer& viewer)
      : library(request_steps::resolve_library(state, library_id)),
        connection(request_steps::library_connection(*library)),
        scope(request_steps::content_scope(*connection, viewer)) {}

  SQLite::Database& db() { return *connection; }

  // The visible counts of every tag, as the tag service keeps them; only for a restricted request.
  std::shared_ptr<const VisibleTags> visible_counts() const {
    return services::tags::VisibleTagCache::shared().counts(library->directory_dbs(), *scope.directories, scope.ratings);
  }
};

json autocomplete_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                           const TagAutocompleteQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  std::shared_ptr<const VisibleTags> counts;
  if (request.scope.restricted()) {
    counts = request.visible_counts();
    if (counts->counts.empty()) return json::array();
  }
  const std::string name = normalize_tag_name(query.q);
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(10), 1, 50);
  std::optional<SQLite::Statement> statement;
  try {
    // A restricted caller reads the same ordered matches, unlimited, and keeps
    // the first it may see: binding every visible id into the statement cost
    // far more than the matches it skips.
    statement.emplace(request.db(), autocomplete_sql(false));
    statement->bind(1, name + "%");
    statement->bind(2, "%" + name + "%");
    statement->bind(3, counts ? std::int64_t{-1} : limit);
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  json suggestions = json::array();
  while (static_cast<std::int64_t>(suggestions.size()) < limit && next_row(*statement)) {
    const SQLite::Column name_column = statement->getColumn(0);
    const SQLite::Column category = statement->getColumn(1);
    auto post_count = services::catalog::column_int32(statement->getColumn(2));
    if (!name_column.isText() || !category.isText() || !post_count) continue;
    if (counts) {
      const auto visible = counts->count_of(statement->getColumn(3).getInt64());
      if (visible == 0) continue;
      post_count = as_post_count(visible);
    }
    suggestions.push_back(
        {{"category", category.getString()}, {"name", name_column.getString()}, {"post_count", *post_count}});
  }
  return suggestions;
}

std::string order_clause(const std::optional<std::string>& sort) {
  if (sort == "name") return "ORDER BY name ASC";
  if (sort == "newest") return "ORDER BY created_at DESC";
  return "ORDER BY post_count DESC";
}

json list_blocking(const app::AppState& state, const visibility::Viewer& viewer, const TagListQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  std::shared_ptr<const VisibleTags> counts;
  if (request.scope.restricted()) counts = request.visible_counts();

  services::catalog::SqlConditions conditions;
  if (query.q) conditions.add("name LIKE ?{}", "%" + normalize_tag_name(*query.q) + "%");
  if (query.category) {
    if (!is_tag_category(*query.category))
      throw AppError::bad_request(fmt::format("Invalid category: {}", util::clip_for_echo(*query.category)));
    conditions.add("category = ?{}", *query.category);
  }

  const std::int64_t page = std::max<std::int64_t>(query.page.value_or(1), 1);
  const std::int64_t per_page = std::clamp<std::int64_t>(query.per_page.value_or(50), 1, 200);
  json answer = {{"page", page}, {"per_page", per_page}, {"tags", json::array()}, {"total", 0}};
  if (counts && counts->counts.empty()) return answer;
  const std::string where = conditions.where_clause();
  // A page so far out that its first row is past every 64-bit offset holds nothing.
  std::int64_t offset = 0;
  const bool beyond = __builtin_mul_overflow(page - 1, per_page, &offset);
  json& tags = answer["tags"];
  // Adds the row's tag to the answer; false for a row that cannot be shown.
  const auto add_row = [&](SQLite::Statement& row, std::optional<std::int64_t> visible) {
    const SQLite::Column id = row.getColumn(0);
    const SQLite::Column name = row.getColumn(1);
    const SQLite::Column category = row.getColumn(2);
    auto post_count = services::catalog::column_int32(row.getColumn(3));
    if (!id.isInteger() || !name.isText() || !category.isText() || !post_count) return false;
    if (visible) post_count = as_post_count(*visible);
    tags.push_back({{"category", category.getString()},
                    {"id", id.getInt64()},
                    {"name", name.getString()},
                    {"post_count", *post_count}});
    return true;
  };

  if (counts) {
    // A restricted caller walks the ids of the same ordered rows once (the
    // sort's index holds them), counting the ones it may see and keeping its
    // page of them, whose rows are then read: binding every visible id into
    // the statements cost far more than the rows this skips.
    std::vector<std::int64_t> page_ids;
    std::int64_t total = 0;
    try {
      SQLite::Statement ids(request.db(), fmt::format("SELECT id FROM tags {} {}", where, order_clause(query.sort)));
      services::catalog::bind_values(ids, conditions.values());
      while (next_row(ids)) {
        const std::int64_t id = ids.getColumn(0).getInt64();
        if (counts->count_of(id) == 0) continue;
        if (!beyond && total >= offset && total - offset < per_page) page_ids.push_back(id);
        ++total;
      }
      answer["total"] = total;
      if (page_ids.empty()) return answer;
      SQLite::Statement rows(request.db(),
                             "SELECT id, name, category, post_count FROM tags WHERE id IN (SELECT value FROM "
                             "json_each(?1))");
      rows.bind(1, services::catalog::json_id_array(page_ids));
      std::unordered_map<std::int64_t, std::size_t> place;
      for (std::size_t i = 0; i < page_ids.size(); ++i) place.emplace(page_ids[i], i);
      std::vector<json> ordered(page_ids.size());
      while (next_row(rows)) {
        const auto found = place.find(rows.getColumn(0).getInt64());
        if (found == place.end()) continue;
        if (!add_row(rows, counts->count_of(found->first))) continue;
        ordered[found->second] = std::move(tags.back());
        tags.erase(tags.size() - 1);
      }
      for (auto& tag : ordered)
        if (!tag.is_null()) tags.push_back(std::move(tag));
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
    return answer;
  }

  try {
    SQLite::Statement total(request.db(), "SELECT COUNT(*) FROM tags " + where);
    services::catalog::bind_values(total, conditions.values());
    if (total.executeStep()) answer["total"] = total.getColumn(0).getInt64();
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }

  if (beyond) return answer;

  const int first_paging = conditions.next_parameter();
  std::optional<SQLite::Statement> rows;
  try {
    rows.emplace(request.db(), fmt::format("SELECT id, name, category, post_count FROM tags {} {} LIMIT ?{} OFFSET ?{}",
                                           where, order_clause(query.sort), first_paging, first_paging + 1));
    services::catalog::bind_values(*rows, conditions.values());
    rows->bind(first_paging, per_page);
    rows->bind(first_paging + 1, offset);
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  while (next_row(*rows)) add_row(*rows, std::nullopt);
  return answer;
}

json tag_blocking(const app::AppState& state, const visibility::Viewer& viewer, const std::string& tag_name,
                  const LibraryQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  json tag;
  try {
    SQLite::Statement select(request.db(),
                             "SELECT id, name, category, post_count, created_at FROM tags WHERE name = ?1");
    select.bind(1, normalize_tag_name(tag_name));
    if (!select.executeStep()) throw AppError::not_found("Tag not found");
    const SQLite::Column created_at = select.getColumn(4);
    tag = {{"category", select.getColumn(2).getString()},
           {"created_at", created_at.isNull() ? json(nullptr) : json(created_at.getString())},
           {"id", select.getColumn(0).getInt64()},
           {"name", select.getColumn(1).getString()}};
    // A restricted caller sees the visible count, and nothing of a tag only hidden images carry: not even that
    // its stored count is damaged.
    if (!request.scope.restricted()) {
      const auto post_count = services::catalog::column_int32(select.getColumn(3));
      if (!post_count) throw AppError::internal("Database error: post_count is not a 32-bit integer");
      tag["post_count"] = *post_count;
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  if (request.scope.restricted()) {
    const std::int64_t visible = request.visible_counts()->count_of(tag["id"].get<std::int64_t>());
    if (visible == 0) throw AppError::not_found("Tag not found");
    tag["post_count"] = as_post_count(visible);
  }
  return tag;
}

json category_blocking(const app::AppState& state, const visibility::Viewer& viewer, const std::string& tag_name,
                       const TagCategoryQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  const std::string name = normalize_tag_name(tag_name);
  try {
    if (request.scope.restricted()) {
      // A tag only hidden images carry is not there for this caller, to read or to change.
      SQLite::Statement select(request.db(), "SELECT id FROM tags WHERE name = ?1");
      select.bind(1, name);
      if (!select.executeStep() || request.visible_counts()->count_of(select.getColumn(0).getInt64()) == 0)
        throw AppError::not_found("Tag not found");
    }
    SQLite::Statement update(request.db(), "UPDATE tags SET category = ?1 WHERE name = ?2");
    update.bind(1, query.category);
    update.bind(2, name);
    if (update.exec() == 0) throw AppError::not_found("Tag not found");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  return {{"category", query.category}, {"name", name}};
}

json stats_blocking(const app::AppState& state, const visibility::Viewer& viewer, const LibraryQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  json by_category = json::object();
  json top_tags = json::array();
  std::int64_t total = 0;

  if (!request.scope.restricted()) {
    try {
      SQLite::Statement count(request.db(), "SELECT COUNT(*) FROM tags");
      if (count.executeStep()) total = count.getColumn(0).getInt64();
      SQLite::Statement categories(request.db(), "SELECT category, COUNT(*) FROM tags GROUP BY category");
      while (next_row(categories)) {
        const SQLite::Column category = categories.getColumn(0);
        if (category.isText()) by_category[category.getString()] = categories.getColumn(1).getInt64();
      }
      SQLite::Statement top(request.db(), "SELECT name, post_count FROM tags ORDER BY post_count DESC LIMIT 10");
      while (next_row(top)) {
        const SQLite::Column name = top.getColumn(0);
        const auto post_count = services::catalog::column_int32(top.getColumn(1));
        if (name.isText() && post_count) top_tags.push_back({{"count", *post_count}, {"name", name.getString()}});
      }
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
    return {{"by_category", std::move(by_category)}, {"top_tags", std::move(top_tags)}, {"total", total}};
  }

  // A restricted caller's vocabulary is the tags it may see, ranked by what it may see.
  const auto visible_tags = request.visible_counts();
  const TagCounts& counts = visible_tags->counts;
  struct Visible {
    std::string name;
    std::int64_t count;
  };
  std::vector<Visible> visible;
  if (!counts.empty()) {
    try {
      SQLite::Statement rows(request.db(),
                             "SELECT id, name, category FROM tags WHERE id IN (SELECT value FROM json_each(?1))");
      rows.bind(1, visible_tags->ids_json);
      std::map<std::string, std::int64_t> per_category;
      while (next_row(rows)) {
        const SQLite::Column name = rows.getColumn(1);
        const SQLite::Column category = rows.getColumn(2);
        if (!name.isText() || !category.isText()) continue;
        ++total;
        ++per_category[category.getString()];
        visible.push_back({name.getString(), counts.at(rows.getColumn(0).getInt64())});
      }
      for (const auto& [category, number] : per_category) by_category[category] = number;
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }
  const auto ranked = visible.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(visible.size(), 10));
  std::partial_sort(visible.begin(), ranked, visible.end(), [](const Visible& a, const Visible& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  for (auto it = visible.begin(); it != ranked; ++it)
    top_tags.push_back({{"count", as_post_count(it->count)}, {"name", it->name}});
  return {{"by_category", std::move(by_category)}, {"top_tags", std::move(top_tags)}, {"total", total}};
}

boost::asio::awaitable<server::Response> list_tags(server::RequestContext& context) {
  const auto query = server::query_params<TagListQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, query] { return list_blocking(*state, viewer, query); };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> autocomplete_tags(server::RequestContext& context) {
  const auto query = server::query_params<TagAutocompleteQuery>(context);
  if (query.q.empty()) throw AppError::bad_request("Query parameter 'q' is required");
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, query] { return autocomplete_blocking(*state, viewer, query); };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> tag_stats(server::RequestContext& context) {
  const auto query = server::query_params<LibraryQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, query] { return stats_blocking(*state, viewer, query); };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> get_tag(server::RequestContext& context) {
  auto tag_name = server::path_param<std::string>(context, "tag_name");
  const auto query = server::query_params<LibraryQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, tag_name = std::move(tag_name), query] {
    return tag_blocking(*state, viewer, tag_name, query);
  };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> update_tag_category(server::RequestContext& context) {
  auto tag_name = server::path_param<std::string>(context, "tag_name");
  const auto query = server::query_params<TagCategoryQuery>(context);
  // Before the library: a bad category is the answer even for a library that does not exist.
  if (!is_tag_category(query.category))
    throw AppError::bad_request(fmt::format("Invalid category: {}", util::clip_for_echo(query.category)));
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, tag_name = std::move(tag_name), query] {
    return category_blocking(*state, viewer, tag_name, query);
  };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace

std::string autocomplete_sql(bool only_visible) {
  // Restricted callers choose among the tags they may see: one bound list, however long.
  const char* visible = only_visible ? " AND id IN (SELECT value FROM json_each(?4))" : "";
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

bool is_tag_category(std::string_view category) {
  return std::find(TAG_CATEGORIES.begin(), TAG_CATEGORIES.end(), category) != TAG_CATEGORIES.end();
}

server::SubRouter router() {
  // Reads for any caller the access layer lets in; the category change
  // needs a credential that may write (decided there). No route reads a body.
  const server::RouteOptions options{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("GET", "/", list_tags, options);
  routes.route("GET", "/autocomplete", autocomplete_tags, options);
  routes.route("GET", "/stats/overview", tag_stats, options);
  routes.route("GET", "/{tag_name}", get_tag, options);
  routes.route("PATCH", "/{tag_name}/category", update_tag_category, options);
  return routes;
}

}  // namespace quillmarsh::routes::tags
