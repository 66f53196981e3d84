// libFuzzer target for the ComfyUI prompt graph reader and the graph test
// (scripts/fuzz-metadata builds and runs them). For every input it checks that:
//   - neither ever fails, crashes, hangs or reads out of bounds (sanitizers),
//     however deeply the text nests;
//   - the reader reports found exactly when it gathered a prompt or a negative
//     prompt, always gives the format "comfyui" and never a model;
//   - with no node ids it never reports found;
//   - text the graph test refuses gives nothing but the format;
//   - a seed is an optional minus sign and digits.
// Input: the `prompt` text. The node ids named are fixed.
#include "services/metadata/comfyui.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace quillmarsh::services::metadata;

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
  return 0;
}
