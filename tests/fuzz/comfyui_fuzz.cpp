// libFuzzer target for the ComfyUI prompt graph reader, the graph test and
// the prompt extraction of created pictures (scripts/fuzz-metadata builds and
// runs them). For every input it checks that:
//   - none of them ever fails, crashes, hangs or reads out of bounds
//     (sanitizers), however deeply the text nests or its links fan out;
//   - the reader reports found exactly when it gathered a prompt or a negative
//     prompt, always gives the format "comfyui" and never a model;
//   - with no node ids it never reports found;
//   - text the graph test refuses gives nothing but the format;
//   - a seed is an optional minus sign and digits;
//   - the extraction keeps the reader's format and sampler settings when no
//     provenance overrides them, takes no model from a provenance, and gives
//     no text longer than its bounds;
//   - every input of every node resolves to what a plain walk of all link
//     paths gives, whenever that walk ends within a small budget.
// Input: the `prompt` text; the graph it holds also serves as a provenance.
// The node ids named are fixed.
#include "services/create/generation_record.h"
#include "services/metadata/comfyui.h"
#include "util/strict_json.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using namespace quillmarsh::services::metadata;
namespace create = quillmarsh::services::create;

const std::vector<std::string> PROMPT_IDS = {"1", "2", "6", "10", "a"};
const std::vector<std::string> NEGATIVE_IDS = {"3", "7", "6"};

void check_result(const ComfyuiPrompt& result) {
  const auto& m = result.metadata;
  if (result.found != (m.prompt.has_value() || m.negative_prompt.has_value())) std::abort();
  if (m.source_format != "comfyui" || m.model_name) std::abort();
  if (m.seed) {
    std::string_view seed = *m.seed;
    if (!seed.empty() && seed.front() == '-') seed.remove_prefix(1);
    if (seed.empty() || seed.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
  }
}

// The resolution rules walked path by path, with nothing remembered; gives
// up once `budget` resolutions are spent or a text grows past PLAIN_TEXT
// (the bound of the real one is checked by the unit tests).
constexpr std::size_t PLAIN_TEXT = 64 * 1024;

class PlainResolver {
 public:
  PlainResolver(const nlohmann::json& graph, int budget) : graph_(graph), budget_(budget) {}
  bool exhausted() const { return budget_ < 0 || too_long_; }

  std::optional<std::string> resolve(const nlohmann::json& value, int depth) {
    if (--budget_ < 0) return std::nullopt;
    if (depth > create::MAX_TEXT_LINK_DEPTH) return std::nullopt;
    if (value.is_string()) return bounded(value.get<std::string>());
    if (!value.is_array() || value.empty() || !value.front().is_string() || !graph_.is_object()) return std::nullopt;
    const auto node = graph_.find(value.front().get<std::string>());
    if (node == graph_.end() || !node->is_object()) return std::nullopt;
    const auto inputs = node->find("inputs");
    if (inputs == node->end() || !inputs->is_object()) return std::nullopt;

    std::optional<std::string> text;
    for (const char* name : {"text", "Text", "string", "prompt"}) {
      if (inputs->contains(name)) text = resolve(inputs->at(name), depth + 1);
      if (text) break;
    }
    if (!text) return std::nullopt;
    std::optional<std::string> prefix, suffix;
    if (inputs->contains("prefix")) prefix = resolve(inputs->at("prefix"), depth + 1);
    if (inputs->contains("suffix")) suffix = resolve(inputs->at("suffix"), depth + 1);
    const auto separator = inputs->find("separator");
    const std::string sep = separator != inputs->end() && separator->is_string() ? separator->get<std::string>() : "";

    std::string joined;
    bool first = true;
    for (const auto* part : {&prefix, &text, &suffix}) {
      if (!*part) continue;
      if (!first) joined += sep;
      joined += **part;
      first = false;
    }
    return bounded(std::move(joined));
  }

 private:
  std::optional<std::string> bounded(std::string text) {
    if (text.size() > PLAIN_TEXT) too_long_ = true;
    if (too_long_ || text.size() > create::MAX_RESOLVED_TEXT) return std::nullopt;
    return text;
  }

  const nlohmann::json& graph_;
  int budget_;
  bool too_long_ = false;
};

void check_extraction(const std::string& text) {
  const auto base = parse_comfyui_prompt(text, {}, {}).metadata;
  const auto alone = create::extract_generation_metadata(text, nullptr);
  if (alone.source_format != "comfyui") std::abort();
  if (alone.seed != base.seed || alone.steps != base.steps || alone.cfg_scale != base.cfg_scale ||
      alone.sampler != base.sampler)
    std::abort();
  const std::size_t prompt_bound = 2 * create::MAX_RESOLVED_TEXT + text.size();
  if (alone.prompt && alone.prompt->size() > prompt_bound) std::abort();
  if (alone.negative_prompt && alone.negative_prompt->size() > create::MAX_RESOLVED_TEXT) std::abort();

  const auto graph = quillmarsh::util::parse_json_within_depth(text, MAX_COMFYUI_DEPTH - 1);
  if (!graph) return;
  // The document as the controller's answer: only texts and numbers it names apply, never a model.
  const auto answered = create::extract_generation_metadata(text, &*graph);
  if (answered.source_format != "comfyui" || answered.model_name != alone.model_name) std::abort();
  if (answered.seed && answered.seed != alone.seed &&
      answered.seed->find_first_not_of("0123456789") != std::string::npos)
    std::abort();

  if (!graph->is_object()) return;
  for (const auto& [id, node] : graph->items()) {
    if (!node.is_object() || !node.contains("inputs") || !node.at("inputs").is_object()) continue;
    for (const auto& [name, value] : node.at("inputs").items()) {
      const auto resolved = create::resolve_text_input(*graph, value, 0);
      if (resolved && resolved->size() > create::MAX_RESOLVED_TEXT) std::abort();
      PlainResolver plain(*graph, 2000);
      const auto expected = plain.resolve(value, 0);
      if (!plain.exhausted() && expected != resolved) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool graph = has_comfyui_prompt(PngTextMap{{"prompt", text}});

  const ComfyuiPrompt named = parse_comfyui_prompt(text, PROMPT_IDS, NEGATIVE_IDS);
  check_result(named);
  const ComfyuiPrompt unnamed = parse_comfyui_prompt(text, {}, {});
  check_result(unnamed);
  if (unnamed.found) std::abort();
  if (!graph && !(named.metadata == GenerationMetadata{.source_format = "comfyui"})) std::abort();

  check_extraction(text);
  return 0;
}
