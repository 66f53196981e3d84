#include "server/app_error.h"
#include "server/cors.h"
#include "server/server.h"
#include "server/state.h"

namespace quillmarsh::server {

namespace access = middleware::access_control;

HttpService::HttpService(std::shared_ptr<AppState> state, Router router, access::AccessControlState access)
    : state_(std::move(state)), router_(std::move(router)), access_(std::move(access)) {}

std::size_t HttpService::body_limit(std::string_view method, std::string_view path) const {
  return router_.match(method, path).body_limit;
}

RouteOptions HttpService::body_options(std::string_view method, std::string_view path) const {
  const auto match = router_.match(method, path);
  return RouteOptions{.body_limit = match.body_limit, .spool_body = match.spool_body, .host_only = match.host_only};
}

std::shared_ptr<SpooledBody> HttpService::new_spooled_body() const {
  return std::make_shared<SpooledBody>(state_ ? state_->data_dir() : std::filesystem::temp_directory_path());
}

namespace {

void add_response_headers(unsigned layers, Response& response) {
  if ((layers & LAYER_CACHE_CONTROL) && !response.has_header(http::field::cache_control))
    response.set_header(http::field::cache_control, "no-store");
  if ((layers & LAYER_REFERRER_POLICY) && !response.has_header("Referrer-Policy"))
    response.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

boost::asio::awaitable<Response> HttpService::handle(Request& request) const {
  std::exception_ptr failure;
  try {
    // Loopback callers skip authentication, so their requests must really be
    // meant for this server (DNS rebinding) and not be cross-site writes.
    if (access_.port != 0 && access::classify_peer(request) == access::AccessScope::Localhost) {
      if (auto refusal = access::loopback_guard(request, access_.port)) co_return std::move(*refusal);
    }

    auto match = router_.match(request.method, request.path);
    const unsigned layers = match.layers;
    if ((layers & LAYER_CORS) && request.method == "OPTIONS") co_return cors_preflight_response(request);

    std::optional<Response> response;
    if (match.host_only && access::classify_peer(request) != access::AccessScope::Localhost)
      response = access::host_machine_only();
    if (!response && (layers & LAYER_ACCESS_CONTROL)) response = co_await access::access_control(access_, request);

    if (!response) {
      switch (match.kind) {
        case Router::Match::Kind::Handler:
        case Router::Match::Kind::NotFound:
          if (match.handler) {
            RequestContext context{request, state_, std::move(match.params), std::move(match.mount_path)};
            std::exception_ptr handler_failure;
            try {
              response = co_await (*match.handler)(context);
            } catch (...) {
              handler_failure = std::current_exception();
            }
            if (handler_failure) response = response_for_exception(handler_failure);
          } else {
            response = Response::empty(http::status::not_found);
          }
          break;
        case Router::Match::Kind::MethodNotAllowed:
          response = Response::empty(http::status::method_not_allowed);
          response->set_header(http::field::allow, match.allow);
          break;
      }
      add_response_headers(layers, *response);
    }
    if (layers & LAYER_CORS) add_cors_fields(request, *response);
    co_return std::move(*response);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

}  // namespace quillmarsh::server
