/*
 * Cuts one text into prompt, negative prompt and settings, then picks single values out of the
 * settings. parse_a1111_parameters looks for the negative marker first and lets
 * detail::find_settings_line search only what follows it, or the whole text when there is no
 * marker. read_settings then asks detail::settings_value for one key at a time and converts the
 * numbers. A number that cannot be read leaves its own field absent and does not disturb the
 * others. The functions share no changing state, and the pieces they cut are copied before they
 * are stored in the result.
 */
#include "services/metadata/a1111.h"

#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace quillmarsh::services::metadata {
namespace {

constexpr std::string_view NEGATIVE_MARKER = "Negative prompt:";

// Plain comparisons do not depend on the locale and stay defined for the negative char values that
// UTF-8 bytes can have, unlike std::isdigit.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

bool all_digits(std::string_view text) {
  // Empty text has to fail here, or parse_steps would read a lone sign as 0.
  if (text.empty()) return false;
  for (char c : text)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// An optional sign and ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_steps(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long run of digits stops before it can wrap the 64-bit total.
    // 2147483648 itself passes for now because it is valid behind a minus sign.
    if (magnitude > 2147483648ULL) return std::nullopt;
  }
  // The negation is done in 64 bits because the magnitude of -2147483648 does not fit a positive
  // 32-bit integer.
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  if (magnitude > 2147483647ULL) return std::nullopt;
  return static_cast<std::int32_t>(magnitude);
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction (either part may be empty, not both), an optional exponent; or
// inf, infinity, nan in any letter case. Beyond the double range it is an
// infinity, below it a zero, as a decimal reader rounds.
std::optional<double> parse_cfg_scale(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // The sign is taken off by hand because std::from_chars accepts no leading plus. A second sign,
  // as in "+-5", then fails the scan below for want of a digit.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string lowered = util::ascii_lower(body);
  if (lowered == "inf" || lowered == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t at = 0;
  std::size_t integer_digits = 0;
  while (at < body.size() && is_ascii_digit(body[at])) ++at, ++integer_digits;
  std::size_t fraction_digits = 0;
  if (at < body.size() && body[at] == '.') {
    ++at;
    while (at < body.size() && is_ascii_digit(body[at])) ++at, ++fraction_digits;
  }
  // "7." and ".5" pass, a lone "." does not.
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = at;
  std::int64_t exponent = 0;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) exponent_negative = body[at++] == '-';
    if (at == body.size()) return std::nullopt;
    // The cap keeps a very long exponent from overflowing. This number only helps to choose
    // between infinity and zero later; std::from_chars reads the exponent from the text itself.
    for (; at < body.size() && is_ascii_digit(body[at]); ++at)
      exponent = std::min<std::int64_t>(exponent * 10 + (body[at] - '0'), 1'000'000'000);
    if (exponent_negative) exponent = -exponent;
  }
  if (at != body.size()) return std::nullopt;

  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // std::from_chars reports too large and too small with the same error and leaves `value`
  // untouched, so the two have to be told apart here.
  if (error == std::errc::result_out_of_range) {
    // Place the first significant digit to tell overflow from underflow.
    const std::string_view mantissa = body.substr(0, mantissa_end);
    const auto first = mantissa.find_first_not_of("0.");
    const auto point = mantissa.find('.');
    const std::int64_t point_at = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
    const std::int64_t first_at = static_cast<std::int64_t>(first == std::string_view::npos ? 0 : first);
    // The power of ten of the first significant digit. "1e400" gives 1 - 0 - 1 + 400 = 400, so
    // infinity; "0.001e-400" gives 1 - 4 - 400 = -403, so zero. Behind the point no 1 is taken
    // off, because the point itself fills one position.
    const std::int64_t magnitude = (first_at < point_at ? point_at - first_at - 1 : point_at - first_at) + exponent;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The position of the first character at or after `at` that is not Unicode white space.
std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto position = static_cast<std::int32_t>(at);
  while (position < length) {
    // U8_NEXT moves its index past the character it reads, so a copy is advanced and `position`
    // stays in front of a character that is not white space. Malformed UTF-8 gives a negative `c`
    // and ends the run too.
    std::int32_t next = position;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    position = next;
  }
  return static_cast<std::size_t>(position);
}

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode_whitespace(text)); }

