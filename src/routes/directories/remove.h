// Removing watched directories over HTTP:
//   DELETE /api/directories/{directory_id}   delete_directory
//   POST   /api/directories/bulk-delete      bulk_delete_directories
//
// Both hand their ids to services/directories/removal.h and answer its
// summary {"deleted", "image_count", "images_removed"}. `keep_images` true
// keeps the tag counts and the thumbnails; the directories' rows and
// databases go either way, and the media files on disk always stay.
//
// A directory the caller may not see (routes/visibility.h) answers 404
// "Directory not found" and is left alone. The bulk route removes nothing
// for a restricted caller unless it may see every listed directory, so an
// answer never tells which of the ids exist.
#pragma once

#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::directories {

struct DeleteDirectoryQuery {
  bool keep_images = false;  // exactly "true" or "false"
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(DeleteDirectoryQuery, DEFAULTED(keep_images), OPTIONAL(library_id));

struct BulkDeleteRequest {
  std::vector<std::int64_t> directory_ids;
  bool keep_images = false;  // null is refused
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(BulkDeleteRequest, REQUIRED(directory_ids), DEFAULTED(keep_images), OPTIONAL(library_id));

boost::asio::awaitable<server::Response> delete_directory(server::RequestContext& context);
boost::asio::awaitable<server::Response> bulk_delete_directories(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
