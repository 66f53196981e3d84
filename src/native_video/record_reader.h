// Reading a record from a generic JSON value, shared by the event and surface decoders: members matched by
// exact name (others skipped), a repeated member refused, the first missing required member (declaration
// order) named, and optionally the positional form, an array of the values in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native_video/json_value.h"

namespace quillmarsh::native_video::records {

// An error text, or nothing.
using Error = std::optional<std::string>;

enum class Presence {
  Required,  // absent is an error
  Optional,  // absent and null mean no value
  Default,   // absent keeps the default already in the record; null is an error
};

struct Field {
  std::string_view name;
  Presence presence;
  std::function<Error(const JsonValue&)> decode;  // never given null for an Optional field
};

struct Shape {
  // Named in the errors of a value that is neither an object nor an array ("struct TrackInfo"), and with
  // " with N elements" in a short array's error.
  std::string_view text;
  // Elements a positional form must give; 0 when the record has no positional form.
  std::size_t required_positions = 0;
  bool positional = true;
};

Error read_record(const JsonValue& value, std::span<const Field> fields, const Shape& shape);

Error read_string(const JsonValue& value, std::string& out);
Error read_bool(const JsonValue& value, bool& out);
Error read_u64(const JsonValue& value, std::uint64_t& out);
Error read_u32(const JsonValue& value, std::uint32_t& out);
Error read_i32(const JsonValue& value, std::int32_t& out);
Error read_f64(const JsonValue& value, double& out);
Error read_string_list(const JsonValue& value, std::vector<std::string>& out);

// A field decoded by `reader` into `target`.
template <class T>
std::function<Error(const JsonValue&)> into(T& target, Error (*reader)(const JsonValue&, T&)) {
  return [&target, reader](const JsonValue& value) { return reader(value, target); };
}
// An optional field: the value is set only when the member holds something other than null.
template <class T>
std::function<Error(const JsonValue&)> into(std::optional<T>& target, Error (*reader)(const JsonValue&, T&)) {
  return [&target, reader](const JsonValue& value) -> Error {
    T decoded{};
    if (Error error = reader(value, decoded)) return error;
    target = std::move(decoded);
    return std::nullopt;
  };
}

}  // namespace quillmarsh::native_video::records
