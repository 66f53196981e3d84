// The five watch-history routes: each decodes, calls the watch-history
// service (services/watch_history/positions.h) in one task on the blocking
// pool, and encodes its answer there; the request's own thread only decodes
// and answers.
#include "routes/watch_history/router.h"

#include "app/state.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/http.h"
#include "services/watch_history/positions.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillmarsh::routes::watch_history {

// Where the image of a request lives, as the query gives it. Either value may be missing, and the
// handlers pass that gap on to the service instead of filling it in.
struct WatchLocatorQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(WatchLocatorQuery, OPTIONAL(directory_id), OPTIONAL(library_id));

struct ContinueWatchingQuery {
  // Stays empty when the query names no limit; continue_watching_limit turns that, like a given
  // number, into the limit used.
  std::optional<std::int64_t> limit;
};
QUILLMARSH_RECORD(ContinueWatchingQuery, OPTIONAL(limit));

// The save body once `position` has been read as `playback_position`.
struct SavePositionBody {
  // The defaults stand for fields the body leaves out, so {} decodes to position 0.0 and duration
  // 0.0 with no directory or library.
  double playback_position = 0.0;
  double duration = 0.0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(SavePositionBody, DEFAULTED(playback_position), DEFAULTED(duration), OPTIONAL(directory_id),
                  OPTIONAL(library_id));

namespace {

namespace service = services::watch_history;
using nlohmann::json;
using Handler = boost::asio::awaitable<server::Response>;

// NaN and infinities are no JSON numbers.
json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Encodes one record for the list, read and save answers alike, so a field changed here changes in
// all three. The progress is worked out from the playback at this point, and a record without a
// last_watched time still carries the key, as null.
json watch_record(const service::WatchRecord& record) {
  return json{
      {"completed", record.completed},
      {"directory_id", record.locator.directory_id},
      {"duration", number(record.playback.duration)},
      {"image_id", record.image_id},
      {"last_watched", record.last_watched ? json(*record.last_watched) : json(nullptr)},
      {"library_id", record.locator.library_uuid},
      {"playback_position", number(record.playback.position)},
      {"progress", number(service::progress_of(record.playback))},
  };
}

service::LocatorRequest locator_of(const WatchLocatorQuery& query) { return {query.directory_id, query.library_id}; }

// Takes both arguments by reference, across a suspension. That holds because each handler keeps
// state and work as locals of its own coroutine and awaits this call before it ends; handing the
// awaitable on without awaiting it there would leave the references dangling.
template <class Work>
Handler answer(app::AppState& state, const Work& work) {
  const json result = co_await server::run_blocking(*state.blocking_pool, work);
  co_return server::Response::json(result);
}

// The save body: `position` is another name of `playback_position`, and
// giving both is giving one field twice.
SavePositionBody save_body(const server::RequestContext& context) {
  json value = server::json_body_value(context);
  // A body that is no object skips the renaming and goes to the decoder as it is. With
  // {"position": 12.5, "duration": 60} the decoder sees {"duration": 60, "playback_position":
  // 12.5}.
  if (value.is_object() && value.contains("position")) {
    if (value.contains("playback_position"))
      server::extract_detail::reject_json_data("duplicate field `playback_position`");
    // The move leaves a null under the old name, so the key is erased before decoding.
    value["playback_position"] = std::move(value["position"]);
    value.erase("position");
  }
  SavePositionBody body;
  // A decoding failure is reported through the same reject_json_data as the duplicate name above,
  // so both kinds of bad body are refused alike.
  try {
    server::extract_detail::DecodePath path;
    server::extract_detail::decode_json(value, path, body);
  } catch (const server::extract_detail::DecodeError& error) {
    server::extract_detail::reject_json_data(error.what());
  }
  return body;
}

// The answer to a save that stored nothing. It has no directory_id or library_id, since no locator
// has been resolved at that point, and only this answer carries skipped.
json skipped_record(std::int64_t image_id) {
  return json{{"completed", false}, {"duration", 0.0},  {"image_id", image_id},
              {"playback_position", 0.0}, {"progress", 0.0}, {"skipped", true}};
}

Handler continue_watching(server::RequestContext& context) {
  const auto query = server::query_params<ContinueWatchingQuery>(context);
  const std::int64_t limit = service::continue_watching_limit(query.limit);
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  // The work owns copies of what it needs, the shared state included, and does not touch the
  // request context from the pool thread. The other handlers here do the same.
  auto work = [state, limit, viewer] {
    json items = json::array();
    for (const auto& record : service::continue_watching(*state, limit, viewer)) items.push_back(watch_record(record));
    // Counted before the move in the next line, which empties items. It is the number of entries
    // in this answer, after the limit, not of all unfinished videos.
    const auto total = items.size();
    return json{{"items", std::move(items)}, {"total", total}};
  };
  co_return co_await answer(*state, work);
}

Handler get_watch_position(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto locator = locator_of(server::query_params<WatchLocatorQuery>(context));
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, locator, image_id, viewer] {
    return watch_record(service::read_position(*state, locator, image_id, viewer));
  };
  co_return co_await answer(*state, work);
}

Handler save_watch_position(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<WatchLocatorQuery>(context);
  const SavePositionBody body = save_body(context);
  const service::Playback playback{body.playback_position, body.duration};
  // Checked after the path, query and body have been decoded, so malformed input is still refused,
  // but before the service is asked: a skipped save neither uses the blocking pool nor finds out
  // whether the image exists.
  if (service::nothing_played(playback)) co_return server::Response::json(skipped_record(image_id));
  // A save may name its library and directory in the query, in the body or in both; the service
  // makes one locator of the two.
  const auto locator = service::save_locator(locator_of(query), {body.directory_id, body.library_id});
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, locator, image_id, playback, viewer] {
    json saved = watch_record(service::save_position(*state, locator, image_id, playback, viewer));
    // A save answers with the fields of a read except this one.
    saved.erase("last_watched");
    return saved;
  };
  co_return co_await answer(*state, work);
}

