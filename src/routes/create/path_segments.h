// Path pieces of the /api/create routes as the head's raw path holds them,
// for the checks that run before a route's handler (and the handlers
// themselves, which must agree with them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::create {

// A raw path segment percent-decoded; nothing when its escapes are invalid.
std::optional<std::string> percent_decoded(std::string_view raw);

// The raw text after `prefix` split at its first "/": the first segment and
// whatever follows that "/" (nothing when there is no "/").
struct SplitTail {
  std::string_view first;
  std::optional<std::string_view> rest;
};
SplitTail split_after(std::string_view path, std::string_view prefix);

}  // namespace quillmarsh::routes::create
