// What a generated picture was made with, told from the executed prompt
// graph and the controller's record of the run (its provenance or metadata
// answer): the generic ComfyUI reading of the graph, then what the studio's
// own prompt node and model loader say, then the texts and sampler settings
// the controller saw executed.
//
// The graph comes from the controller or from any PNG's `prompt` chunk, so
// it is hostile: text links are followed to a depth of 16, each (node,
// depth) is resolved once per extraction, and a resolved text longer than
// MAX_RESOLVED_TEXT counts as none. A graph whose links fan out cannot make
// an extraction run long or grow large.
#pragma once

#include "services/metadata/generation.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::create {

inline constexpr int MAX_TEXT_LINK_DEPTH = 16;
inline constexpr std::size_t MAX_RESOLVED_TEXT = 1024 * 1024;

// The text an input stands for: a literal string, or a link [node id, slot]
// to a node whose `text`, `Text`, `string` or `prompt` (the first that
// resolves) is joined with its `prefix` and `suffix` by its literal
// `separator`. None past MAX_TEXT_LINK_DEPTH, for a dangling link, or for
// any other value. Pure.
std::optional<std::string> resolve_text_input(const nlohmann::json& graph, const nlohmann::json& value, int depth);

// Never fails. Without a graph text every member stays absent; with one,
// `source_format` is "comfyui" (also when it is no JSON). `provenance` is
// used only when it is an object.
metadata::GenerationMetadata extract_generation_metadata(std::optional<std::string_view> graph_text,
                                                         const nlohmann::json* provenance);

// The image row's prompt fields from the picture's own `prompt` chunk and
// the provenance: every column the extraction has no value for keeps its
// stored one (source_format is not stored). Throws util::DomainError
// Internal "Database error: {}". Blocking.
void update_image_prompt_fields(SQLite::Database& directory_db, std::int64_t image_id,
                                std::optional<std::string_view> prompt_chunk, const nlohmann::json* provenance);

}  // namespace quillmarsh::services::create
