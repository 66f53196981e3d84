// Adjustment previews over HTTP (services/images/adjust_preview.h does the
// work): POST /api/images/{image_id}/preview-adjust renders one and answers
// where it is; GET and DELETE /api/images/{image_id}/preview serve and
// remove it by the tokens its URL carries.
//
// Every route first resolves the adjustment source (library, directory the
// caller may see, the image's one live regular file) with that resolution's
// own answers (services/images/adjust_source.h); a directory hidden from the
// caller is answered like a missing one. GET serves a preview only while
// the image's `file_hash` is still the one the preview was made from (404
// "Preview source is no longer current"); DELETE removes it whatever the
// image holds now. GET answers image/webp with its length and
// X-Content-Type-Options: nosniff, without validators or cache headers. A
// preview's name holds the image's stored hash, so POST refuses (400
// "Invalid source file hash") a stored hash that is not ASCII letters and
// digits, the thumbnails' rule for names made from hashes.
#pragma once

#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace quillmarsh::routes::images {

// The query of the two adjustment POST routes; the decoder requires both.
struct AdjustmentQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
};
QUILLMARSH_RECORD(AdjustmentQuery, REQUIRED(library_id), REQUIRED(directory_id));

// The adjustment values of a JSON body, each 0 when absent.
struct AdjustmentValues {
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gamma = 0;
};
QUILLMARSH_RECORD(AdjustmentValues, DEFAULTED(brightness), DEFAULTED(contrast), DEFAULTED(gamma));

// The query of GET and DELETE /preview, every key required.
struct AdjustmentPreviewQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::string adjustment_hash;
  std::string preview_key;
  std::string source_file_hash;
};
QUILLMARSH_RECORD(AdjustmentPreviewQuery, REQUIRED(library_id), REQUIRED(directory_id), REQUIRED(adjustment_hash),
                  REQUIRED(preview_key), REQUIRED(source_file_hash));

// POST /api/images/{image_id}/preview-adjust: 200 {"adjustment_hash",
// "adjustments": {"brightness","contrast","gamma"}, "preview_key",
// "preview_url", "source_file_hash"} once the preview is in place.
boost::asio::awaitable<server::Response> preview_adjust(server::RequestContext& context);

// GET /api/images/{image_id}/preview
boost::asio::awaitable<server::Response> get_adjustment_preview(server::RequestContext& context);

// DELETE /api/images/{image_id}/preview: {"deleted": 1} or {"deleted": 0}.
boost::asio::awaitable<server::Response> delete_adjustment_preview(server::RequestContext& context);

}  // namespace quillmarsh::routes::images
