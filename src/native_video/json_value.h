// The generic JSON value the helper's events and surface packets are decoded from. Unlike nlohmann::json it
// keeps an object's members in input order with repeated names, and keeps unsigned, negative and
// floating-point numbers apart, because the record decoders must tell a repeated member from a single one and
// an integer from 3.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_video/outcome.h"

namespace quillmarsh::native_video {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string text;
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, input order, repeats kept
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// The deepest nesting of arrays and objects read; the outermost container is the first level.
inline constexpr std::size_t JSON_MAX_DEPTH = 127;

// How a found value is named in decoding errors: boolean `true`, integer `-1`, floating point `3.0`, null,
// sequence, map, string "text".
std::string describe_found(const JsonValue& value);

// "invalid type: <found>, expected <expectation>" and its siblings.
std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string invalid_value(const JsonValue& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `name`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

// A double as the shortest text that reads back as the same double, always with a fraction or an exponent
// (1.0, 0.25, 1e+30); non-finite values as "NaN", "inf" or "-inf".
std::string shortest_double(double value);

// `text` as a JSON string literal: " and \ escaped, \b \f \n \r \t, other bytes below 0x20 as \u00xx,
// everything else (bytes from 0x7F too) unchanged.
void append_json_string(std::string& out, std::string_view text);

// How the root object's tag member is read: taken out of the members and checked the moment its value is
// read, so a bad tag is reported before whatever follows it. `check` gives the error for a tag it refuses.
struct TagRule {
  std::string_view member;                                          // "type"
  std::function<std::optional<std::string>(std::string_view)> check;  // error text, or nothing
};

struct ParsedJson {
  JsonValue value;                 // the root; an object without its tag member
  std::optional<std::string> tag;  // the root object's tag, when it had one
  std::size_t end = 0;             // offset just past the value
};

// " at line L column C" for a byte offset in `text`.
std::string position_suffix(std::string_view text, std::size_t offset);

// One JSON document, JSON white space only around it ("trailing characters" otherwise), at most
// JSON_MAX_DEPTH levels ("recursion limit exceeded"). With a rule, the root object's tag member is read by
// it (a second one is a duplicate field, a value that is not a string an invalid type, expected "variant
// identifier").
Outcome<ParsedJson> parse_json_document(std::string_view text, const TagRule* tag_rule = nullptr);

// One JSON document read into a JsonValue: JSON white space only around it, at most JSON_MAX_DEPTH levels.
// The error names the cause and its place (" at line L column C").
Outcome<JsonValue> parse_json_value(std::string_view text);

}  // namespace quillmarsh::native_video
