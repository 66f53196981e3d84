/*
 * Reads the graph in two independent passes over one parsed document. The first looks up the nodes
 * the caller named and gathers their texts through gather and node_text. The second walks the
 * nodes of the graph and lets read_sampler_inputs fill whatever settings are still empty. Only the
 * first pass decides `found`, so a graph with sampler settings and no prompt text still counts as
 * not found.
 */
#include "services/metadata/comfyui.h"

#include "util/strict_json.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quillmarsh::services::metadata {
namespace {

// Levels allowed: one less than the depth that is refused.
constexpr std::size_t ALLOWED_DEPTH = MAX_COMFYUI_DEPTH - 1;

// The order is the priority: node_text stops at the first usable entry, so a node with both "text"
// and "clip_l" gives only "text".
constexpr std::array<const char*, 6> POSITIVE_INPUTS = {"text", "string", "prompt", "clip_l", "clip_g", "positive"};
constexpr std::array<const char*, 6> NEGATIVE_INPUTS = {"text", "string", "prompt", "clip_l", "clip_g", "negative"};

// The node's first input of `names` that is a string not blank after trimming, trimmed.
std::optional<std::string> node_text(const nlohmann::json& graph, const std::string& id,
                                     const std::array<const char*, 6>& names) {
  const auto node = graph.find(id);
  if (node == graph.end() || !node->is_object()) return std::nullopt;
  const auto inputs = node->find("inputs");
  if (inputs == node->end() || !inputs->is_object()) return std::nullopt;
  for (const char* name : names) {
    const auto input = inputs->find(name);
    if (input == inputs->end() || !input->is_string()) continue;
    const std::string_view text = util::trim_unicode_whitespace(input->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

// Ids that are missing from the graph or have no usable text are skipped without leaving an empty
// line. The result is absent, not empty, when no id gives a text, and `found` relies on that.
std::optional<std::string> gather(const nlohmann::json& graph, const std::vector<std::string>& ids,
                                  const std::array<const char*, 6>& names) {
  std::optional<std::string> joined;
  for (const auto& id : ids) {
    auto text = node_text(graph, id, names);
    if (!text) continue;
    if (joined) {
      *joined += '\n';
      *joined += *text;
    } else {
      joined = std::move(*text);
    }
  }
  return joined;
}

bool is_sampler_node(const nlohmann::json& node) {
  const auto class_type = node.find("class_type");
  if (class_type == node.end() || !class_type->is_string()) return false;
  const auto& name = class_type->get_ref<const std::string&>();
  // The exact test comes first and spares the common names the lower-casing; the second also takes
  // names such as "SamplerCustom".
  return name.find("KSampler") != std::string::npos || util::to_lower_unicode(name).find("sampler") != std::string::npos;
}

// Toward zero, saturating at the 64-bit range.
std::int64_t seed_from(double value) {
  if (std::isnan(value)) return 0;
  // The limit is 2^63, which a double holds exactly, while INT64_MAX is not representable as one.
  // Converting a double outside the integer's range is undefined, so both ends are caught before
  // the cast.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

std::int32_t steps_from(double value) {
  // std::clamp would hand a NaN through unchanged to the cast, so it is caught first. After that
  // 20.9 gives 20 and 1e12 gives 2147483647.
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::trunc(std::clamp(value, -2147483648.0, 2147483647.0)));
}

// Called once for each sampler node, on the same metadata. A field that is already set is kept, so
// the first node to supply it wins, and one record may combine the steps of one node with the
// sampler name of another.
void read_sampler_inputs(const nlohmann::json& inputs, GenerationMetadata& metadata) {
  auto number = [&inputs](const char* name) -> std::optional<double> {
    const auto input = inputs.find(name);
    // An input linked to another node is an array, not a number; it leaves the field empty for a
    // later sampler node to fill.
    if (input == inputs.end() || !input->is_number()) return std::nullopt;
    return input->get<double>();
  };
  if (!metadata.seed)
    if (auto seed = number("seed")) metadata.seed = std::to_string(seed_from(*seed));
  if (!metadata.steps)
    if (auto steps = number("steps")) metadata.steps = steps_from(*steps);
  if (!metadata.cfg_scale)
    if (auto cfg = number("cfg")) metadata.cfg_scale = *cfg;
  if (!metadata.sampler) {
    const auto name = inputs.find("sampler_name");
    if (name != inputs.end() && name->is_string()) metadata.sampler = name->get<std::string>();
  }
}

}  // namespace

bool has_comfyui_prompt(const PngTextMap& entries) {
  const auto prompt = entries.find("prompt");
  return prompt != entries.end() && util::is_json_within_depth(prompt->second, ALLOWED_DEPTH);
}

ComfyuiPrompt parse_comfyui_prompt(std::string_view text, const std::vector<std::string>& prompt_node_ids,
                                   const std::vector<std::string>& negative_node_ids) {
  ComfyuiPrompt result;
  result.metadata.source_format = "comfyui";
  const auto graph = util::parse_json_within_depth(text, ALLOWED_DEPTH);
  // Has to come before the lookups, which take the graph to be an object keyed by node id.
  if (!graph || !graph->is_object()) return result;

  result.metadata.prompt = gather(*graph, prompt_node_ids, POSITIVE_INPUTS);
  result.metadata.negative_prompt = gather(*graph, negative_node_ids, NEGATIVE_INPUTS);

  // The document's objects keep their members in byte-wise order of the names: the node order.
  for (const auto& [id, node] : graph->items()) {
    if (!node.is_object() || !is_sampler_node(node)) continue;
    const auto inputs = node.find("inputs");
    if (inputs == node.end() || !inputs->is_object()) continue;
    read_sampler_inputs(*inputs, result.metadata);
  }
  result.found = result.metadata.prompt.has_value() || result.metadata.negative_prompt.has_value();
  return result;
}

}  // namespace quillmarsh::services::metadata
