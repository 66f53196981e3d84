/*
 * Turns parsed JSON values into C++ fields by way of a table the caller supplies. read_record
 * walks the members or items of a value and hands each to the decoder of its Field, which may be
 * one of the scalar readers here or a reader of the caller's own. The first error text ends the
 * walk and is returned as it stands, so targets decoded before it keep their new values. The
 * scalar readers leave their target alone when they fail.
 */
#include "native_video/record_reader.h"

#include <limits>

namespace quillmarsh::native_video::records {

Error read_record(const JsonValue& value, std::span<const Field> fields, const Shape& shape) {
  if (value.kind == JsonValue::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const JsonMember& member : value.members) {
      // A linear search over the table; ending at fields.size() means the key is unknown, and its
      // value is skipped unread.
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != member.key) ++index;
      if (index == fields.size()) continue;
      if (seen[index]) return duplicate_field(member.key);
      // Set before the null check, so an Optional member given first as null and then with a value
      // still counts as a duplicate.
      seen[index] = true;
      const Field& field = fields[index];
      if (field.presence == Presence::Optional && member.value.kind == JsonValue::Kind::Null) continue;
      if (Error error = field.decode(member.value)) return error;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required) return missing_field(fields[i].name);
    return std::nullopt;
  }
  if (value.kind == JsonValue::Kind::Array && shape.positional) {
    const std::size_t count = value.items.size();
    // Items past the last field are not decoded, and a bad item is reported before a wrong length.
    for (std::size_t i = 0; i < count && i < fields.size(); ++i) {
      const Field& field = fields[i];
      if (field.presence == Presence::Optional && value.items[i].kind == JsonValue::Kind::Null) continue;
      if (Error error = field.decode(value.items[i])) return error;
    }
    // With two fields and required_positions 1, one item is enough and the second target keeps
    // what it had. An empty array fails with a text ending in "with 2 elements": the full count,
    // not the minimum.
    if (count < shape.required_positions) {
      const std::size_t n = fields.size();
      return invalid_length(count, std::string(shape.text) + " with " + std::to_string(n) +
                                       (n == 1 ? " element" : " elements"));
    }
    if (count > fields.size())
      return invalid_length(count, std::to_string(fields.size()) + " elements in sequence");
    return std::nullopt;
  }
  return invalid_type(value, shape.text);
}

Error read_string(const JsonValue& value, std::string& out) {
  if (value.kind != JsonValue::Kind::String) return invalid_type(value, "a string");
  out = value.text;
  return std::nullopt;
}

Error read_bool(const JsonValue& value, bool& out) {
  if (value.kind != JsonValue::Kind::Bool) return invalid_type(value, "a boolean");
  out = value.boolean;
  return std::nullopt;
}

Error read_u64(const JsonValue& value, std::uint64_t& out) {
  // A negative number is a number out of range, so it gets the value error; a string or a float
  // gets the type error.
  if (value.kind == JsonValue::Kind::Negative) return invalid_value(value, "u64");
  if (value.kind != JsonValue::Kind::Unsigned) return invalid_type(value, "u64");
  out = value.unsigned_value;
  return std::nullopt;
}

Error read_u32(const JsonValue& value, std::uint32_t& out) {
  if (value.kind == JsonValue::Kind::Negative) return invalid_value(value, "u32");
  if (value.kind != JsonValue::Kind::Unsigned) return invalid_type(value, "u32");
  // 4294967295 still fits; 4294967296 is refused here, where the cast alone would turn it into 0.
  if (value.unsigned_value > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
  out = static_cast<std::uint32_t>(value.unsigned_value);
  return std::nullopt;
}

Error read_i32(const JsonValue& value, std::int32_t& out) {
  if (value.kind == JsonValue::Kind::Negative) {
    if (value.negative_value < std::numeric_limits<std::int32_t>::min()) return invalid_value(value, "i32");
    out = static_cast<std::int32_t>(value.negative_value);
    return std::nullopt;
  }
  if (value.kind != JsonValue::Kind::Unsigned) return invalid_type(value, "i32");
  if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return invalid_value(value, "i32");
  out = static_cast<std::int32_t>(value.unsigned_value);
  return std::nullopt;
}

Error read_f64(const JsonValue& value, double& out) {
  switch (value.kind) {
    case JsonValue::Kind::Float:
      out = value.float_value;
      return std::nullopt;
    case JsonValue::Kind::Unsigned:
      out = static_cast<double>(value.unsigned_value);
      return std::nullopt;
    case JsonValue::Kind::Negative:
      out = static_cast<double>(value.negative_value);
      return std::nullopt;
    default:
      return invalid_type(value, "f64");
  }
}

Error read_string_list(const JsonValue& value, std::vector<std::string>& out) {
  if (value.kind != JsonValue::Kind::Array) return invalid_type(value, "a sequence");
  // Filled aside and moved at the end, so a bad item leaves the caller's list as it was.
  std::vector<std::string> list;
  list.reserve(value.items.size());
  for (const JsonValue& item : value.items) {
    std::string text;
    if (Error error = read_string(item, text)) return error;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return std::nullopt;
}

}  // namespace quillmarsh::native_video::records
