// libFuzzer target for the generation sidecar decoder (scripts/fuzz-metadata
// builds and runs it). For every input it checks that:
//   - the decoder never crashes, hangs or reads out of bounds (sanitizers),
//     however deeply the document nests;
//   - whatever it accepts, written again in the writer's form (every key,
//     null for absent, two-space indentation), decodes to the same sidecar.
// Input: the sidecar's text.
#include "services/metadata/sidecar.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace quillmarsh::services::metadata;

std::string writer_form(const GenerationSidecar& sidecar) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["schema"] = sidecar.schema;
  document["image_sha256"] = sidecar.image_sha256;
  document["generation"] = generation_metadata_json(sidecar.generation);
  document["workflow"] = nlohmann::ordered_json::parse(sidecar.workflow.dump());
  document["execution_prompt"] = nlohmann::ordered_json::parse(sidecar.execution_prompt.dump());
  document["execution"] = nlohmann::ordered_json::parse(sidecar.execution.dump());
  document["png_text"] = sidecar.png_text;
  return document.dump(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sidecar = decode_generation_sidecar(text);
  if (!sidecar) return 0;
  const auto again = decode_generation_sidecar(writer_form(*sidecar));
  if (!again || !(*again == *sidecar)) std::abort();
  return 0;
}
