#include "services/wd14_sidecar/text_format.h"

#include "services/catalog/filters.h"
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace quillmarsh::services::wd14_sidecar {
namespace {

// C0 controls, DEL and the C1 controls. The text is valid UTF-8 here, so a C1
// control is exactly the two bytes C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// What a person can read on screen as itself: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Other blanks, separators, format
// characters and anything unassigned are written as escapes so the message
// shows what really is in the name.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

bool representable(std::string_view name) {
  return !name.empty() && util::is_valid_utf8(name) && util::trim_unicode_whitespace(name).size() == name.size() &&
         name.find(',') == std::string_view::npos && !has_control_character(name);
}

std::string limit_message(std::string_view before, std::size_t limit, std::string_view after) {
  return std::string(before) + std::to_string(limit) + std::string(after);
}

}  // namespace

std::variant<TagSet, std::string> parse_sidecar_text(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes)) return std::string("Sidecar is not valid UTF-8");
  TagSet names;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const void* comma =
        start < bytes.size() ? std::memchr(bytes.data() + start, ',', bytes.size() - start) : nullptr;
    const std::size_t end =
        comma == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(comma) - bytes.data());
    const std::string_view piece = util::trim_unicode_whitespace(bytes.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (has_control_character(piece)) return std::string("Tags may not contain control characters");
    // The same form the tags table stores, so an imported name meets the
    // tagger's and the tag routes' own.
    std::string name = catalog::normalize_tag_name(piece);
    if (name.size() > kMaxTagBytes) return limit_message("Tag exceeds the ", kMaxTagBytes, "-byte limit");
    names.insert(std::move(name));
    if (names.size() > kMaxTags) return limit_message("Sidecar exceeds the ", kMaxTags, "-tag limit");
  }
  return names;
}

std::variant<std::string, std::string> render_sidecar_text(const TagSet& names) {
  using Result = std::variant<std::string, std::string>;
  std::size_t total = 0;
  for (const auto& name : names) {
    if (!representable(name))
      return Result(std::in_place_index<1>,
                    "Tag cannot be represented in WD14 text format: " + quoted_tag_name(name));
    if (name.size() > kMaxTagBytes)
      return Result(std::in_place_index<1>, limit_message("Tag exceeds the ", kMaxTagBytes, "-byte export limit"));
    total += name.size() + 2;  // the name and ", " or, after the last, the line feed
  }
  if (names.empty()) return Result(std::in_place_index<0>);
  total -= 1;
  if (total > kMaxSidecarBytes)
    return Result(std::in_place_index<1>,
                  limit_message("Serialized tags exceed the ", kMaxSidecarBytes, "-byte export limit"));
  std::string text;
  text.reserve(total);
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  text += '\n';
  return Result(std::in_place_index<0>, std::move(text));
}

std::string quoted_tag_name(std::string_view name) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // A stray byte of broken UTF-8 is shown as itself in hexadecimal.
      for (std::int32_t k = start; k < i; ++k) out += "\\x{" + hex(bytes[k]) + "}";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(c))
          out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else
          out += "\\u{" + hex(static_cast<std::uint32_t>(c)) + "}";
    }
  }
  out += '"';
  return out;
}

}  // namespace quillmarsh::services::wd14_sidecar
