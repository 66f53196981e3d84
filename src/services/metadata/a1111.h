// The `parameters` text that generators of the A1111 family leave in a PNG:
// the prompt, optionally "Negative prompt:" and the negative prompt, and a
// settings line of "key: value" pairs separated by commas, starting with
// "Steps:". A pure text reader: it never fails, and what it cannot read stays
// absent. The result always has a prompt (possibly empty) and `source_format`
// "a1111"; a seed only when it is ASCII digits alone, steps only when they
// are a signed 32-bit decimal integer.
#pragma once

#include "services/metadata/generation.h"
#include "services/metadata/png_text.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmarsh::services::metadata {

// Whether the map has the keyword `parameters` (exact, case-sensitive).
bool has_a1111_parameters(const PngTextMap& entries);

GenerationMetadata parse_a1111_parameters(std::string_view text);

namespace detail {

// Where the settings line begins: after the first line feed followed by
// "Steps:", optional white space and an ASCII digit; failing that, the first
// line (never the text's first) that begins with a capital A-Z and whose first
// ": " lies within 20 bytes, after ASCII letters, digits, spaces and
// underscores only.
std::optional<std::size_t> find_settings_line(std::string_view text);

// The value of `key` in the settings text: from the first "key: " anywhere to
// the next comma (to the line's end only when no comma follows at all),
// trimmed; nothing when absent or empty.
std::optional<std::string_view> settings_value(std::string_view key, std::string_view settings);

}  // namespace detail
}  // namespace quillmarsh::services::metadata
