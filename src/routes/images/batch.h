// Acting on many images in one request: moving their files into another
// watched folder, deleting them, and queueing background work for them.
//
// Bodies name images by `items` and `image_ids` (routes/images/batch_items.h
// says how each is resolved). Each image is handled on its own: a failure of
// one image becomes its entry in `errors`, and the request goes on.
//
//   POST /api/images/batch/move              {"errors", "moved", "total_requested"}
//   POST /api/images/batch/delete            {"deleted", "errors", "total_requested"}
//   POST /api/images/batch/retag             {"errors", "queued", "success", "total_requested"}
//   POST /api/images/batch/age-detect        {"errors", "queued", "success", "total_requested"}
//   POST /api/images/batch/extract-metadata  {"errors", "queued", "total_requested"}
#pragma once

#include "app/state.h"
#include "routes/images/batch_items.h"
#include "routes/visibility.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::routes::images::batch {

// --- Delete -------------------------------------------------------------------

// services/curation/batch.h does the work.
boost::asio::awaitable<server::Response> batch_delete(server::RequestContext& context);

// --- Background tasks ------------------------------------------------------------

// One file of the image to work on: the first row with `file_exists` = 1.
// NotFound "No file path found for image" in a directory database, "Image
// not found" in the legacy tables. Blocking.
struct ImageFile {
  std::optional<std::int64_t> directory_id;
  std::string path;
};
ImageFile locate_image_file(const ImagePlace& place, std::int64_t image_id);

// Queues one task of `task_type` per image (the queue's duplicate test
// skips open work on the same image, which is neither counted nor reported).
// Payload {"directory_id", "image_id", "image_path"}, and "library_id" for
// an image of a mounted library.
BatchOutcome batch_tasks_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                  const std::vector<RequestedImage>& requested, std::string_view task_type);

boost::asio::awaitable<server::Response> batch_retag(server::RequestContext& context);
boost::asio::awaitable<server::Response> batch_age_detect(server::RequestContext& context);
boost::asio::awaitable<server::Response> batch_extract_metadata(server::RequestContext& context);

// --- Move -------------------------------------------------------------------------

// services/curation/batch.h does the work, file moves included.
boost::asio::awaitable<server::Response> batch_move(server::RequestContext& context);

}  // namespace quillmarsh::routes::images::batch
