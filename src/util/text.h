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

// `text` with A-Z lower-cased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The Unicode default full lower-case mapping of `text` (locale-independent;
// one character may become several, and a final capital sigma becomes ς).
// Ill-formed UTF-8 is passed through unchanged.
std::string to_lower_unicode(std::string_view text);

// `text` without leading and trailing characters of the Unicode White_Space
// property.
std::string_view trim_unicode_whitespace(std::string_view text);

// to_lower_unicode for well-formed text only: nothing when `text` is not
// valid UTF-8.
std::optional<std::string> unicode_lower(std::string_view text);

}  // namespace quillmarsh::util
