// The generation workflow of a picture already in the library, for Open in
// studio: the editor graph from the picture's generation sidecar, or else
// from its PNG `workflow` chunk, once the file on disk is proven to be the
// one the gallery shows. Reads only.
#pragma once

#include "db/library.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::create {

inline constexpr std::size_t MAX_WORKFLOW_BYTES = 4 * 1024 * 1024;
inline constexpr std::string_view GALLERY_IMAGE_CHANGED =
    "The gallery image changed. Open its current version before loading the workflow.";

// The file that holds an image's current content, and that content's
// `file_hash`, as the single-image routes choose it.
struct CurrentImageFile {
  std::filesystem::path path;
  std::string file_hash;
};
// Chooses it for (directory id, image id); throws NotFound "Image file not
// found" or "No file matches the current image version", or the database's
// errors. Blocking.
using CurrentFileChooser = std::function<CurrentImageFile(std::int64_t directory_id, std::int64_t image_id)>;

// {"available"} with `summary`, else {"available", "workflow"} (the
// accepted object or null). A directory the viewer may not see is answered
// exactly as a missing one (Invalid "Choose an image directory in the
// selected library"), before any file is read. Throws util::DomainError:
// the directory check's answers, `choose_file`'s, NotFound "Image file is
// unavailable", "Image file does not match the gallery item"; Invalid
// GALLERY_IMAGE_CHANGED, or the sidecar reader's message. Blocking.
nlohmann::ordered_json load_gallery_workflow(const db::library::Library& library, std::int64_t directory_id,
                                             std::int64_t image_id, const std::optional<std::string>& file_hash,
                                             bool summary, const visibility::Viewer& viewer,
                                             const CurrentFileChooser& choose_file);

// Whether `candidate` is an acceptable workflow: an object whose `nodes`
// is a non-empty array, at most MAX_WORKFLOW_BYTES in compact JSON.
bool acceptable_workflow(const nlohmann::json& candidate);

}  // namespace quillmarsh::services::create