Handler delete_watch_position(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto locator = locator_of(server::query_params<WatchLocatorQuery>(context));
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, locator, image_id, viewer] {
    // The answer names the directory and library the service returns, not those of the query,
    // which may have named neither.
    const service::Locator forgotten = service::forget_position(*state, locator, image_id, viewer);
    return json{{"directory_id", forgotten.directory_id},
                {"image_id", image_id},
                {"library_id", forgotten.library_uuid},
                {"success", true}};
  };
  co_return co_await answer(*state, work);
}

// Takes no image and no locator. The viewer is all the service gets besides the state, and its
// return value is answered as deleted.
Handler clear_watch_history(server::RequestContext& context) {
  const visibility::Viewer viewer = visibility::viewer_of(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto work = [state, viewer] {
    return json{{"deleted", service::clear_history(*state, viewer)}, {"success", true}};
  };
  co_return co_await answer(*state, work);
}

}  // namespace

server::SubRouter router() {
  // Token lets a read-only credential use the two GET routes, while saving, forgetting and
  // clearing need write access because their methods are POST and DELETE.
  const server::RouteOptions bodiless{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // A copy, so the save route keeps the same access and body limit and differs only in taking a
  // JSON body.
  server::RouteOptions with_body = bodiless;
  with_body.json_body = true;
  server::SubRouter routes;
  routes.route("DELETE", "/", clear_watch_history, bodiless);
  // This path also fits the pattern /{image_id}, whose handler reads the segment as a 64-bit
  // integer, so the literal route has to win here.
  routes.route("GET", "/continue-watching", continue_watching, bodiless);
  routes.route("GET", "/{image_id}", get_watch_position, bodiless);
  routes.route("POST", "/{image_id}", save_watch_position, with_body);
  routes.route("DELETE", "/{image_id}", delete_watch_position, bodiless);
  return routes;
}

}  // namespace quillmarsh::routes::watch_history
