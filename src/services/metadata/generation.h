// The generation parameters of one picture (prompt, negative prompt, model,
// sampler, seed, steps, CFG scale), the result of one attempt to read them,
// and the per-directory settings that steer where they are read from.
//
// The readers beside this header fill GenerationMetadata from a generation
// sidecar (sidecar.h), from a PNG's A1111 `parameters` text (a1111.h) or
// from its ComfyUI `prompt` graph (comfyui.h). Every field is optional:
// what a source does not say stays absent, and storing a record never clears
// a column it leaves absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::metadata {

struct GenerationMetadata {
  std::optional<std::string> prompt{};
  std::optional<std::string> negative_prompt{};
  std::optional<std::string> model_name{};
  std::optional<std::string> sampler{};
  // Decimal digits; the ComfyUI reader may also give a leading minus sign.
  std::optional<std::string> seed{};
  std::optional<std::int32_t> steps{};
  std::optional<double> cfg_scale{};
  // "a1111", "comfyui", or whatever a sidecar states.
  std::optional<std::string> source_format{};

  bool operator==(const GenerationMetadata&) const = default;
};

// The JSON form: all eight keys in the order of the struct, null for absent.
nlohmann::ordered_json generation_metadata_json(const GenerationMetadata& metadata);

// Reads the JSON form strictly: keys in any order, a missing key or null is
// absent, unknown keys are skipped; the text fields must be strings (a seed
// written as a number is refused), `steps` a JSON integer within the signed
// 32-bit range (20.0 and 2e1 are refused), `cfg_scale` any number. Nothing
// when the value is not such an object. Member names given twice are the
// caller's to refuse (util/strict_json.h): the parsed document no longer
// shows them.
std::optional<GenerationMetadata> generation_metadata_from_json(const nlohmann::json& value);

// The result of one extraction attempt. Made only through the four
// constructors: metadata is present exactly for success, a message exactly
// for config_mismatch and error.
class MetadataExtractionOutcome {
 public:
  enum class Status { Success, NoMetadata, ConfigMismatch, Error };

  static MetadataExtractionOutcome success(GenerationMetadata metadata);
  static MetadataExtractionOutcome no_metadata();
  // The picture holds a ComfyUI graph but the directory's nodes give no prompt from it.
  static MetadataExtractionOutcome config_mismatch(std::string message);
  // A file could not be read, or a sidecar was refused.
  static MetadataExtractionOutcome error(std::string message);

  Status status() const { return status_; }
  // "success", "no_metadata", "config_mismatch" or "error".
  std::string_view status_text() const;
  const std::optional<GenerationMetadata>& metadata() const { return metadata_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  MetadataExtractionOutcome(Status status, std::optional<GenerationMetadata> metadata,
                            std::optional<std::string> message)
      : status_(status), metadata_(std::move(metadata)), message_(std::move(message)) {}

  Status status_;
  std::optional<GenerationMetadata> metadata_;
  std::optional<std::string> message_;
};

// One directory's settings, from `watch_directories`. The format is compared
// byte for byte: "auto", "a1111", "comfyui" and "none" are the values the
// configuration admits; anything else reads nothing.
struct MetadataExtractionSettings {
  std::string metadata_format = "auto";
  std::vector<std::string> prompt_node_ids;
  std::vector<std::string> negative_node_ids;
};

// A stored node-id list. Missing or blank: none. Trimmed text that begins with
// "[" and is one JSON array of strings: those strings in order, empty ones
// dropped, the others as they are. Anything else (a JSON array of numbers
// included): split at every comma, each id trimmed of Unicode white space,
// empty ones dropped.
std::vector<std::string> parse_node_id_list(const std::optional<std::string>& stored);

// A reader's refusal: the message the extraction outcome carries.
struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

}  // namespace quillmarsh::services::metadata
