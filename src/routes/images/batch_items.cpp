/*
 * Merges the two ways a batch body can name images into one ordered list, and turns a caught
 * exception into the text shown for one image.
 */
#include "routes/images/batch_items.h"

#include "server/app_error.h"
#include "server/extract.h"

namespace quillmarsh::routes::images::batch {

std::vector<RequestedImage> requested_images(const std::optional<std::vector<curation::ImageLocator>>& items,
                                             const std::optional<std::vector<std::int64_t>>& image_ids) {
  if (!items && !image_ids) server::extract_detail::reject_json_data("missing field `image_ids`");
  std::vector<RequestedImage> requested;
  // Both keys may be present: 2 items and 3 bare ids give 5 entries, with repeated images kept as
  // they come.
  requested.reserve((items ? items->size() : 0) + (image_ids ? image_ids->size() : 0));
  if (items)
    for (const auto& item : *items) requested.push_back({item.image_id, item.directory_id, item.library_id});
  if (image_ids)
    for (const std::int64_t id : *image_ids) requested.push_back({id, std::nullopt, std::nullopt});
  return requested;
}

std::string error_text(std::exception_ptr failure) {
  try {
    // Rethrowing recovers the concrete exception type; `failure` must hold an exception, since
    // rethrowing a null pointer is undefined.
    std::rethrow_exception(failure);
  } catch (const server::AppError& e) {
    return e.text();
  } catch (...) {
    return services::curation::error_text(std::current_exception());
  }
}

}  // namespace quillmarsh::routes::images::batch
