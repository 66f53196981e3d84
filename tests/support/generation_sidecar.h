// Generation sidecars written at test time exactly as the image-generation
// addon writes them: `.tarvo-create/<file name>.json` beside the picture,
// pretty-printed with two-space indentation, the keys schema, image_sha256,
// generation (its eight keys in order, null for absent), workflow,
// execution_prompt, execution and png_text, all present, and the real
// SHA-256 of the picture's bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::test {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The sidecar document for `image` as the writer builds it, to change before writing. `generation` holds any of
// the eight keys; the others are written as null.
nlohmann::ordered_json sidecar_document(const std::filesystem::path& image, const nlohmann::json& generation,
                                        const nlohmann::json& png_text = nlohmann::json::object());

// Where the sidecar of `image` lies.
std::filesystem::path sidecar_path(const std::filesystem::path& image);

// Writes `text` as the sidecar of `image`, making the folder when missing.
void write_sidecar_text(const std::filesystem::path& image, const std::string& text);

// The document as the writer prints it.
std::string sidecar_text(const nlohmann::ordered_json& document);

}  // namespace quillmarsh::test
