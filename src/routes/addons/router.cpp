/*
 * Turns HTTP requests about add-ons into calls on the shared add-on manager and binds these
 * handlers to their paths, access levels and body limits. A handler takes the id from the path,
 * obtains the manager, and either awaits it directly, runs a blocking call on the pool, or passes
 * a work function to `run_maintenance`. LADA leaves the common path for install and update, which
 * share one spawned installer task behind a licence check. Failures leave the handlers as thrown
 * `AppError`s, so the code after a check can count on a good result.
 */
#include "routes/addons/router.h"

#include "addons/catalog.h"
#include "addons/manager.h"
#include "addons/status.h"
#include "app/state.h"
#include "routes/addons/maintenance.h"
#include "routes/addons/proxy.h"
#include "server/app_error.h"
#include "util/text.h"
#include "server/blocking.h"
#include "server/extract.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillmarsh::routes::addons {
namespace {

namespace asio = boost::asio;
namespace manager = quillmarsh::addons::manager;
namespace lada = quillmarsh::addons::lada;
namespace lada_install = quillmarsh::addons::lada_install;
using server::AppError;
using server::RequestContext;
using server::Response;

// Selects the LADA paths: probe and cancel refuse any other id, while install and update branch on
// it before their general handling.
constexpr std::string_view LADA_ID = "lada";
// The runtime probe of one LADA verification may take this long.
constexpr std::chrono::seconds LADA_PROBE_LIMIT{300};

// Hands back a shared owner rather than a reference, so the manager outlives suspensions and work
// queued on the blocking pool. A missing manager becomes an internal error here, which is why
// callers use the result without a null check.
std::shared_ptr<manager::AddonManager> addon_manager(const RequestContext& context) {
  auto addons = context.state->addon_manager;
  if (!addons) throw AppError::internal("The add-on manager is not available");
  return addons;
}

std::string addon_id(const RequestContext& context) { return server::path_param<std::string>(context, "addon_id"); }

// Records read the add-on folders (is the add-on installed?), so they are
// built on the blocking pool.
asio::awaitable<Response> list_addons(RequestContext& context) {
  auto addons = addon_manager(context);
  auto build = [addons]() {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& definition : manager::ADDON_CATALOG) {
      // Walking the catalogue fixes the order of the answer; an entry for which the manager has no
      // info is left out rather than sent as null.
      if (auto info = addons->addon_info(definition.id)) records.push_back(manager::addon_info_to_json(*info));
    }
    return records;
  };
  auto records = co_await server::run_blocking(*context.state->blocking_pool, build);
  co_return Response::json({{"addons", std::move(records)}});
}

asio::awaitable<Response> show_addon(RequestContext& context) {
  auto addons = addon_manager(context);
  const std::string id = addon_id(context);
  // An id outside the catalogue is refused here, before a pool thread is taken for it.
  if (!manager::find_addon(id)) throw AppError::not_found(fmt::format("Addon '{}' not found", util::clip_for_echo(id)));
  // The return type is spelt out because the two returns differ in type. An empty optional carries
  // "no record" back from the pool, and the handler turns it into the same 404 as an unknown id.
  auto build = [addons, id]() -> std::optional<nlohmann::json> {
    auto info = addons->addon_info(id);
    if (!info) return std::nullopt;
    // Read once more on its own: the add-on may have changed in between.
    const auto status = addons->status(id);
    return nlohmann::json{{"addon", manager::addon_info_to_json(*info)}, {"status", manager::status_to_json(status)}};
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, build);
  if (!answer) throw AppError::not_found(fmt::format("Addon '{}' not found", util::clip_for_echo(id)));
  co_return Response::json(*answer);
}

asio::awaitable<Response> probe_addon(RequestContext& context) {
  const std::string id = addon_id(context);
  // Tested before the manager is fetched, so a wrong id gets its 400 even when there is no
  // manager.
  if (id != LADA_ID) throw AppError::bad_request(fmt::format("Addon '{}' does not expose a managed runtime probe", util::clip_for_echo(id)));
  auto addons = addon_manager(context);
  const auto readiness = co_await addons->verify_lada(LADA_PROBE_LIMIT);
  co_return Response::json({{"readiness", lada::readiness_to_json(readiness)}});
}

