// The router of the whole program: every API area that has landed, the
// file services, and the layers each kind of entry passes (outermost first):
//
//   API routes and the not-found answer   CORS, access control, Referrer-Policy, Cache-Control
//   /thumbnails                           CORS, access control
//   /remote and below                     CORS
//   /assets, /icon.png, single-page page  none (from the page folder, or the
//                                         page compiled into the program)
//
// Each entry declares who may call it (server/access.h); the route modules
// declare their own entries.

#include "app/router_table.h"
#include "config/shell_origins.h"
#include "routes/addons/router.h"
#include "routes/app_update/router.h"
#include "routes/cast/router.h"
#include "routes/create/studio.h"
#include "routes/device_pairing/router.h"
#include "direct_file/route.h"
#include "routes/directories/router.h"
#include "routes/events.h"
#include "routes/images/router.h"
#include "routes/libraries.h"
#include "routes/library_files.h"
#include "routes/library_maintenance.h"
#include "routes/library_queue.h"
#include "routes/library_stats.h"
#include "routes/models.h"
#include "routes/remote_proxy.h"
#include "routes/settings/router.h"
#include "routes/tags.h"
#include "routes/collections/collections.h"
#include "routes/music/router.h"
#include "routes/network/router.h"
#include "routes/migration/router.h"
#include "routes/online/router.h"
#include "routes/thumbnails.h"
#include "routes/users.h"
#include "routes/share/router.h"
#include "routes/svp_web.h"
#include "routes/watch_history/router.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/server.h"
#include "server/static_files.h"

