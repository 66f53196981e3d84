/*
 * Answers the HTTP routes that list, add, change, remove, mount and unmount libraries. A handler
 * takes what it needs out of the request context, captures it by value in a lambda, and hands that
 * to blocking_answer, which runs it on the blocking pool and wraps the returned JSON. The
 * `*_blocking` functions are those bodies: they call services/libraries/manage.h and shape its
 * results into records or short acknowledgements. Unmounting is the exception, done in the
 * coroutine itself and followed by a refresh of the directory watches. The application state is
 * shared by all of this through copies of one shared_ptr.
 */
#include "routes/libraries.h"

#include "routes/directories/frame.h"
#include "routes/library_stats.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/libraries/manage.h"
#include "util/text.h"

#include <fmt/format.h>

#include <memory>

namespace quillmarsh::routes::libraries {
namespace {

using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;

namespace manage = services::libraries;

// The folder of a library as a caller may be shown it: only the unrestricted
// viewer is told where libraries lie on this computer.
json shown_path(const std::string& path, const visibility::Viewer& viewer) {
  // A withheld path is an explicit null, so the "path" key is there for both kinds of viewer.
  return viewer.unrestricted() ? json(path) : json(nullptr);
}

// Built from the open library object instead of a registration row. The flags are constants
// because the primary library cannot be unmounted, and "created_at" and "last_mounted_at", which
// registered_record gives, are absent here.
json primary_record(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto& primary = *state.libraries.primary();
  // The root is a native path whose bytes need not be valid UTF-8, and nlohmann::json by default
  // throws when it serialises invalid UTF-8; utf8_lossy turns the path into text it accepts.
  return {{"accessible", true},
          {"auto_mount", true},
          {"is_primary", true},
          {"mounted", true},
          {"name", primary.name()},
          {"path", shown_path(util::utf8_lossy(primary.root().native()), viewer)},
          {"stats", routes::library::library_stats(primary, viewer)},
          {"uuid", primary.uuid()}};
}

// Combines the stored row with the library's present standing. The row supplies name, path and
// dates even while nothing is mounted; the counts need the open library.
json registered_record(const manage::LibraryStanding& library, const visibility::Viewer& viewer) {
  const auto& row = library.row;
  json stats = nullptr;
  // The handle is tested, not the `mounted` flag, as it is the handle that is dereferenced below.
  if (library.library) {
    try {
      // Only AppError is absorbed, which leaves `stats` null for this one record; another kind of
      // exception ends the whole request.
      stats = routes::library::library_stats(*library.library, viewer);
    } catch (const AppError&) {
      // A library whose database gives no connection is listed without counts.
    }
  }
  return {{"accessible", library.accessible},
          {"auto_mount", row.auto_mount},
          {"created_at", row.created_at},
          {"is_primary", false},
          {"last_mounted_at", row.last_mounted_at ? json(*row.last_mounted_at) : json(nullptr)},
          {"mounted", library.mounted},
          {"name", row.name},
          {"path", shown_path(row.path, viewer)},
          {"stats", std::move(stats)},
          {"uuid", row.uuid}};
}

// --- Blocking bodies -------------------------------------------------------------

json list_libraries_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto registered = manage::list_registered(state);
  // The primary record is the first element and the registered ones follow in the order
  // list_registered gives, so with two registrations the array has three records and with none it
  // still has one.
  json libraries = json::array({primary_record(state, viewer)});
  for (const auto& library : registered) libraries.push_back(registered_record(library, viewer));
  return {{"libraries", std::move(libraries)}};
}

json get_library_blocking(const app::AppState& state, const std::string& uuid, const visibility::Viewer& viewer) {
  // Tested before the registrations are searched, so the word "primary" and the primary's own uuid
  // are settled here.
  if (state.libraries.names_primary(uuid)) return primary_record(state, viewer);
  return registered_record(manage::get_registered(state, uuid), viewer);
}

json update_library_blocking(const app::AppState& state, const std::string& uuid,
                             const UpdateLibraryRequest& request) {
  // Both fields stay optional on the way down, so a field that was not sent differs from one sent
  // as false: {"auto_mount": false} passes an empty name and a present false.
  manage::update_registered(state, uuid, {request.name, request.auto_mount});
  return {{"updated", true}, {"uuid", uuid}};
}

// Removes the registration; the caller has already unmounted the library.
json delete_library_blocking(const app::AppState& state, const std::string& uuid) {
  manage::unregister(state, uuid);
  return {{"message", "Library unregistered and unmounted"}, {"removed", true}, {"uuid", uuid}};
}

json mount_library_blocking(app::AppState& state, const std::string& uuid) {
  const auto outcome = manage::mount(state, uuid);
  // Mounting a mounted library is not an error: the answer has "mounted": true in both cases and
  // only the message differs.
  if (outcome.already_mounted) return {{"message", "Library is already mounted"}, {"mounted", true}};
  return {{"message", fmt::format("Library '{}' mounted", outcome.name)}, {"mounted", true}};
}

json add_library_blocking(app::AppState& state, const AddLibraryRequest& request) {
  // The fields are handed over by position. `auto_mount` and `create_new` are both bool, so
  // exchanging them would compile and silently change the meaning. The reserved-folder check is
  // passed in as a function, for manage::add to apply.
  const auto added = manage::add(state, {request.path, request.name, request.auto_mount, request.create_new},
                                 settings::refuse_reserved_folder);
  // The name is echoed from the request, while path and uuid come from the result of the add.
  return {{"message", request.create_new ? "Library created and mounted" : "Library registered and mounted"},
          {"mounted", true},
          {"name", request.name},
          {"path", added.path},
          {"uuid", added.uuid}};
}

// --- Handlers ----------------------------------------------------------------------

template <class Work>
boost::asio::awaitable<Response> blocking_answer(const std::shared_ptr<app::AppState>& state, Work work) {
  // `state` is a reference into the calling handler's frame, which stays alive because the
  // handlers await this coroutine at once; `work` is taken by value and so belongs to this frame.
  json answer = co_await server::run_blocking(*state->blocking_pool, std::move(work));
  co_return Response::json(answer);
}

boost::asio::awaitable<Response> list_libraries(RequestContext& context) {
  auto state = context.state;
  // The viewer is worked out here and copied into the lambda, so the work on the pool does not
  // touch the request context.
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return list_libraries_blocking(*state, viewer); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> add_library(RequestContext& context) {
  auto request = server::json_body<AddLibraryRequest>(context);
  auto state = context.state;
  // The decoded request moves into the lambda, which then owns the strings that
  // add_library_blocking reads by reference.
  auto work = [state, request = std::move(request)] { return add_library_blocking(*state, request); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> get_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, uuid = std::move(uuid), viewer] { return get_library_blocking(*state, uuid, viewer); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> update_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto request = server::json_body<UpdateLibraryRequest>(context);
  auto state = context.state;
  // The lambda owns both uuid and request; the body gets them as const references that last as
  // long as the call.
  auto work = [state, uuid = std::move(uuid), request = std::move(request)] {
    return update_library_blocking(*state, uuid, request);
  };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> delete_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  // The order matters: unmount, then bring the watches in line so the watcher lets go of the
  // library's databases, and only then remove the registration on the pool. The refresh is skipped
  // when unmount_for_removal returns false.
  if (manage::unmount_for_removal(*state, uuid)) co_await directories::refresh_watches(state);
  auto work = [state, uuid = std::move(uuid)] { return delete_library_blocking(*state, uuid); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> mount_library(RequestContext& context) {
  auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  auto work = [state, uuid = std::move(uuid)] { return mount_library_blocking(*state, uuid); };
  co_return co_await blocking_answer(state, std::move(work));
}

boost::asio::awaitable<Response> unmount_library(RequestContext& context) {
  const auto uuid = server::path_param<std::string>(context, "uuid");
  auto state = context.state;
  // Runs in the coroutine, not on the pool. The result is kept because it decides both whether the
  // watches need refreshing and which message is sent.
  const bool was_mounted = manage::unmount(*state, uuid);
  // Without this the watcher could keep the unmounted library's databases open. When nothing was
  // unmounted there is nothing to bring in line.
  if (was_mounted) co_await directories::refresh_watches(state);
  co_return Response::json({{"message", was_mounted ? "Library unmounted" : "Library was not mounted"},
                            {"mounted", false},
                            {"was_mounted", was_mounted}});
}

}  // namespace

server::SubRouter router() {
  server::SubRouter routes;
  // Which libraries of this computer are registered and mounted, and at start, is the host machine's decision.
  // Bodies here are small JSON objects, or nothing.
  const server::RouteOptions host_only{
      .access = server::Access::HostMachine, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  // The two GET routes are open to a token holder because they change nothing; what such a caller
  // may see is narrowed by the viewer inside the records.
  routes.route("GET", "/", list_libraries, {.access = server::Access::Token});
  routes.route("POST", "/", add_library, host_only);
  routes.route("GET", "/{uuid}", get_library, {.access = server::Access::Token});
  // A new route that alters registrations or mounts belongs under `host_only` as well, since the
  // handlers themselves make no check of the peer.
  routes.route("PATCH", "/{uuid}", update_library, host_only);
  routes.route("DELETE", "/{uuid}", delete_library, host_only);
  routes.route("POST", "/{uuid}/mount", mount_library, host_only);
  routes.route("POST", "/{uuid}/unmount", unmount_library, host_only);
  return routes;
}

}  // namespace quillmarsh::routes::libraries