asio::awaitable<Response> start_addon(RequestContext& context) {
  const std::string id = addon_id(context);
  auto addons = addon_manager(context);
  const auto started = co_await addons->start_addon(id);
  // The error is dereferenced unchecked: a failed outcome has to carry one. The id is clipped for
  // the message because it is the caller's own text.
  if (!started) throw AppError::internal(fmt::format("Failed to start addon '{}': {}", util::clip_for_echo(id), *started.error));
  co_return Response::json({{"status", "started"}, {"addon_id", id}});
}

asio::awaitable<Response> stop_addon(RequestContext& context) {
  const std::string id = addon_id(context);
  auto addons = addon_manager(context);
  const auto stopped = co_await addons->stop_addon(id, false);
  if (!stopped) throw AppError::internal(fmt::format("Failed to stop addon '{}': {}", util::clip_for_echo(id), *stopped.error));
  co_return Response::json({{"status", "stopped"}, {"addon_id", id}});
}

// Gives the manager's member function the free-function shape that `run_maintenance` is handed;
// `repair_work` does the same for updates.
manager::Outcome uninstall_work(manager::AddonManager& addons, const std::string& id) {
  return addons.uninstall_addon(id);
}

asio::awaitable<Response> uninstall_addon(RequestContext& context) {
  co_return co_await run_maintenance(context.state, addon_id(context), UNINSTALL_RUN, uninstall_work);
}

// The optional body of install and update. A request without a
// Content-Type carries none; otherwise it must be JSON.
struct InstallRequest {
  // False unless the caller says otherwise, so a LADA install sent without a body is refused by
  // `require_lada_license`.
  bool accepted_license = false;
};
QUILLMARSH_RECORD(InstallRequest, DEFAULTED(accepted_license));

InstallRequest install_request(const RequestContext& context) {
  // Only the header's presence is tested here; its value and the body are left to `json_body`.
  if (!context.request.header(server::http::field::content_type)) return {};
  return server::json_body<InstallRequest>(context);
}

// The LADA installation, as a task of its own: it goes on when the request
// that asked for it is abandoned (no cancellation reaches it), and its
// progress stays visible on the record meanwhile.
struct LadaResult {
  // Filled when the installer returned, whether with readiness or with its own `Failure`;
  // `join_error` is filled instead when it threw a standard exception.
  std::optional<lada_install::Result<lada::LadaReadiness>> outcome;
  std::optional<std::string> join_error;
};

asio::awaitable<LadaResult> run_lada_install(std::shared_ptr<manager::AddonManager> addons) {
  LadaResult result;
  try {
    // The request's licence flag is not passed down to this point, so callers must run
    // `require_lada_license` first.
    result.outcome = co_await addons->install_lada(true);
  } catch (const std::exception& error) {
    result.join_error = error.what();
  }
  co_return result;
}

