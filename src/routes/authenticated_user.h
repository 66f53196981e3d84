// The AuthenticatedUser extractor as handlers call it: the caller's checked
// identity from the request's bearer token, against the program's signing
// secret and primary library.
#pragma once

#include "server/http.h"
#include "server/middleware/auth.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes {

// The AuthenticatedUser, or throws the 401 answer as a RequestRejection. The
// check runs on the state's blocking pool.
boost::asio::awaitable<server::middleware::auth::AuthenticatedUser> require_authenticated_user(
    server::RequestContext& context);

}  // namespace quillmarsh::routes
