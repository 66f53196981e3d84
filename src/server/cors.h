// Cross-origin fields for the desktop page and loopback pages, and the
// origin predicate shared with the loopback guard.
#pragma once

#include "server/http.h"

#include <optional>
#include <string_view>

namespace quillmarsh::server {

// True for http://localhost, http://127.0.0.1, those followed by ":" and
// anything, and the three origins of the desktop window's web view; false for
// an empty value or one with a byte outside tab and 0x20..0x7E.
bool is_allowed_origin(std::string_view origin);

// The CORS layer, split in two: an OPTIONS request is answered at once
// (200, empty body, allow-methods and allow-headers); any other response gets
// the allow-origin (for an accepted origin), vary and expose-headers fields.
Response cors_preflight_response(const Request& request);
void add_cors_fields(const Request& request, Response& response);

}  // namespace quillmarsh::server
