/*
 * Answers the two figure routes and supplies the short counts that go with a library in a list.
 * Each handler takes the state and the viewer from the request, lets the blocking pool query the
 * service and build the JSON, and sends it once the coroutine resumes. library_stats stands apart:
 * it works on a library handed to it, in the caller's own thread, so a coroutine has to bring it
 * to the pool itself.
 */
#include "routes/library_stats.h"

#include "app/state.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/libraries/stats.h"

#include <utility>

namespace quillmarsh::routes::library {
namespace {

using nlohmann::json;
namespace stats = services::libraries;

json overview_json(stats::LibraryOverview overview) {
  // Starts as an object because a default json is null: with no ratings the answer holds {} and
  // not null.
  json ratings = json::object();
  for (const auto& [rating, count] : overview.by_rating) ratings[rating] = count;
  return {{"by_rating", std::move(ratings)},
          {"favorites", overview.favorites},
          {"missing_files", overview.missing_files},
          {"queue", {{"pending", overview.queue_pending}, {"processing", overview.queue_processing}}},
          {"total_images", overview.total_images},
          {"total_tags", overview.total_tags},
          {"watch_directories", overview.watch_directories}};
}

boost::asio::awaitable<server::Response> get_library_stats(server::RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // Copies of state and viewer travel with the job, so the worker thread does not read the request
  // context.
  auto work = [state, viewer] { return overview_json(stats::overview(*state, viewer)); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> get_untagged_count(server::RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return json{{"untagged_count", stats::untagged_count(*state, viewer)}}; };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace

json library_stats(const db::library::Library& library, const visibility::Viewer& viewer) {
  // Called on the spot, so that the result can be const although it comes out of a try block.
  // Exceptions other than DomainError pass through unchanged.
  const auto counts = [&] {
    try {
      return stats::counts(library, viewer);
    } catch (const util::DomainError& e) {
      // The list of libraries leaves out the counts of a library that fails
      // here by its handler error.
      throw server::api_error_from_domain(e);
    }
  }();
  return {{"directories", counts.directories}, {"tags", counts.tags}, {"total_images", counts.total_images}};
}

server::SubRouter stats_router() {
  server::SubRouter routes;
  routes.route("GET", "/stats", get_library_stats, {.access = server::Access::Token});
  routes.route("GET", "/untagged", get_untagged_count, {.access = server::Access::Token});
  return routes;
}

}  // namespace quillmarsh::routes::library
