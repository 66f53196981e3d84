/*
 * Turns the results of the separate readers into one outcome for a picture. The sidecar is asked
 * first, and the PNG text is read only when there is neither a sidecar record nor a refusal. The
 * settings' format then picks read_a1111 or read_comfyui, each of which looks up its own keyword
 * again and so also works when no has_ test was made before it.
 */
#include "services/metadata/extract.h"

#include "services/metadata/a1111.h"
#include "services/metadata/comfyui.h"
#include "services/metadata/png_text.h"
#include "services/metadata/sidecar.h"

#include <variant>

namespace quillmarsh::services::metadata {
namespace {

MetadataExtractionOutcome read_a1111(const PngTextMap& entries) {
  const auto text = entries.find("parameters");
  if (text == entries.end()) return MetadataExtractionOutcome::no_metadata();
  auto metadata = parse_a1111_parameters(text->second);
  if (!metadata.prompt && !metadata.negative_prompt) return MetadataExtractionOutcome::no_metadata();
  return MetadataExtractionOutcome::success(std::move(metadata));
}

MetadataExtractionOutcome read_comfyui(const PngTextMap& entries, const MetadataExtractionSettings& settings) {
  const auto text = entries.find("prompt");
  if (text == entries.end()) return MetadataExtractionOutcome::no_metadata();
  auto graph = parse_comfyui_prompt(text->second, settings.prompt_node_ids, settings.negative_node_ids);
  if (graph.found) return MetadataExtractionOutcome::success(std::move(graph.metadata));
  // Either list is enough to count as configured; the message then tells a missing mapping from
  // one that fits no node of this graph.
  const bool configured = !settings.prompt_node_ids.empty() || !settings.negative_node_ids.empty();
  return MetadataExtractionOutcome::config_mismatch(
      std::string(configured ? NODES_YIELDED_NOTHING : NO_NODE_MAPPING));
}

}  // namespace

MetadataExtractionOutcome extract_generation_metadata(const std::string& image_path,
                                                      const MetadataExtractionSettings& settings) {
  const auto& format = settings.metadata_format;
  if (format == "none") return MetadataExtractionOutcome::no_metadata();

  auto sidecar = read_generation_sidecar(image_path);
  // A sidecar that is refused ends the extraction, so its error is not hidden by whatever the
  // picture itself holds.
  if (auto* refused = std::get_if<ReadError>(&sidecar)) return MetadataExtractionOutcome::error(refused->message);
  if (auto* found = std::get_if<GenerationSidecar>(&sidecar))
    return MetadataExtractionOutcome::success(std::move(found->generation));

  auto text = read_png_text_chunks(image_path);
  if (auto* refused = std::get_if<ReadError>(&text)) return MetadataExtractionOutcome::error(refused->message);
  const auto& entries = std::get<PngTextMap>(text);
  if (entries.empty()) return MetadataExtractionOutcome::no_metadata();

  if (format == "auto") {
    // The order matters for a picture that carries both keywords: `parameters` wins, and its
    // result is returned without a look at `prompt`.
    if (has_a1111_parameters(entries)) return read_a1111(entries);
    if (has_comfyui_prompt(entries)) return read_comfyui(entries, settings);
    return MetadataExtractionOutcome::no_metadata();
  }
  if (format == "a1111") return read_a1111(entries);
  if (format == "comfyui") return read_comfyui(entries, settings);
  // Reached by a format name that matches none of the above, "A1111" for example.
  return MetadataExtractionOutcome::no_metadata();
}

}  // namespace quillmarsh::services::metadata
