// DELETE /api/images/{image_id}: takes one image out of the library, and
// with `delete_file=true` its files off the disk (services/images/image_delete.h
// says which files qualify). Answers {"deleted": true}.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::images {

// Query: `directory_id` and `library_id`, both required (400 "directory_id is
// required" first, then "library_id is required"), `delete_file` exactly
// true or false (absent: false; anything else is the query decoder's 400).
// 404 "Library '{}' not found or not mounted", "Directory not found" (also
// for a directory the caller may not see), "Image not found".
boost::asio::awaitable<server::Response> delete_image(server::RequestContext& context);

}  // namespace quillmarsh::routes::images
