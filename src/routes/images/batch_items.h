// Which images a batch request names, shared by the batch routes (move,
// delete, background tasks).
//
// A body names images two ways: `items`, exact locators (image id,
// directory, optional library), and `image_ids`, bare ids. How each is
// resolved, and which failures become an image's error entry, is
// services/curation/batch_items.h; the routes use its resolver.
#pragma once

#include "routes/images/image_locator.h"
#include "services/curation/batch_items.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::images::batch {

using services::curation::BatchOutcome;
using services::curation::error_entry;
using services::curation::ImagePlace;
using services::curation::ImageResolver;
using services::curation::RequestedImage;
using services::curation::ResolveRules;

// Items first, then bare ids. Neither key given: the body decoder's 422
// naming the missing field `image_ids`.
std::vector<RequestedImage> requested_images(const std::optional<std::vector<curation::ImageLocator>>& items,
                                             const std::optional<std::vector<std::int64_t>>& image_ids);

// The text form of a failure as services/curation/batch_items.h gives it,
// and a route's own AppError as its text.
std::string error_text(std::exception_ptr failure);

}  // namespace quillmarsh::routes::images::batch
