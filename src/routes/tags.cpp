/*
 * Answers tag listing, suggestions, details, statistics and category changes for one library. Each
 * handler decodes and checks its input on the coroutine, then runs its *_blocking partner on the
 * blocking pool and encodes the JSON that comes back. Each partner begins by building a
 * TagRequest, which opens the library and works out the caller's scope, and passes the resulting
 * visible counts to the tag service. A null pointer there stands for a caller without
 * restrictions, so the pointer must never be left out for a restricted one.
 */
#include "routes/tags.h"

#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "services/catalog/record.h"
#include "services/tags/tag_catalog.h"
#include "services/tags/visible_counts.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillmarsh::routes::tags {

// Every member may be missing. The values go to the tag service as typed, and list_blocking
// reports the page and per_page the service hands back, not the ones asked for.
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

// REQUIRED only asks that q is present; an empty "?q=" still decodes, which is why
// autocomplete_tags tests for it.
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
using services::tags::VisibleTags;

// What every route does first on the blocking pool: the library, one
// connection of its library.db for the whole request, and the caller's scope
// with, for a restricted caller, the counts of the tags it may see.
struct TagRequest {
  // The order of these members is part of the logic. They are initialised in declaration order,
  // and connection needs library while scope needs connection. They are destroyed in reverse, so
  // the connection goes back before the library handle it came from is released.
  db::library::LibraryHandle library;
  db::DbPool::Connection connection;
  request_steps::ContentScope scope;
  // Null for an unrestricted caller, which tells the tag service to use the stored counts. Shared
  // ownership keeps this set of counts alive for the whole request, whatever the cache does
  // meanwhile.
  std::shared_ptr<const VisibleTags> visible;

  // Opens databases and may count tags, so it must run on the blocking pool. The directory list is
  // dereferenced only for a restricted scope; the cache is shared by all requests and is asked
  // with the library's directory databases, the visible directories and the ratings.
  TagRequest(const app::AppState& state, const std::optional<std::string>& library_id,
             const visibility::Viewer& viewer)
      : library(request_steps::resolve_library(state, library_id)),
        connection(request_steps::library_connection(*library)),
        scope(request_steps::content_scope(*connection, viewer)) {
    if (scope.restricted())
      visible = services::tags::VisibleTagCache::shared().counts(library->directory_dbs(), *scope.directories,
                                                                 scope.ratings);
  }

  // Lends the request's one connection; the reference must not outlive the TagRequest.
  SQLite::Database& db() { return *connection; }
};

// Keeps the order in which the service returns the matches, which is the order a client shows.
json autocomplete_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                           const TagAutocompleteQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  // Explicitly an array: a default json value would be null, and a search without matches has to
  // answer [].
  json suggestions = json::array();
  for (auto& found : services::tags::autocomplete(request.db(), query.q, query.limit, request.visible.get()))
    suggestions.push_back(
        {{"category", std::move(found.category)}, {"name", std::move(found.name)}, {"post_count", found.post_count}});
  return suggestions;
}

// The strings are moved out of the page, which is local and not read again apart from its numbers.
json list_blocking(const app::AppState& state, const visibility::Viewer& viewer, const TagListQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  auto page = services::tags::list(request.db(), {query.q, query.category, query.page, query.per_page, query.sort},
                                   request.visible.get());
  json tags = json::array();
  for (auto& tag : page.tags)
    tags.push_back({{"category", std::move(tag.category)},
                    {"id", tag.id},
                    {"name", std::move(tag.name)},
                    {"post_count", tag.post_count}});
  return {{"page", page.page}, {"per_page", page.per_page}, {"tags", std::move(tags)}, {"total", page.total}};
}

// The caller's visible counts go along with the name, so a tag carried only by hidden images ends
// in the service's error and not in an answer that reveals it.
json tag_blocking(const app::AppState& state, const visibility::Viewer& viewer, const std::string& tag_name,
                  const LibraryQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  auto tag = services::tags::detail(request.db(), tag_name, request.visible.get());
  return {{"category", std::move(tag.category)},
          {"created_at", tag.created_at ? json(*tag.created_at) : json(nullptr)},
          {"id", tag.id},
          {"name", std::move(tag.name)},
          {"post_count", tag.post_count}};
}

// Expects a category that update_tag_category has already checked. The name in the answer is the
// one the service returns, which can differ from the spelling in the path, since tag names are
// normalised.
json category_blocking(const app::AppState& state, const visibility::Viewer& viewer, const std::string& tag_name,
                       const TagCategoryQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  const auto name = services::tags::set_category(request.db(), tag_name, query.category, request.visible.get());
  return {{"category", query.category}, {"name", name}};
}

// top_tags is built as an array of objects because JSON objects do not keep a ranking, and the
// service's order has to reach the client.
json stats_blocking(const app::AppState& state, const visibility::Viewer& viewer, const LibraryQuery& query) {
  TagRequest request(state, query.library_id, viewer);
  const auto overview = services::tags::overview(request.db(), request.visible.get());
  json top_tags = json::array();
  for (const auto& [name, count] : overview.top_tags) top_tags.push_back({{"count", count}, {"name", name}});
  return {{"by_category", overview.by_category}, {"top_tags", std::move(top_tags)}, {"total", overview.total}};
}

// The pattern of all handlers here: the viewer is determined on the coroutine, because it comes
// from the request, and the job captures viewer, query and state by value. The job is a named
// lambda and not a temporary inside the co_await.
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
  // Refused before any library is opened, so a request with an empty q costs no pool job.
  if (query.q.empty()) throw AppError::bad_request("Query parameter 'q' is required");
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, query] { return autocomplete_blocking(*state, viewer, query); };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

// Takes nothing but the library; the caller's scope alone decides which tags are counted.
boost::asio::awaitable<server::Response> tag_stats(server::RequestContext& context) {
  const auto query = server::query_params<LibraryQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, query] { return stats_blocking(*state, viewer, query); };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

// The tag name is moved into the job, so tag_name is empty or unspecified here afterwards and must
// not be used again.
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

// Changes stored data, although category and library come from the query string and no body is
// read. The visibility check happens in the service, together with the change and on the same
// connection.
boost::asio::awaitable<server::Response> update_tag_category(server::RequestContext& context) {
  auto tag_name = server::path_param<std::string>(context, "tag_name");
  const auto query = server::query_params<TagCategoryQuery>(context);
  // Before the library: a bad category is the answer even for a library that does not exist.
  if (!services::tags::is_tag_category(query.category)) throw services::tags::invalid_category(query.category);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, viewer, tag_name = std::move(tag_name), query] {
    return category_blocking(*state, viewer, tag_name, query);
  };
  const json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace

server::SubRouter router() {
  // Reads for any caller the access layer lets in; the category change
  // needs a credential that may write (decided there). No route reads a body.
  const server::RouteOptions options{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  // "/autocomplete" also fits the shape of "/{tag_name}", so the fixed path has to win for that
  // request. "/stats/overview" has two segments and cannot be mistaken for a tag name.
  routes.route("GET", "/", list_tags, options);
  routes.route("GET", "/autocomplete", autocomplete_tags, options);
  routes.route("GET", "/stats/overview", tag_stats, options);
  routes.route("GET", "/{tag_name}", get_tag, options);
  routes.route("PATCH", "/{tag_name}/category", update_tag_category, options);
  return routes;
}

}  // namespace quillmarsh::routes::tags
