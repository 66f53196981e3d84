/*
 * Parses JSON text into a tree of JsonValue and words the messages for values that don't fit. The
 * nlohmann parser reports what it reads to Builder, which keeps open containers on a stack and
 * attaches a finished value to the container around it; parse_json_document() then takes the root,
 * the tag or the error out of it. With a TagRule, the named member of the top object is checked
 * and kept apart from the other members. The type and value messages share describe_found(), so
 * both describe a value in the same words.
 */
#include "native_video/json_value.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace quillmarsh::native_video {

namespace {

void append_quoted_for_message(std::string& out, std::string_view text) { append_json_string(out, text); }

// Builds a JsonValue from nlohmann's parse events, keeping repeated member names and the three kinds of
// number apart.
class Builder {
 public:
  using json = nlohmann::json;
  Builder(std::string_view text, const TagRule* rule) : text_(text), rule_(rule) {}

  bool null() { return scalar(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue value;
    value.kind = JsonValue::Kind::Bool;
    value.boolean = v;
    return scalar(std::move(value));
  }
  bool number_integer(json::number_integer_t v) {
    JsonValue value;
    // The parser calls this for integers with a minus sign. -0 arrives as zero and is stored as
    // Unsigned, so a Negative value built here is below zero.
    if (v < 0) {
      value.kind = JsonValue::Kind::Negative;
      value.negative_value = v;
    } else {
      value.kind = JsonValue::Kind::Unsigned;
      value.unsigned_value = static_cast<std::uint64_t>(v);
    }
    return scalar(std::move(value));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue value;
    value.kind = JsonValue::Kind::Unsigned;
    value.unsigned_value = v;
    return scalar(std::move(value));
  }
  // An integer too large for 64 bits, such as 18446744073709551616, also arrives here and becomes
  // a Float.
  bool number_float(json::number_float_t v, const std::string&) {
    JsonValue value;
    value.kind = JsonValue::Kind::Float;
    value.float_value = v;
    return scalar(std::move(value));
  }
  bool string(std::string& v) {
    // The tag is checked the moment it is read, so a refused one is reported even if the text
    // after it is malformed. rule_ can't be null here, because key() tests it before setting
    // expecting_tag_.
    if (expecting_tag_) {
      expecting_tag_ = false;
      if (auto error = rule_->check(v)) return fail(std::move(*error));
      tag_ = v;
      return true;
    }
    JsonValue value;
    value.kind = JsonValue::Kind::String;
    value.text = std::move(v);
    return scalar(std::move(value));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool key(std::string& name) {
    // A stack of one means the top object, so a member of the same name deeper down is ordinary.
    // The tag's name isn't pushed to keys_, as its value doesn't reach attach(). Other repeated
    // names are kept as separate members.
    if (rule_ != nullptr && stack_.size() == 1 && name == rule_->member) {
      if (tag_seen_) return fail(duplicate_field(name));
      tag_seen_ = true;
      expecting_tag_ = true;
      return true;
    }
    keys_.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The root is complete, so the parser was only looking for the end of the text: {} x fails
    // here because of the x.
    if (root_done_) {
      error_ = "trailing characters" + position_suffix(text_, position);
      return false;
    }
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>": keep the reason.
    const auto colon = what.find(": ");
    // The first ": " follows the column number. A message without one, such as the overflow error
    // for 1e999, is kept whole.
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    bool blank = true;
    for (char c : text_)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
    if (blank) reason = "EOF while parsing a value";
    error_ = reason + position_suffix(text_, position);
    return false;
  }

  std::string& error() { return error_; }
  JsonValue& root() { return root_; }
  std::optional<std::string>& tag() { return tag_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool tag_type_error(const JsonValue& found) { return fail(invalid_type(found, "variant identifier")); }

  bool scalar(JsonValue value) {
    if (expecting_tag_) return tag_type_error(value);
    return attach(std::move(value));
  }
  bool open(JsonValue::Kind kind) {
    if (expecting_tag_) {
      JsonValue found;
      found.kind = kind;
      return tag_type_error(found);
    }
    if (stack_.size() >= JSON_MAX_DEPTH) return fail("recursion limit exceeded");
    JsonValue value;
    value.kind = kind;
    stack_.push_back(std::move(value));
    return true;
  }
  bool close() {
    // The container leaves the stack first, so that attach() finds its parent on top.
    JsonValue value = std::move(stack_.back());
    stack_.pop_back();
    return attach(std::move(value));
  }
  bool attach(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      root_done_ = true;
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(value));
    } else {
      // keys_ works as a stack too. In {"a":{"b":1}} it holds a and b when 1 arrives; b is taken
      // for 1, and a for the inner object once that closes.
      parent.members.push_back(JsonMember{std::move(keys_.back()), std::move(value)});
      keys_.pop_back();
    }
    return true;
  }

  std::string_view text_;
  const TagRule* rule_;
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  JsonValue root_;
  bool root_done_ = false;
  bool tag_seen_ = false;
  bool expecting_tag_ = false;
  std::optional<std::string> tag_;
  std::string error_;
};

}  // namespace

std::string describe_found(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case JsonValue::Kind::Negative:
      return "integer `" + std::to_string(value.negative_value) + "`";
    case JsonValue::Kind::Float:
      return "floating point `" + shortest_double(value.float_value) + "`";
    case JsonValue::Kind::String: {
      std::string out = "string ";
      append_quoted_for_message(out, value.text);
      return out;
    }
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}
std::string invalid_value(const JsonValue& found, std::string_view expected) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += expected[i];
    out += '`';
  }
  return out;
}

std::string shortest_double(double value) {
  // The texts nan and inf contain neither a point nor an e, so they would get ".0" appended if
  // they weren't handled first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[40];
  // Gives the shortest digits that read back to the same value. 2 becomes "2" and then "2.0",
  // which marks it as a float; 1e+20 has an exponent and stays as it is.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would be taken for a control
    // character below. As unsigned it is copied through unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  // The parser counts reading the end of the text as one more position, so the offset can lie past
  // it.
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Outcome<ParsedJson> parse_json_document(std::string_view text, const TagRule* tag_rule) {
  Builder builder(text, tag_rule);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                nlohmann::json::input_format_t::json, true);
  if (!parsed) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return Outcome<ParsedJson>::failure(std::move(builder.error()));
  }
  // The strict parse allows only whitespace after the root, so stripping it gives the offset just
  // behind the root: {"a":1} with two spaces has 9 bytes, and end is 7.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return ParsedJson{std::move(builder.root()), std::move(builder.tag()), end};
}

Outcome<JsonValue> parse_json_value(std::string_view text) {
  auto parsed = parse_json_document(text);
  if (!parsed) return Outcome<JsonValue>::failure(parsed.error());
  return std::move(parsed.value().value);
}

}  // namespace quillmarsh::native_video
