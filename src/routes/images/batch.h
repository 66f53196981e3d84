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
#include "server/app_error.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmarsh::routes::images::batch {

struct BatchOutcome {
  std::int64_t done = 0;  // moved, deleted or queued
  nlohmann::json errors = nlohmann::json::array();
};

// --- Delete -------------------------------------------------------------------

// Each image through the one delete of services/images/image_delete.h (rows
// in one transaction under the image's lock, then the files that qualify,
// then the thumbnail and preview frames no other image shows). Items may
// name a mounted library; bare ids the legacy tables of library.db.
BatchOutcome batch_delete_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                   const std::vector<RequestedImage>& requested, bool delete_files);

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

// The target folder: NotFound "Target directory not found" (no row, or a
// directory the caller may not see), BadRequest "Target directory path does
// not exist on disk" (gone, or not a folder). Blocking.
std::filesystem::path move_target_folder(const app::AppState& state, const visibility::Viewer& viewer,
                                         std::int64_t target_directory_id);

// Moves every file of each primary-library image into `target` (a file keeps
// its name, or takes the first free "_n" name; nothing is ever replaced) and
// points its rows there. An image's files move together: when one fails,
// those already moved go back and its rows keep their paths. `done` counts
// the images whose files now lie in the target, and those none of whose
// files exist. Blocking.
BatchOutcome batch_move_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                 const std::vector<RequestedImage>& requested, const std::filesystem::path& target);

// Path updates are committed for this many images at a time: a commit per
// image would cost more than the moves themselves.
inline constexpr std::size_t kImagesPerCommit = 200;

// For tests: a commit that fails, which cannot be caused for real here. Each
// batch-move commit takes one from `fail_commits` while it is above zero and
// fails instead.
struct BatchMoveTestHooks {
  std::atomic<int> fail_commits{0};
};
BatchMoveTestHooks& batch_move_test_hooks();

// Internal "Failed to move file: {}" with the system error's text.
server::AppError map_move_error(const std::string& text);

boost::asio::awaitable<server::Response> batch_move(server::RequestContext& context);

}  // namespace quillmarsh::routes::images::batch
