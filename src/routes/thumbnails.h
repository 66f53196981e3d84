// GET /thumbnails/<name>: the primary library's thumbnails folder, where each
// picture is named by the content it shows (the first 16 digits of its
// file_hash, then ".webp").
//
// The unrestricted viewer (routes/visibility.h) gets the folder as a plain
// file service. Every other caller gets a thumbnail only when its name is
// such a content name and the content belongs to an image it may see;
// anything else answers 404 with an empty body, exactly as a missing file,
// so hidden images cannot be found by trying names. Other libraries'
// thumbnails and the preview frames are not served here: they leave through
// the single-image routes, which check the same rule.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace quillmarsh::routes::thumbnails {

// The handler of "/thumbnails" and "/thumbnails/{*path}" (mounted at
// "/thumbnails") serving `folder`. The visibility check and file lookups
// that may wait for the disk run on the blocking pool; the unrestricted
// viewer's lookup of a file the kernel has cached runs in place.
server::Handler thumbnail_service(std::filesystem::path folder);

}  // namespace quillmarsh::routes::thumbnails
