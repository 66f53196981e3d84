// The `prompt` graph ComfyUI leaves in a PNG: a JSON object of nodes keyed by
// id, each with a `class_type` and an `inputs` object. Which nodes hold the
// prompts cannot be told from the graph, so the caller names them (each
// directory's settings); the sampler settings come from the graph's sampler
// nodes, visited in byte-wise order of their ids ("10" before "9"). Links
// between nodes (JSON arrays) are never followed.
//
// The graph is read from a picture, so it is hostile: containers nested
// MAX_COMFYUI_DEPTH levels or deeper make it no JSON at all, and the test
// has_comfyui_prompt builds no document.
#pragma once

#include "services/metadata/generation.h"
#include "services/metadata/png_text.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::metadata {

inline constexpr std::size_t MAX_COMFYUI_DEPTH = 128;

// Whether the map has the keyword `prompt` and its text is one JSON document
// of any kind (an object, an array, a string, a number), JSON white space
// around it allowed, nested less than MAX_COMFYUI_DEPTH levels.
bool has_comfyui_prompt(const PngTextMap& entries);

struct ComfyuiPrompt {
  // `source_format` "comfyui" always; `model_name` never.
  GenerationMetadata metadata;
  // A prompt or a negative prompt was gathered from the named nodes.
  bool found = false;
};

// Never fails: text that is no JSON object gives only `source_format`.
// Each named node gives its first input, of `text`, `string`, `prompt`,
// `clip_l`, `clip_g` and then `positive` (or `negative`), that is a string
// not blank after trimming Unicode white space; the trimmed texts are joined
// with line feeds in the order of the ids (an id named twice counts twice).
// Seed, steps, CFG scale and sampler each come from the first sampler node
// (class `KSampler…` or any class with "sampler" in its lower case) that
// supplies them as a number (the sampler name as a string).
ComfyuiPrompt parse_comfyui_prompt(std::string_view text, const std::vector<std::string>& prompt_node_ids,
                                   const std::vector<std::string>& negative_node_ids);

}  // namespace quillmarsh::services::metadata
