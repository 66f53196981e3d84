// Writing the generation sidecar of a picture the program stored for the
// image-generation add-on: `.tarvo-create/<file name>.json` beside it, in
// exactly the form the reader (services/metadata/sidecar.h) takes, bound to
// the picture's bytes by their SHA-256.
//
// The sidecar goes through the folder's own handle (opened without
// following links): a temporary ".tmp" + 6 letters or digits created in it
// exclusively with mode 0600, written and synced, renamed over the
// sidecar's name, and the folder synced. Swapping `.tarvo-create` for a link
// meanwhile cannot move the sidecar elsewhere. An existing sidecar is
// replaced only when it is a valid one of this same picture; a damaged or
// foreign one stays and the write fails.
#pragma once

#include "services/metadata/sidecar.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillmarsh::services::create {

inline constexpr std::string_view SIDECAR_ERROR_PREFIX = "Could not save generation metadata: ";
inline constexpr std::string_view SIDECAR_FOLDER_NOT_REAL = "The generation metadata folder must be a real directory";

// The document the writer would write for the picture at `image` (its PNG
// text chunks read now) with `sha256` and the controller's answer.
metadata::GenerationSidecar build_generation_sidecar(const std::filesystem::path& image, std::string_view sha256,
                                                     const nlohmann::json* provenance);

// The sidecar's text: two-space pretty form, the members in the reader's
// order, objects inside workflow, execution_prompt and execution with sorted
// keys, numbers in their shortest form (a float always with a fraction or
// an exponent: 7.0), `png_text` as {} when empty, no final newline.
std::string serialise_generation_sidecar(const metadata::GenerationSidecar& sidecar);

// Writes (or rewrites) the sidecar of `image`. Throws util::DomainError
// Invalid SIDECAR_ERROR_PREFIX + the cause ("Image has no parent directory",
// "Image has no filename", SIDECAR_FOLDER_NOT_REAL, "Invalid existing
// metadata file", a reader error, "Generation metadata is too large", a
// system error's text). Blocking; takes no lock.
void write_generation_sidecar(const std::filesystem::path& image, std::string_view sha256,
                              const nlohmann::json* provenance);

// Tests only: called with the folder's path after the folder was opened
// and checked, before the temporary file is made in it. Empty by default.
void set_sidecar_write_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace quillmarsh::services::create
