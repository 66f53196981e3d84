#include "server/app_error.h"
#include "server/cors.h"
#include "server/extract.h"
#include "server/peer_work.h"
#include "server/server.h"

#include <charconv>

namespace quillmarsh::server {

namespace access = middleware::access_control;

HttpService::HttpService(ServiceResources resources, Router router, access::AccessControlState access)
    : resources_(std::move(resources)), router_(std::move(router)), access_(std::move(access)) {}

std::size_t HttpService::body_limit(std::string_view method, std::string_view path) const {
  return router_.match(method, path).body_limit;
}

RouteOptions HttpService::body_options(std::string_view method, std::string_view path) const {
  const auto match = router_.match(method, path);
  return RouteOptions{.access = match.access,
                      .body_limit = match.body_limit,
                      .spool_body = match.spool_body,
                      .json_body = match.json_body,
                      .stream_body = match.stream_body};
}

std::shared_ptr<SpooledBody> HttpService::new_spooled_body() const {
  return std::make_shared<SpooledBody>(resources_.spool_dir.value_or(std::filesystem::temp_directory_path()));
}

namespace {

void add_response_headers(unsigned layers, Response& response) {
  if ((layers & LAYER_CACHE_CONTROL) && !response.has_header(http::field::cache_control))
    response.set_header(http::field::cache_control, "no-store");
  if ((layers & LAYER_REFERRER_POLICY) && !response.has_header("Referrer-Policy"))
    response.set_header("Referrer-Policy", "no-referrer");
}

// Seconds a peer whose queue is full is asked to wait: its running handlers
// are a database query each, so a slot comes back soon.
constexpr std::string_view PEER_BUSY_RETRY_SECONDS = "1";

Response peer_busy() {
  auto response =
      AppError::service_unavailable("Too many requests from this address are in progress; try again shortly")
          .into_response();
  response.set_header(http::field::retry_after, PEER_BUSY_RETRY_SECONDS);
  return response;
}

// The peer-work key of a request whose handler waits for a slot of the
// process's gate (server/peer_work.h), or nothing. The program's services
// (those with its state) bound every peer but the host; the handler of a
// streamed body is left out, since it runs as long as its client sends.
std::optional<std::string> gated_peer(const ServiceResources& resources, const Request& request,
                                      const Router::Match& match) {
  if (!resources.app_state || !match.handler || match.stream_body) return std::nullopt;
  if (access::classify_peer(request) == access::AccessScope::Localhost) return std::nullopt;
  return PeerWorkGate::client_key(request.peer ? request.peer->address()
                                               : boost::asio::ip::address(boost::asio::ip::address_v4::any()));
}

Response method_not_allowed(const Router::Match& match) {
  auto response = Response::empty(http::status::method_not_allowed);
  response.set_header(http::field::allow, match.allow);
  return response;
}

// A declared length beyond the route's limit is refused before any byte of
// the body; a body without one (chunked, HTTP/2 without content-length) is
// held to the limit by the connection while it reads.
std::optional<Response> declared_length_refusal(const Request& request, std::size_t limit) {
  auto declared = request.header(http::field::content_length);
  if (!declared) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  const bool number = error == std::errc() && end == declared->data() + declared->size();
  // A length too large for 64 bits is over every limit too.
  if ((number && length > limit) || error == std::errc::result_out_of_range)
    return Response::text(http::status::payload_too_large, "Request body is too large");
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<Response>> HttpService::admit(Request& request) const {
  std::exception_ptr failure;
  try {
    // Loopback callers skip authentication, so their requests must really be
    // meant for this server (DNS rebinding) and not be cross-site writes.
    if (access_.port != 0 && access::classify_peer(request) == access::AccessScope::Localhost) {
      if (auto refusal = access::loopback_guard(request, access_.port)) co_return refusal;
    }

    const auto match = router_.match(request.method, request.path);
    const unsigned layers = match.layers;
    if ((layers & LAYER_CORS) && request.method == "OPTIONS") co_return cors_preflight_response(request);

    // Entries of the host machine refuse other peers even outside the access
    // layer, before any credential is read.
    std::optional<Response> refusal;
    if (match.access && match.access->kind() == Access::HostMachine &&
        access::classify_peer(request) != access::AccessScope::Localhost)
      refusal = access::host_machine_only();
    if (!refusal && (layers & LAYER_ACCESS_CONTROL) && match.access)
      refusal = co_await access::access_control(access_, request, *match.access);
    if (!refusal && match.kind == Router::Match::Kind::MethodNotAllowed) {
      refusal = method_not_allowed(match);
      add_response_headers(layers, *refusal);
    }
    if (!refusal) refusal = declared_length_refusal(request, match.body_limit);
    if (!refusal && match.pre_body_check && resources_.app_state) {
      std::exception_ptr check_failure;
      try {
        refusal = (*match.pre_body_check)(request, *resources_.app_state);
      } catch (...) {
        check_failure = std::current_exception();
      }
      // Answered as the handler's own refusal would have been.
      if (check_failure) refusal = response_for_exception(check_failure);
      if (refusal) add_response_headers(layers, *refusal);
    }
    if (refusal) {
      if (layers & LAYER_CORS) add_cors_fields(request, *refusal);
      co_return refusal;
    }
    request.admitted = true;
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

boost::asio::awaitable<Response> HttpService::handle(Request& request) const {
  std::exception_ptr failure;
  try {
    if (!request.admitted) {
      if (auto refusal = co_await admit(request)) co_return std::move(*refusal);
    }

    auto match = router_.match(request.method, request.path);
    const unsigned layers = match.layers;
    std::optional<Response> response;
    switch (match.kind) {
      case Router::Match::Kind::Handler:
      case Router::Match::Kind::NotFound:
        if (match.handler) {
          const auto peer_key = gated_peer(resources_, request, match);
          std::optional<PeerWorkGate::Pass> pass;
          if (peer_key) {
            auto entered = co_await peer_work_gate().enter(*peer_key);
            if (!entered) {
              response = peer_busy();
              break;
            }
            pass.emplace(std::move(*entered));
          }
          if (match.json_body && resources_.blocking_pool)
            co_await prepare_json_body(request, *resources_.blocking_pool);
          RequestContext context{request, resources_.app_state, std::move(match.params), std::move(match.mount_path)};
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
        response = method_not_allowed(match);
        break;
    }
    add_response_headers(layers, *response);
    if (layers & LAYER_CORS) add_cors_fields(request, *response);
    co_return std::move(*response);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

}  // namespace quillmarsh::server
