// libFuzzer target for the A1111 parameters reader (scripts/fuzz-metadata
// builds and runs it). For every input it checks that:
//   - the reader never crashes, hangs or reads out of bounds (sanitizers);
//   - the result always has a prompt and the format "a1111";
//   - a seed, when present, is ASCII digits only; steps, when present, come
//     from a "Steps: " pair of the text;
//   - a negative prompt is present exactly when the text holds the marker;
//   - well-formed UTF-8 in gives well-formed UTF-8 out (trimming never cuts
//     inside a character).
#include "services/metadata/a1111.h"
#include "util/text.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace quillmarsh;
using namespace quillmarsh::services::metadata;

bool digits_only(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const GenerationMetadata metadata = parse_a1111_parameters(text);
  if (!metadata.prompt || metadata.source_format != "a1111") std::abort();
  if (metadata.seed && !digits_only(*metadata.seed)) std::abort();
  if (metadata.steps && text.find("Steps: ") == std::string_view::npos) std::abort();
  if (metadata.negative_prompt.has_value() != (text.find("Negative prompt:") != std::string_view::npos)) std::abort();
  if (util::is_valid_utf8(text)) {
    for (const auto* field : {&metadata.prompt, &metadata.negative_prompt, &metadata.model_name, &metadata.sampler})
      if (*field && !util::is_valid_utf8(**field)) std::abort();
  }
  return 0;
}
