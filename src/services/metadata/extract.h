// Which source gives one picture's generation parameters: its sidecar when
// there is one, else its PNG text in the dialect the directory's settings
// name. The one place that decides between the readers of this folder; the
// task that stores the result is services/task_queue_metadata.h.
//
// Order of decision:
//   1. format "none": no_metadata, no file is opened.
//   2. the sidecar (sidecar.h): refused -> error with its text (the PNG text
//      is never a fallback); found -> success with its record, whatever the
//      format.
//   3. the PNG text (png_text.h): refused -> error; no entries (also every
//      picture that is no PNG) -> no_metadata.
//   4. "auto" reads `parameters` as A1111 when present, else a `prompt` that
//      is JSON as ComfyUI, else no_metadata; "a1111" and "comfyui" read their
//      own keyword only; any other format (letter case counts) no_metadata.
//   5. A ComfyUI graph that gives no prompt from the configured nodes is a
//      config_mismatch, telling whether nodes were configured at all.
//
// Never throws for what a file holds; reads files only; blocking.
#pragma once

#include "services/metadata/generation.h"

#include <string>
#include <string_view>

namespace quillmarsh::services::metadata {

inline constexpr std::string_view NO_NODE_MAPPING = "ComfyUI metadata found but no node mapping configured";
inline constexpr std::string_view NODES_YIELDED_NOTHING =
    "ComfyUI metadata found but configured nodes yielded no prompts";

MetadataExtractionOutcome extract_generation_metadata(const std::string& image_path,
                                                      const MetadataExtractionSettings& settings);

}  // namespace quillmarsh::services::metadata
