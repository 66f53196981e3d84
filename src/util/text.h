// Small text helpers shared across modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmarsh::util {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as browsers and most libraries do).
std::string utf8_lossy(std::string_view text);

// Request-supplied text as an error or log message may echo it: at most
// `limit` characters (code points; each ill-formed piece counts as one, as in
// utf8_lossy), cut between characters, never inside one, with "…" appended
// when anything was cut. The bytes kept are unchanged.
inline constexpr std::size_t ECHO_LIMIT = 200;
std::string clip_for_echo(std::string_view text, std::size_t limit = ECHO_LIMIT);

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

// Natural order of names, as people sort folders: letter case is ignored and
// numbers inside names compare by value ("Shoot 2" before "shoot 10").
//
// A name's key is its Unicode lower case cut into maximal runs of the ASCII
// digits 0-9 (a number: its value, 0 when it does not fit 64 bits, so
// leading zeros do not count) and runs of everything else (text, compared
// byte by byte). Keys compare run by run: numbers by value, texts by bytes,
// a text run before a number run; a key that is a prefix of the other sorts
// first. Names with equal keys are equal (use a stable sort).
using NaturalRun = std::variant<std::string, std::uint64_t>;
using NaturalKey = std::vector<NaturalRun>;

NaturalKey natural_key(std::string_view name);
bool natural_key_less(const NaturalKey& a, const NaturalKey& b);
inline bool natural_less(std::string_view a, std::string_view b) {
  return natural_key_less(natural_key(a), natural_key(b));
}

}  // namespace quillmarsh::util
