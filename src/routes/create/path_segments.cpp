/*
 * Works on raw path text: the split runs before any decoding, so an escaped slash (%2F) stays
 * inside its segment.
 */
#include "routes/create/path_segments.h"

#include <boost/url/pct_string_view.hpp>

namespace quillmarsh::routes::create {

std::optional<std::string> percent_decoded(std::string_view raw) {
  auto encoded = boost::urls::make_pct_string_view(boost::urls::string_view(raw.data(), raw.size()));
  if (!encoded) return std::nullopt;
  return encoded->decode();
}

SplitTail split_after(std::string_view path, std::string_view prefix) {
  // A path without the prefix counts as an empty tail: first is empty and rest is nothing.
  std::string_view tail = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
  const auto slash = tail.find('/');
  if (slash == std::string_view::npos) return SplitTail{tail, std::nullopt};
  return SplitTail{tail.substr(0, slash), tail.substr(slash + 1)};
}

}  // namespace quillmarsh::routes::create
