// GET /api/direct-files/{token}: the registered direct media file, served like
// any static file (content type by extension, single byte ranges, HEAD).
// Host-only: the access-control layer refuses every other client.
#pragma once

#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::direct_file {

// 404 {"detail":"Direct media file is no longer available"} for a token that
// is not (or no longer) registered; 404 with an empty body when the file is
// gone from disk.
boost::asio::awaitable<server::Response> serve_direct_file(server::RequestContext& context);

// "/{token}" -> serve_direct_file, to be mounted at "/api/direct-files".
server::SubRouter router();

}  // namespace quillmarsh::direct_file
