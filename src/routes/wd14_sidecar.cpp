/*
 * Serves three sidecar operations through one handler factory. Each request is decoded and given
 * its viewer on the request's thread; then a single task on the blocking pool checks that the
 * add-on is installed, runs the operation and turns its report into JSON text. The routes differ
 * only in the operation bound to them, and are registered whether or not the add-on is installed.
 */
#include "routes/wd14_sidecar.h"

#include "addons/catalog.h"
#include "addons/manager.h"
#include "app/state.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/wd14_sidecar/operation.h"

#include <memory>
#include <string>

namespace quillmarsh::services::wd14_sidecar {

QUILLMARSH_RECORD(DirectorySelection, REQUIRED(library_id), REQUIRED(directory_id));
// A body without overwrite keeps the default that Wd14Request gives it.
QUILLMARSH_RECORD(Wd14Request, REQUIRED(directories), DEFAULTED(overwrite));

}  // namespace quillmarsh::services::wd14_sidecar

namespace quillmarsh::routes::wd14_sidecar {

namespace {

namespace service = services::wd14_sidecar;
using server::AppError;
using server::RequestContext;
using server::Response;

constexpr std::string_view ADDON_ID = "wd14-sidecar";

// Counts as not installed when there is no manager, when the catalog does not know the add-on, or
// when the manager has no information on it.
bool addon_installed(const std::shared_ptr<addons::manager::AddonManager>& addons) {
  if (!addons || !addons::manager::find_addon(ADDON_ID)) return false;
  const auto info = addons->addon_info(ADDON_ID);
  return info && info->installed;
}

server::Handler operation_route(service::Wd14Operation operation) {
  // The operation lives in this closure, not in the coroutine's frame, so the stored handler must
  // outlive the calls it started.
  return [operation](RequestContext& context) -> boost::asio::awaitable<Response> {
    const auto request = server::json_body<service::Wd14Request>(context);
    const auto viewer = visibility::viewer_of(context);
    auto& state = *context.state;
    // The add-on's marker is a file: looked at on the blocking pool, with
    // the operation, which may then run for minutes.
    auto work = [&state, operation, &request, &viewer]() -> std::string {
      if (!addon_installed(state.addon_manager))
        throw AppError::service_unavailable("Install WD14 Text Sidecars before running sidecar operations");
      return service::report_json(service::run_wd14_operation(state, operation, request, viewer));
    };
    auto report = co_await server::run_blocking(*state.blocking_pool, work);
    // The report is already JSON text, so it is sent as text under the JSON content type and not
    // encoded again.
    co_return Response::text(server::http::status::ok, std::move(report), "application/json");
  };
}

}  // namespace

server::SubRouter router() {
  const server::RouteOptions host_json{
      .access = server::Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  server::SubRouter routes;
  routes.route("POST", "/import", operation_route(service::Wd14Operation::Import), host_json);
  routes.route("POST", "/absorb", operation_route(service::Wd14Operation::Absorb), host_json);
  routes.route("POST", "/export", operation_route(service::Wd14Operation::Export), host_json);
  return routes;
}

}  // namespace quillmarsh::routes::wd14_sidecar
