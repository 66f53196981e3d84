#include "server/cors.h"

#include "config/shell_origins.h"

#include <array>
#include <string>

namespace quillmarsh::server {

namespace {

constexpr std::string_view ALLOW_METHODS = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr std::string_view ALLOW_HEADERS = "authorization,content-type,range,accept,x-quillmarsh-pairing-secret";
constexpr std::string_view EXPOSE_HEADERS = "content-range,content-length,accept-ranges";
constexpr std::string_view VARY = "origin, access-control-request-method, access-control-request-headers";

constexpr std::array<std::string_view, 5> EXACT_ORIGINS = {
    "http://localhost",
    "http://127.0.0.1",
    config::SHELL_SCHEME_ORIGIN,
    config::SHELL_HTTP_ORIGIN,
    config::SHELL_HTTPS_ORIGIN,
};

// Any port (or anything else) after the colon is fine: the loopback host is
// what makes the page trustworthy, not the port it was served from.
constexpr std::array<std::string_view, 2> PREFIX_ORIGINS = {"http://localhost:", "http://127.0.0.1:"};

// The fields every answer of the layer carries: the echoed origin when it
// is accepted, and Vary so that caches keep answers for different origins apart.
void add_common_fields(const Request& request, Response& response) {
  if (auto origin = request.header(http::field::origin); origin && is_allowed_origin(*origin))
    response.set_header(http::field::access_control_allow_origin, *origin);

  auto existing = response.headers.find(http::field::vary);
  if (existing == response.headers.end() || existing->value().empty()) {
    response.set_header(http::field::vary, VARY);
  } else {
    std::string merged(existing->value().data(), existing->value().size());
    merged.append(", ").append(VARY);
    response.set_header(http::field::vary, merged);
  }
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  if (origin.empty()) return false;
  for (char c : origin) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  for (auto exact : EXACT_ORIGINS)
    if (origin == exact) return true;
  for (auto prefix : PREFIX_ORIGINS)
    if (origin.starts_with(prefix)) return true;
  return false;
}

Response cors_preflight_response(const Request& request) {
  Response response = Response::empty(http::status::ok);
  add_common_fields(request, response);
  response.set_header(http::field::access_control_allow_methods, ALLOW_METHODS);
  response.set_header(http::field::access_control_allow_headers, ALLOW_HEADERS);
  return response;
}

void add_cors_fields(const Request& request, Response& response) {
  add_common_fields(request, response);
  response.set_header(http::field::access_control_expose_headers, EXPOSE_HEADERS);
}

}  // namespace quillmarsh::server
