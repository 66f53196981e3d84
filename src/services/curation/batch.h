// Batch work on many images: moving their files into another watched folder
// and deleting them. Each image is handled on its own: a failure of one
// image becomes its entry in the outcome's errors, and the batch goes on.
// Images are named as services/curation/batch_items.h says.
#pragma once

#include "services/context.h"
#include "services/curation/batch_items.h"
#include "services/visibility.h"
#include "util/domain_error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::services::curation {

// --- Delete -------------------------------------------------------------------

// Each image through the one delete of services/images/image_delete.h (rows
// in one transaction under the image's lock, then the files that qualify,
// then the thumbnail and preview frames no other image shows). Located
// images may name a mounted library; bare ids the legacy tables of
// library.db. Blocking.
BatchOutcome batch_delete(const ServiceContext& context, const visibility::Viewer& viewer,
                          const std::vector<RequestedImage>& requested, bool delete_files);

// --- Move -------------------------------------------------------------------------

// The target folder: NotFound "Target directory not found" (no row, or a
// directory the viewer may not see), Invalid "Target directory path does
// not exist on disk" (gone, or not a folder). Blocking.
std::filesystem::path move_target_folder(const ServiceContext& context, const visibility::Viewer& viewer,
                                         std::int64_t target_directory_id);

// Moves every file of each primary-library image into `target` (a file keeps
// its name, or takes the first free "_n" name; nothing is ever replaced) and
// points its rows there. An image's files move together: when one fails,
// those already moved go back and its rows keep their paths. `done` counts
// the images whose files now lie in the target, and those none of whose
// files exist.
//
// Images are handled in groups of up to kImagesPerCommit. The group's image
// locks are taken first, then each image's rows are read (one read
// transaction per directory database). For each image: its files move one
// by one, each registered with the program-made-move set before its rename;
// when one fails, the image's files already moved go back. Then each
// directory database of the group gets one transaction, with a savepoint for
// each image of several rows, so a row that cannot be updated sends only its
// own image's files back, and a failed commit sends back the files of every
// image it held. Only then are the move guards committed and the locks let
// go. A file that cannot go back stays where it is, and its row is pointed
// there: a record never names a path where its file is not. Blocking.
BatchOutcome batch_move(const ServiceContext& context, const visibility::Viewer& viewer,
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
util::DomainError move_error(const std::string& text);

}  // namespace quillmarsh::services::curation
