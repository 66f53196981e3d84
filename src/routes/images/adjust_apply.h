// POST /api/images/{image_id}/adjust: writes brightness, contrast and gamma
// into the image's file (services/images/adjust_apply.h).
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::images {

// Query `library_id` and `directory_id`, both required by the decoder; body
// {"brightness", "contrast", "gamma" (default 0), "expected_file_hash"
// (required)}. The values' range is checked before any other work (400
// "Brightness must be between -200 and +200", ...). The directory resolves
// through the visibility check: hidden is answered as absent.
boost::asio::awaitable<server::Response> apply_adjustments(server::RequestContext& context);

}  // namespace quillmarsh::routes::images
