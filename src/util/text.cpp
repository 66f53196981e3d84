#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace quillmarsh::util {
namespace {

// At `p`: the length of the well-formed sequence that starts there, or 0 with
// `maximal_prefix` set to the bytes that begin one but do not complete it
// (at least 1), which a lossy decoder replaces by one U+FFFD.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end, std::size_t& maximal_prefix) {
  unsigned char c = *p;
  maximal_prefix = 1;
  if (c < 0x80) return 1;
  int extra;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the first continuation byte
  if (c >= 0xc2 && c <= 0xdf) {
    extra = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    extra = 2;
    if (c == 0xe0) low = 0xa0;   // overlong
    if (c == 0xed) high = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    extra = 3;
    if (c == 0xf0) low = 0x90;   // overlong
    if (c == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (end - p <= 1 || p[1] < low || p[1] > high) return 0;
  int k = 2;
  for (; k <= extra; ++k)
    if (end - p <= k || (p[k] & 0xc0) != 0x80) break;
  if (k <= extra) {
    maximal_prefix = static_cast<std::size_t>(k);
    return 0;
  }
  return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t prefix;
  while (p < end) {
    auto length = sequence_length(p, end, prefix);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t prefix;
  while (p < end) {
    auto length = sequence_length(p, end, prefix);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      p += prefix;
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return out;
}

std::optional<std::string> unicode_lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) {
    std::string lowered(text);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

}  // namespace quillmarsh::util
