// The generation output fetch: GET /api/create/output/{session_id}/{output_id}
// streams a finished picture of a studio session from the creation
// controller (its /create/sessions/{session_id}/outputs/{output_id}), so the
// page can show or download it before, or without, saving it. No token is
// asked for: the session id is the capability, and whether the output is a
// completed one the controller decides.
//
// The controller gets the page's method (GET, or HEAD for a HEAD), the
// page's first `range` when it sent one, and its secret; nothing else. The
// answer is relayed as relay_controller_response says, whatever its status.
//
// Refused from the head: 400 "Invalid generation output" (either id not 1 to
// 128 letters, digits, "-" and "_"), 503 "Tarvo Create is not running". No
// answer from the controller: 503 "Could not load generation output".
#pragma once

#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quillmarsh::routes::create {

inline constexpr std::string_view OUTPUT_PATH = "/api/create/output/";

boost::asio::awaitable<server::Response> get_generation_output(server::RequestContext& context);

// No token; the checks above from the head.
server::RouteOptions output_route_options();

// The answer to a path below /api/create/output/ that names no output (an
// empty, missing or malformed id): 400 "Invalid generation output" when an
// id is not one, else 404.
server::Response malformed_output_path(std::string_view path);

}  // namespace quillmarsh::routes::create