namespace quillmarsh::app {

using namespace server;

namespace {

boost::asio::awaitable<Response> health_check(RequestContext&) {
  co_return Response::json({{"status", "healthy"}});
}

boost::asio::awaitable<Response> api_info(RequestContext&) {
  co_return Response::json(
      {{"name", config::PRODUCT_NAME}, {"status", "running"}, {"version", config::PRODUCT_VERSION}});
}

// Unknown API paths get a JSON 404 rather than the web page, so clients can
// tell a missing route from a page.
boost::asio::awaitable<Response> api_not_found(RequestContext&) { throw AppError::not_found("Not Found"); }

boost::asio::awaitable<Response> plain_not_found(RequestContext&) {
  co_return Response::empty(http::status::not_found);
}

// File lookups touch the disk, so they run on the blocking pool.
Handler directory_service(std::filesystem::path root, std::optional<std::filesystem::path> not_found_file = {}) {
  return [root = std::move(root), not_found_file = std::move(not_found_file)](
             RequestContext& context) -> boost::asio::awaitable<Response> {
    auto lookup = [&] { return serve_directory(root, context.request, context.mount_path, not_found_file); };
    co_return co_await run_blocking(*context.state->blocking_pool, lookup);
  };
}

Handler file_service(std::filesystem::path file) {
  return [file = std::move(file)](RequestContext& context) -> boost::asio::awaitable<Response> {
    auto lookup = [&] { return serve_file(file, context.request); };
    co_return co_await run_blocking(*context.state->blocking_pool, lookup);
  };
}

// The page compiled into the program, below `prefix`; decompressing runs on
// the blocking pool like a file lookup.
Handler embedded_service(std::shared_ptr<const EmbeddedFiles> files, std::string prefix,
                         std::optional<std::string> not_found_key = {}) {
  return [files = std::move(files), prefix = std::move(prefix),
          not_found_key = std::move(not_found_key)](RequestContext& context) -> boost::asio::awaitable<Response> {
    auto lookup = [&] { return serve_embedded(*files, context.request, prefix, context.mount_path, not_found_key); };
    co_return co_await run_blocking(*context.state->blocking_pool, lookup);
  };
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::shared_ptr<const HttpService> build_service(std::shared_ptr<AppState> state,
                                                 std::optional<std::filesystem::path> frontend_dir,
                                                 std::shared_ptr<const server::EmbeddedFiles> embedded_page) {
  // Entries that read no body accept no more than a small one: several of
  // them are open to every peer, which must not get megabytes into memory
  // on the way to a 404 or a file.
  const RouteOptions public_bodiless{.access = Access::Public, .body_limit = SMALL_JSON_BODY_LIMIT};
  Router router;
  router.route("GET", "/api", api_info, public_bodiless);
  router.route("GET", "/health", health_check, public_bodiless);

  SubRouter library;
  library.route("GET", "/events", routes::events::library_events, {.access = Access::Token});
  router.mount("/api/library", library);
  router.mount("/api/library", routes::library::queue_router());
  router.mount("/api/library", routes::library::stats_router());
  router.mount("/api/library", routes::library::files_router());
  router.mount("/api/library", routes::library::maintenance_router());

  router.mount("/api/images", routes::images::router());
  router.mount("/api/tags", routes::tags::router());
  router.mount("/api/collections", routes::collections::router());
  router.mount("/api/music", routes::music::router());
  router.mount("/api/watch-history", routes::watch_history::router());
  router.mount("/api/directories", routes::directories::router());
  router.mount("/api/libraries", routes::libraries::router());
  router.mount("/api/users", routes::users::router());
  router.mount("/api/settings", routes::settings::router());
  router.mount("/api/settings/migration", routes::migration::router());
  router.mount("/api/settings/models", routes::models::router());
  router.mount("/api/settings/svp/web", routes::svp_web::router());
  router.mount("/api/direct-files", direct_file::router());
  router.mount("/api/addons", routes::addons::router());
  router.mount("/api/share", routes::share::router());
  router.mount("/api/cast", routes::cast::router());
  // Receivers fetch without a credential: the media id is the proof.
  router.mount("/api/cast-media", routes::cast::media_router());
  // The studio and its outputs: their session ids are their capabilities.
  router.mount("/api/create", routes::create::router());
  // Remote image boards: not a host area; what guards this computer lives in
  // the routes' own checks.
  router.mount("/api/online", routes::online::router());
  router.mount("/api/network", routes::network::router());
  router.mount("/api/device-pairing", routes::device_pairing::router());
  router.mount("/api/app-update", routes::app_update::router());

  // The host-only areas keep their rule for paths they have no route for:
  // another device learns nothing about them that it could not change.
  const RouteOptions host_area_bodiless{.access = Access::HostArea, .body_limit = SMALL_JSON_BODY_LIMIT};
  const RouteOptions strictly_host_bodiless{.access = Access::StrictlyHostOnly, .body_limit = SMALL_JSON_BODY_LIMIT};
  for (const char* area : {"/api/settings", "/api/network", "/api/users"}) {
    router.fallback(area, api_not_found, "", host_area_bodiless);
    router.fallback(std::string(area) + "/{*rest}", api_not_found, "", host_area_bodiless);
  }
  for (const char* area :
       {"/api/direct-files", "/api/device-pairing/desktop-sessions", "/api/device-pairing/devices"}) {
    router.fallback(area, api_not_found, "", strictly_host_bodiless);
    router.fallback(std::string(area) + "/{*rest}", api_not_found, "", strictly_host_bodiless);
  }
  // Every add-on action is the host's; a path the area has no route for
  // answers as one.
  router.fallback("/api/addons/{*rest}", api_not_found, "", host_area_bodiless);
  routes::create::add_malformed_paths(router);
  // What matches no route asks for a token like the API does: an unknown
  // path tells a tokenless peer no more than a known one.
  const RouteOptions token_bodiless{.access = Access::Token, .body_limit = SMALL_JSON_BODY_LIMIT};
  router.fallback("/api/{*rest}", api_not_found, "", token_bodiless);
  router.not_found(plain_not_found, token_bodiless);

  router.add_layer(LAYER_CACHE_CONTROL);
  router.add_layer(LAYER_REFERRER_POLICY);

  const auto thumbnails = state->data_dir() / "thumbnails";
  const RouteOptions media_bodiless{.access = Access::MediaRead, .body_limit = SMALL_JSON_BODY_LIMIT};
  router.fallback("/thumbnails", routes::thumbnails::thumbnail_service(thumbnails), "/thumbnails", media_bodiless);
  router.fallback("/thumbnails/{*path}", routes::thumbnails::thumbnail_service(thumbnails), "/thumbnails",
                  media_bodiless);

  router.add_layer(LAYER_ACCESS_CONTROL);

  // The relay to another server of the program checks its callers itself
  // (loopback only) and sends its own credentials upstream.
  router.fallback("/remote", remote_proxy, "/remote", remote_proxy_route_options());
  router.fallback("/remote/{*rest}", remote_proxy, "/remote", remote_proxy_route_options());

  router.add_layer(LAYER_CORS);

  const bool page_folder = frontend_dir && present(*frontend_dir);
  if (!page_folder && embedded_page) {
    // No page folder (a copied or installed program): the page it carries,
    // at the same places and with the same answers as the folder's files.
    router.fallback("/assets", embedded_service(embedded_page, "/assets"), "/assets", public_bodiless);
    router.fallback("/assets/{*path}", embedded_service(embedded_page, "/assets"), "/assets", public_bodiless);
    router.fallback("/", embedded_service(embedded_page, "", "/index.html"), "", public_bodiless);
    router.fallback("/{*path}", embedded_service(embedded_page, "", "/index.html"), "", public_bodiless);
  }
  if (page_folder) {
    const auto& dir = *frontend_dir;
    if (present(dir / "assets")) {
      router.fallback("/assets", directory_service(dir / "assets"), "/assets", public_bodiless);
      router.fallback("/assets/{*path}", directory_service(dir / "assets"), "/assets", public_bodiless);
    }
    if (present(dir / "icon.png"))
      router.fallback("/icon.png", file_service(dir / "icon.png"), "", public_bodiless);
    if (present(dir / "index.html")) {
      router.fallback("/", directory_service(dir, dir / "index.html"), "", public_bodiless);
      router.fallback("/{*path}", directory_service(dir, dir / "index.html"), "", public_bodiless);
    }
  }

  middleware::access_control::AccessControlState access{state->jwt_secret, state->settings,
                                                        state->libraries.primary()->pool(), state->port,
                                                        state->blocking_pool};
  return std::make_shared<HttpService>(service_resources(state), std::move(router), std::move(access));
}

ServiceResources service_resources(const std::shared_ptr<AppState>& state) {
  if (!state) return {};
  return ServiceResources{.app_state = state,
                          .blocking_pool = state->blocking_pool,
                          .spool_dir = state->data_dir(),
                          .limits = connection_limits(state->settings->network())};
}

std::shared_ptr<HttpListener> make_listener(boost::asio::any_io_executor runtime, std::shared_ptr<AppState> state,
                                            std::optional<std::filesystem::path> frontend_dir,
                                            std::shared_ptr<const server::EmbeddedFiles> embedded_page) {
  // The port and the flag live in the state; the binding's pointers share its lifetime.
  ListenerBinding binding{.settings = state->settings,
                          .port = std::shared_ptr<std::atomic<std::uint16_t>>(state, &state->port),
                          .running = std::shared_ptr<std::atomic<bool>>(state, &state->server_running),
                          .build_service = [state, frontend_dir = std::move(frontend_dir),
                                            embedded_page = std::move(embedded_page)] {
                            return build_service(state, frontend_dir, embedded_page);
                          }};
  return std::make_shared<HttpListener>(std::move(runtime), std::move(binding));
}

}  // namespace quillmarsh::app
