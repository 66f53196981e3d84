// Small text helpers shared across modules.
#pragma once

#include <string_view>

namespace quillmarsh::util {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace quillmarsh::util
