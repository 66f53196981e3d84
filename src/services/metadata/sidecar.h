// The generation sidecar: the JSON file the image-generation addon leaves
// beside each picture it imports, at `.tarvo-create/<file name>.json` in the
// picture's folder, binding the generation record to the picture's bytes by
// their SHA-256.
//
// The reader is strict. A sidecar is used only when the folder is a real
// folder (not a symbolic link), the sidecar a regular file (not a link) of at
// most MAX_SIDECAR_BYTES, one JSON document of the expected shape (no member
// name given twice in any object, containers nested less than
// MAX_SIDECAR_DEPTH levels, nothing after the document), of exactly
// SIDECAR_SCHEMA, and its digest is that of the picture's bytes as they lie
// on disk now, in lower-case hexadecimal. Refusals, with their texts:
//   "The generation metadata folder must not be a symbolic link"
//   "Invalid or oversized generation metadata file"   not a regular file, too large
//   "Invalid generation metadata file"                 not JSON, wrong shape
//   "Generation metadata does not match this image"   another schema, another digest
//   the system error's text                            the folder's own metadata, the sidecar's
//                                                      (other than absent), opening it, reading the picture
// Only an absent folder (or one whose metadata cannot be read through links),
// an absent sidecar and a path without folder or name give no sidecar.
//
// Blocking: reads the folder, the sidecar and the whole picture (in 8 KiB
// blocks, never held in memory); writes nothing; takes no locks.
#pragma once

#include "services/metadata/generation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::services::metadata {

inline constexpr std::string_view SIDECAR_FOLDER = ".tarvo-create";
inline constexpr std::string_view SIDECAR_SCHEMA = "tarvo-create-output-v1";
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 32 * 1024 * 1024;
inline constexpr std::size_t MAX_SIDECAR_DEPTH = 128;

struct GenerationSidecar {
  std::string schema;
  std::string image_sha256;
  GenerationMetadata generation;
  // Kept for the image-generation addon; null when absent.
  nlohmann::json workflow;
  nlohmann::json execution_prompt;
  nlohmann::json execution;
  std::map<std::string, std::string> png_text;

  bool operator==(const GenerationSidecar&) const = default;
};

struct NoSidecar {
  bool operator==(const NoSidecar&) const = default;
};
using SidecarResult = std::variant<NoSidecar, GenerationSidecar, ReadError>;

SidecarResult read_generation_sidecar(const std::string& image_path);

// The document alone, as the reader decodes it (shape, duplicates, depth);
// nothing when it is no valid sidecar. Neither schema nor digest is checked.
std::optional<GenerationSidecar> decode_generation_sidecar(std::string_view text);

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read in
// 8 KiB blocks; the system error's text when it cannot be opened or read.
std::variant<std::string, ReadError> file_sha256_hex(const std::string& path);

}  // namespace quillmarsh::services::metadata
