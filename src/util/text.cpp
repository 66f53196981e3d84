/*
 * Walks UTF-8 byte strings to validate, repair, clip, trim and lower-case them, and turns names
 * into sort keys. The validator, the lossy decoder and the clipper share one sequence scanner, so
 * they agree on where a character or an ill-formed piece ends. Lower-casing goes through an ICU
 * case map kept per thread, except that pure ASCII text takes a plain byte loop. Sort keys are cut
 * from the lower-cased name and compared run by run.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quillmarsh::util {
namespace {

// At `p`: the length of the well-formed sequence that starts there, or 0 with
// `maximal_prefix` set to the bytes that begin one but do not complete it
// (at least 1), which a lossy decoder replaces by one U+FFFD.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end, std::size_t& maximal_prefix) {
  // Reads a byte at once, so callers must make sure that p < end.
  unsigned char c = *p;
  maximal_prefix = 1;
  if (c < 0x80) return 1;
  int extra;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the first continuation byte
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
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
  // A bad second byte leaves the prefix at 1, so that byte is examined afresh as a possible start:
  // E0 80 makes two pieces of one byte each.
  if (end - p <= 1 || p[1] < low || p[1] > high) return 0;
  int k = 2;
  for (; k <= extra; ++k)
    if (end - p <= k || (p[k] & 0xc0) != 0x80) break;
  // k is the number of bytes accepted so far: E2 82 41 stops at k = 2, so the prefix is 2 and 41
  // is read next as "A".
  if (k <= extra) {
    maximal_prefix = static_cast<std::size_t>(k);
    return 0;
  }
  return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

std::string clip_for_echo(std::string_view text, std::size_t limit) {
  // Fewer bytes than the limit are fewer characters too.
  if (text.size() <= limit) return std::string(text);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  std::size_t prefix;
  // With a limit of 3, "héllo" (6 bytes) stops after 4 bytes and becomes "hél…".
  for (std::size_t characters = 0; characters < limit && p < end; ++characters) {
    const auto length = sequence_length(p, end, prefix);
    p += length == 0 ? prefix : length;
  }
  // More bytes than the limit need not be more characters: "éé" has 4 bytes but passes a limit of
  // 3 uncut.
  if (p == end) return std::string(text);
  std::string clipped(text.substr(0, static_cast<std::size_t>(p - begin)));
  clipped += "\xE2\x80\xA6";  // …
  return clipped;
}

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
      // Skips only the bytes just replaced, since the next one may start a valid character.
      p += prefix;
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return out;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread: ICU's maps are not safe to share while in use.
UCaseMap* root_case_map() {
  // The initialiser runs once per thread, so a failed open stays null for that thread and callers
  // must check for it.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
    return U_SUCCESS(status) ? std::move(opened) : nullptr;
  }();
  return map.get();
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out(text);
  UCaseMap* map = root_case_map();
  // ICU takes int32_t lengths; this bound leaves room for the enlarged buffer below.
  if (map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return out;
  // Lower-casing grows UTF-8 text by at most half again; one retry covers any
  // estimate that falls short.
  out.resize(text.size() + text.size() / 2 + 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the full length needed, which the second attempt then has. A
      // buffer filled exactly gives only a warning, not a failure.
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::string(text);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // Ill-formed bytes give a negative c and end the trimming, so they are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  // Text that is all white space arrives with start == length, skips this loop and gives an empty
  // view.
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::optional<std::string> unicode_lower(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return to_lower_unicode(text);
}

NaturalKey natural_key(std::string_view name) {
  const std::string lower = to_lower_unicode(name);
  NaturalKey key;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < lower.size()) {
    const std::size_t start = i;
    if (is_digit(lower[i])) {
      std::uint64_t value = 0;
      bool fits = true;
      for (; i < lower.size() && is_digit(lower[i]); ++i) {
        const auto digit = static_cast<std::uint64_t>(lower[i] - '0');
        // Tests before multiplying, so value never wraps. Once `fits` is false it stays so, but
        // the loop still consumes the remaining digits to keep the run whole: 18446744073709551616
        // becomes one run of value 0.
        if (value > (UINT64_MAX - digit) / 10) fits = false;
        if (fits) value = value * 10 + digit;
      }
      key.emplace_back(fits ? value : 0);
    } else {
      while (i < lower.size() && !is_digit(lower[i])) ++i;
      key.emplace_back(lower.substr(start, i - start));
    }
  }
  return key;
}

bool natural_key_less(const NaturalKey& a, const NaturalKey& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    // Index 0 is the string alternative, so "a" sorts before "1".
    if (x.index() != y.index()) return x.index() == 0;  // text before number
    if (x != y) return x < y;  // std::string compares as unsigned bytes
  }
  return a.size() < b.size();
}

}  // namespace quillmarsh::util