// {"status": word, "addon_id": "lada", "readiness": ...}, or the failure
// under `failure_format`.
asio::awaitable<Response> install_lada(std::shared_ptr<manager::AddonManager> addons, std::string_view word,
                                       std::string_view failure_format) {
  // `word` and `failure_format` are views that are read again after the suspension below, so their
  // text must outlive the installation; both callers pass string literals.
  auto executor = co_await asio::this_coro::executor;
  // The default-constructed slot is connected to no signal, and binding it replaces the one the
  // awaiting coroutine would pass on. The task holds its own shared pointer to the manager.
  const LadaResult result = co_await asio::co_spawn(
      executor, run_lada_install(addons), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // Has to come first: after an exception `outcome` is empty, and the lines below dereference it.
  if (result.join_error) throw AppError::internal(fmt::format("Task join error: {}", *result.join_error));
  // The format is a parameter, hence `fmt::runtime`, and its placeholders are filled with the id,
  // then the message: an update that fails with "disk full" reads "Failed to repair addon 'lada':
  // disk full".
  if (const auto* failure = std::get_if<lada_install::Failure>(&*result.outcome))
    throw AppError::internal(fmt::format(fmt::runtime(failure_format), LADA_ID, failure->message));
  const auto& readiness = std::get<lada::LadaReadiness>(*result.outcome);
  co_return Response::json({{"status", std::string(word)},
                            {"addon_id", std::string(LADA_ID)},
                            {"readiness", lada::readiness_to_json(readiness)}});
}

void require_lada_license(const InstallRequest& request) {
  if (!request.accepted_license) throw AppError::bad_request("You must accept AGPL-3.0-only before installing LADA");
}

manager::Outcome repair_work(manager::AddonManager& addons, const std::string& id) { return addons.repair_addon(id); }

asio::awaitable<Response> install_addon(RequestContext& context) {
  // Parsed ahead of the id checks, so a malformed body is refused for every add-on, although only
  // LADA uses the flag.
  const InstallRequest request = install_request(context);
  const std::string id = addon_id(context);
  auto addons = addon_manager(context);
  if (id == LADA_ID) {
    require_lada_license(request);
    co_return co_await install_lada(addons, "installed", "Failed to install addon '{}': {}");
  }
  const manager::AddonDefinition* definition = manager::find_addon(id);
  if (!definition) throw AppError::not_found(fmt::format("Addon '{}' not found", util::clip_for_echo(id)));
  // Add-ons that need a start are installed as a maintenance run; the rest fall through to the
  // direct call below.
  if (definition->requires_start()) co_return co_await run_maintenance(context.state, id, INSTALL_RUN, install_work);

  // A built-in add-on only gets its marker: no claim, and a failure is not
  // kept as its status.
  auto install = [addons, id] { return addons->install_addon(id); };
  const manager::Outcome installed = co_await server::run_blocking(*context.state->blocking_pool, install);
  if (!installed) throw AppError::internal(fmt::format("Failed to install addon '{}': {}", util::clip_for_echo(id), *installed.error));
  co_return Response::json({{"status", "installed"}, {"addon_id", id}});
}

asio::awaitable<Response> update_addon(RequestContext& context) {
  const InstallRequest request = install_request(context);
  const std::string id = addon_id(context);
  auto addons = addon_manager(context);
  if (id == LADA_ID) {
    require_lada_license(request);
    // The same installer as for a first install; only the status word and the failure text differ.
    co_return co_await install_lada(addons, "updated", "Failed to repair addon '{}': {}");
  }
  co_return co_await run_maintenance(context.state, id, UPDATE_RUN, repair_work);
}

asio::awaitable<Response> cancel_install(RequestContext& context) {
  const std::string id = addon_id(context);
  if (id != LADA_ID)
    throw AppError::bad_request(fmt::format("Addon '{}' does not expose a cancellable managed installer", util::clip_for_echo(id)));
  auto addons = addon_manager(context);
  if (!addons->lada_install_in_progress()) throw AppError::bad_request("No LADA installation is in progress");
  // This only asks for the stop and does not wait for it, hence "cancelling"; the request that
  // began the installation still reports how it ended.
  addons->request_lada_install_cancel();
  co_return Response::json({{"status", "cancelling"}, {"addon_id", id}});
}

}  // namespace

server::SubRouter router() {
  using server::Access;
  const server::RouteOptions read{.access = Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // The other actions read no body.
  const server::RouteOptions manage{.access = Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("GET", "/", list_addons, read);
  // The name in braces must stay `addon_id`, since the handlers look the capture up by that name.
  routes.route("GET", "/{addon_id}", show_addon, read);
  routes.route("POST", "/{addon_id}/probe", probe_addon, manage);
  routes.route("POST", "/{addon_id}/start", start_addon, manage);
  routes.route("POST", "/{addon_id}/stop", stop_addon, manage);
  routes.route("POST", "/{addon_id}/uninstall", uninstall_addon, manage);
  // Install and update read an optional InstallRequest.
  server::RouteOptions manage_with_body = manage;
  // Set on a copy, so the routes registered with `manage` itself stay without a JSON body.
  manage_with_body.json_body = true;
  routes.route("POST", "/{addon_id}/install", install_addon, manage_with_body);
  routes.route("POST", "/{addon_id}/update", update_addon, manage_with_body);
  routes.route("POST", "/{addon_id}/install/cancel", cancel_install, manage);
  routes.route("ANY", "/{addon_id}/api/{*rest}", quillmarsh::addons::proxy::proxy_addon_request,
               quillmarsh::addons::proxy::proxy_route_options());
  // A literal segment ranks before the capture: this entry takes the
  // creation add-on's proxy paths.
  routes.route("ANY", "/tarvo-create/api/{*rest}", quillmarsh::addons::proxy::proxy_creation_request,
               quillmarsh::addons::proxy::creation_proxy_route_options());
  return routes;
}

}  // namespace quillmarsh::routes::addons
