// POST /api/create/output-directory: the studio's default place to save a
// picture, the Created Images folder of a library (services/create/
// output_directory.h), made and registered on the first call and reused
// afterwards.
//
// It makes a folder of this computer a watched folder that the local
// network sees by default, so only this computer may ask (Access::
// HostMachine: another peer gets 403 "This endpoint is only accessible from
// localhost" before any token or body is read). From here the creation
// credential applies, decided before the body is read (the head's check,
// then the revocation check before the body is looked at). The body, at most
// OUTPUT_DIRECTORY_BODY_LIMIT bytes, is {"library_id": text or null} (the
// member optional, others ignored) or that one value in a JSON array;
// anything else, a longer body, or a member given twice, is 400 "Invalid
// directory request". No library id, null or "primary" is the primary
// library. Answers {directory_id, library_id (the uuid), name, path}.
#pragma once

#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::create {

inline constexpr std::size_t OUTPUT_DIRECTORY_BODY_LIMIT = 4096;
inline constexpr std::string_view INVALID_DIRECTORY_REQUEST = "Invalid directory request";

// The library id a body names (nothing for the primary library by default);
// throws AppError BadRequest INVALID_DIRECTORY_REQUEST.
std::optional<std::string> parse_output_directory_request(std::string_view body);

// The route's options: host machine only, the credential before the body.
server::RouteOptions output_directory_options();

boost::asio::awaitable<server::Response> ensure_output_directory(server::RequestContext& context);

}  // namespace quillmarsh::routes::create
