// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace quillmarsh::util {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as browsers and most libraries do).
std::string utf8_lossy(std::string_view text);

}  // namespace quillmarsh::util
