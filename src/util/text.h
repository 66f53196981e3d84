// Small text helpers shared across modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as browsers and most libraries do).
std::string utf8_lossy(std::string_view text);

// Full Unicode lower-casing (a character may become several), independent of
// the process locale; nothing when `text` is not valid UTF-8.
std::optional<std::string> unicode_lower(std::string_view text);

}  // namespace quillmarsh::util
