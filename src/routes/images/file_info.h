// GET /api/images/media/file-info?path=...: the canonical path and the size
// of one file on the host, named by its path, for files inside a watched
// directory that the caller may see (routes/settings/watched_path.h). A
// path outside is refused 403 whether or not it exists, so the route tells
// nothing about the rest of the machine. Writes nothing.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::images {

// 200 {"path": <canonical, invalid UTF-8 replaced>, "size": <bytes>}; 403 "Path
// is not within a watched directory"; 400 "Invalid file path" (an admitted
// path that does not resolve); 404 "File not found" (gone since); 400 "Path
// is not a file".
boost::asio::awaitable<server::Response> get_media_file_info(server::RequestContext& context);

}  // namespace quillmarsh::routes::images
