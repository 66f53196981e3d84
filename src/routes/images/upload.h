// POST /api/images/upload: one media file sent by the page or a LAN client
// becomes part of a watched directory of the primary library.
//
// The body is a multipart form (fields `file`, `directory_id`, `auto_tag`;
// at most 4 GiB, spooled to disk by the server, never held in memory). The
// file is written under its own (sanitised) name into the chosen
// directory's folder, created exclusively with a numeric suffix on
// collision, and imported from there, so the library's record names a file
// that exists and the directory watcher finds it already known. Only names
// that are supported media are taken. A new image can be queued for
// tagging. The answer comes once the import has finished:
//   {"directory_id", "filename", "image_id", "message", "status"}.
//
// The directory is always the one the form names: without `directory_id`
// 400 "directory_id is required", with one that is not a decimal id 400
// "Invalid directory_id" (the last field given counts). A directory without
// its database or row, or hidden from the caller (routes/visibility.h),
// answers 404 "Directory not found" as if absent; a disabled one 400
// "Directory is disabled".
#pragma once

#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::images {

inline constexpr std::size_t UPLOAD_BODY_LIMIT = std::size_t{4} * 1024 * 1024 * 1024;

// POST /api/images/upload. Mount with UPLOAD_BODY_LIMIT and a spooled body.
boost::asio::awaitable<server::Response> upload_image(server::RequestContext& context);

// The name an upload is saved under: the last component of the client's
// name (after "/" or "\"), without leading dots and blanks, control
// characters replaced by "_", valid UTF-8, at most 255 bytes (the extension
// kept); "upload" when nothing is left.
std::string upload_file_name(std::string_view client_name);

}  // namespace quillmarsh::routes::images