void read_settings(std::string_view settings, GenerationMetadata& metadata) {
  if (auto steps = detail::settings_value("Steps", settings)) metadata.steps = parse_steps(*steps);
  if (auto sampler = detail::settings_value("Sampler", settings)) metadata.sampler = std::string(*sampler);
  if (auto cfg = detail::settings_value("CFG scale", settings)) metadata.cfg_scale = parse_cfg_scale(*cfg);
  // The seed stays text, so neither its length nor its leading zeros are lost: "007" remains
  // "007", while "-1" is not stored.
  if (auto seed = detail::settings_value("Seed", settings); seed && all_digits(*seed)) metadata.seed = std::string(*seed);
  if (auto model = detail::settings_value("Model", settings)) metadata.model_name = std::string(*model);
}

}  // namespace

namespace detail {

std::optional<std::size_t> find_settings_line(std::string_view text) {
  constexpr std::string_view STEPS_LINE = "\nSteps:";
  for (auto at = text.find(STEPS_LINE); at != std::string_view::npos; at = text.find(STEPS_LINE, at + 1)) {
    const std::size_t next = skip_whitespace(text, at + STEPS_LINE.size());
    // A prompt line such as "Steps: up to the door" has no digit here, so the search goes on
    // behind it. The + 1 steps over the line feed, making the result point at the "S".
    if (next < text.size() && is_ascii_digit(text[next])) return at + 1;
  }
  for (auto feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n', feed + 1)) {
    const std::size_t start = feed + 1;
    // After a final line feed `start` equals the text's size, so the length has to be tested
    // before text[start] is read.
    if (text.size() - start < 3 || !is_ascii_upper(text[start])) continue;
    // Only the first ": " within reach matters; searching no further keeps a text of many lines linear.
    const auto colon = text.substr(0, std::min(text.size(), start + 22)).find(": ", start);
    // The window ends at start + 22, so the two bytes of ": " can begin at offset 20 at the
    // latest. "Sampler: Euler a" qualifies with its colon at offset 7.
    if (colon == std::string_view::npos || colon - start >= 21) continue;
    bool plain = true;
    for (std::size_t i = start; i < colon && plain; ++i)
      plain = is_ascii_alnum(text[i]) || text[i] == ' ' || text[i] == '_';
    if (plain) return start;
  }
  return std::nullopt;
}

// The returned view points into `settings` and lives no longer than that text. With the colon and
// space in the needle, "Model" does not match "Model hash: ab": in "Steps: 20, Model hash: ab,
// Model: base" the value is "base".
std::optional<std::string_view> settings_value(std::string_view key, std::string_view settings) {
  const std::string needle = std::string(key) + ": ";
  const auto found = settings.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t start = found + needle.size();
  auto end = settings.find(',', start);
  if (end == std::string_view::npos) end = settings.find('\n', start);
  if (end == std::string_view::npos) end = settings.size();
  const std::string_view value = util::trim_unicode_whitespace(settings.substr(start, end - start));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace detail

bool has_a1111_parameters(const PngTextMap& entries) { return entries.contains("parameters"); }

GenerationMetadata parse_a1111_parameters(std::string_view text) {
  GenerationMetadata metadata;
  metadata.source_format = "a1111";
  const auto marker = text.find(NEGATIVE_MARKER);
  // Without a marker the negative prompt stays absent, which differs from the empty one a bare
  // marker leaves.
  if (marker == std::string_view::npos) {
    if (auto settings = detail::find_settings_line(text)) {
      metadata.prompt = trimmed(text.substr(0, *settings));
      read_settings(text.substr(*settings), metadata);
    } else {
      metadata.prompt = trimmed(text);
    }
    return metadata;
  }

  metadata.prompt = trimmed(text.substr(0, marker));
  // Once there is a marker, a line in the prompt that looks like settings is left alone. For
  // "cat\nNegative prompt:\nSteps: 20" the tail is "\nSteps: 20", the settings start at 1 and the
  // negative prompt is present but empty.
  const std::string_view tail = text.substr(marker + NEGATIVE_MARKER.size());
  if (auto settings = detail::find_settings_line(tail)) {
    metadata.negative_prompt = trimmed(tail.substr(0, *settings));
    read_settings(tail.substr(*settings), metadata);
  } else {
    metadata.negative_prompt = trimmed(tail);
  }
  return metadata;
}

}  // namespace quillmarsh::services::metadata
