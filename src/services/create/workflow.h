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
#include <optional>
#include <string>

namespace quillmarsh::services::create {

inline constexpr std::size_t MAX_WORKFLOW_BYTES = 4 * 1024 * 1024;
inline constexpr std::string_view GALLERY_IMAGE_CHANGED =
    "The gallery image changed. Open its current version before loading the workflow.";

// {"available"} with `summary`, else {"available", "workflow"} (the
// accepted object or null). A directory the viewer may not see is answered
// exactly as a missing one (Invalid "Choose an image directory in the
// selected library"), before any file is read. Throws util::DomainError:
// the directory check's answers, NotFound "Image file not found", "No file
// matches the current image version", "Image file is unavailable", "Image
// file does not match the gallery item"; Invalid GALLERY_IMAGE_CHANGED, or
// the sidecar reader's message. Blocking.
nlohmann::ordered_json load_gallery_workflow(const db::library::Library& library, std::int64_t directory_id,
                                             std::int64_t image_id, const std::optional<std::string>& file_hash,
                                             bool summary, const visibility::Viewer& viewer);

// Whether `candidate` is an acceptable workflow: an object whose `nodes`
// is a non-empty array, at most MAX_WORKFLOW_BYTES in compact JSON.
bool acceptable_workflow(const nlohmann::json& candidate);

}  // namespace quillmarsh::services::create
