/*
 * Reads typed arguments out of a command's JSON and turns every mismatch into a CommandError that
 * names the key and the command. Most public readers go through read_arg, which finds the value,
 * runs a small converter on it and catches the converter's Refusal; the string readers do their
 * own checks and throw CommandError directly. Converters therefore know nothing of keys or
 * commands and supply only the reason. No state is kept between calls.
 */
#include "commands/arguments.h"

#include <fmt/format.h>

#include <limits>

namespace quillmarsh::commands {
namespace {

// A value's refusal, before it is named with its key and command.
struct Refusal {
  // Holds only the part after the colon of the final message; read_arg adds the rest through
  // invalid_args.
  std::string reason;
};

// For a value of the wrong JSON kind; invalid_value is for the right kind outside the allowed
// range. A null read as i32 gives "invalid type: null, expected i32".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

// An integer of type T from a JSON number without a fraction.
template <class T>
T integer_value(const nlohmann::json& value, std::string_view type_name) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading one above the int64 maximum as int64 would change it. For i32, 2147483648 is refused
  // here as an invalid value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw Refusal{invalid_value(value, type_name)};
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        throw Refusal{invalid_value(value, type_name)};
    } else {
      // The sign must be tested before the cast: -1 as uint64 is 18446744073709551615, which would
      // pass the upper bound when T is uint64.
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw Refusal{invalid_value(value, type_name)};
    }
    return static_cast<T>(v);
  }
  // Floats end here even when whole: 1.0 is refused with "invalid type: floating point `1.0`,
  // expected i32".
  throw Refusal{invalid_type(value, type_name)};
}

// Integers are accepted too, so 3 gives 3.0; integers beyond 2^53 may be rounded.
double f64_value(const nlohmann::json& value) {
  if (!value.is_number()) throw Refusal{invalid_type(value, "f64")};
  return value.get<double>();
}

bool bool_value(const nlohmann::json& value) {
  if (!value.is_boolean()) throw Refusal{invalid_type(value, "a boolean")};
  return value.get<bool>();
}

template <class F>
auto read_arg(const shell::Invocation& invocation, std::string_view key, F&& read) {
  // Stands outside the try because a missing key already throws a finished CommandError. The
  // converter runs inside it, so only its Refusal gets the key and command added.
  const auto& value = required_value(invocation, key);
  try {
    return read(value);
  } catch (const Refusal& refusal) {
    throw CommandError(invalid_args(key, invocation.command, refusal.reason));
  }
}

// The order is shared with the array form and with the index tests in viewport_value: 0 to 3 are
// the i32 fields and 4 is the boolean. Moving a name here without changing those would fill the
// wrong member.
constexpr std::string_view VIEWPORT_FIELDS[] = {"x", "y", "width", "height", "visible"};

// Accepts either five values in the order of VIEWPORT_FIELDS or an object with those names. [0, 0,
// 640, 360, true] and {"x": 0, "y": 0, "width": 640, "height": 360, "visible": true} give the same
// request. Negative numbers and zero sizes pass, since only the i32 range is checked.
native_video::commands::NativeViewportRequest viewport_value(const nlohmann::json& value) {
  native_video::commands::NativeViewportRequest request;
  auto field = [&](std::size_t index, const nlohmann::json& v) {
    if (index < 4) {
      const auto number = integer_value<std::int32_t>(v, "i32");
      (index == 0 ? request.x : index == 1 ? request.y : index == 2 ? request.width : request.height) = number;
    } else {
      request.visible = bool_value(v);
    }
  };
  if (value.is_array()) {
    // Elements are read before the length is judged, so [1, "a"] is refused for the string "a" and
    // not for having two elements. A sixth element is never read, only counted.
    for (std::size_t i = 0; i < value.size() && i < 5; ++i) field(i, value[i]);
    if (value.size() < 5)
      throw Refusal{fmt::format("invalid length {}, expected struct NativeViewportRequest with 5 elements",
                                value.size())};
    if (value.size() > 5)
      throw Refusal{fmt::format("invalid length {}, expected fewer elements in array", value.size())};
    return request;
  }
  if (!value.is_object()) throw Refusal{invalid_type(value, "struct NativeViewportRequest")};
  // Members in the object's own order; a missing one is named after every
  // present one was read.
  for (const auto& [name, member] : value.items())
    for (std::size_t i = 0; i < 5; ++i)
      if (name == VIEWPORT_FIELDS[i]) field(i, member);
  // Checked in the order of the table, so {"x": 1} is refused for `y`. Unknown members were passed
  // over above and cause no error.
  for (auto name : VIEWPORT_FIELDS)
    if (!value.contains(std::string(name))) throw Refusal{fmt::format("missing field `{}`", name)};
  return request;
}

}  // namespace

// Scalars are described with their value, arrays and objects only by kind, which keeps large
// arguments out of the message.
std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // dump() adds the quotes and escapes, so a line break in the text shows as \n and the
      // message stays on one line.
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     field, command);
}

std::string required_string(const shell::Invocation& invocation, std::string_view key) {
  const auto& args = invocation.args;
  // args.end() only fills the variable when args is not an object; the test below then reports the
  // key as missing, just as for an object without it.
  auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || found == args.end())
    throw CommandError(
        invalid_args(key, invocation.command, fmt::format("command {} missing required key {}", invocation.command, key)));
  if (!found->is_string())
    throw CommandError(invalid_args(key, invocation.command,
                                    fmt::format("invalid type: {}, expected a string", describe_value(*found))));
  return found->get<std::string>();
}

// The reference points into invocation.args, so it must not outlive the invocation. A key present
// with null counts as found; the converter then decides about it.
const nlohmann::json& required_value(const shell::Invocation& invocation, std::string_view key) {
  const auto& args = invocation.args;
  auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || found == args.end())
    throw CommandError(
        invalid_args(key, invocation.command, fmt::format("command {} missing required key {}", invocation.command, key)));
  return *found;
}

// Missing key, null and non-object args all give nullopt. Any other value that is not a string
// still throws: 5 gives "invalid type: integer `5`, expected a string".
std::optional<std::string> optional_string(const shell::Invocation& invocation, std::string_view key) {
  const auto& args = invocation.args;
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(std::string(key));
  if (found == args.end() || found->is_null()) return std::nullopt;
  return required_string(invocation, key);
}

std::int64_t deserialize_i64_arg(const shell::Invocation& invocation, std::string_view key) {
  return read_arg(invocation, key, [](const nlohmann::json& v) { return integer_value<std::int64_t>(v, "i64"); });
}

std::uint64_t required_u64(const shell::Invocation& invocation, std::string_view key) {
  return read_arg(invocation, key, [](const nlohmann::json& v) { return integer_value<std::uint64_t>(v, "u64"); });
}

// Accepts 0 to 4294967295; 4294967296 and -1 are both refused as invalid values, not wrapped.
std::uint32_t required_u32(const shell::Invocation& invocation, std::string_view key) {
  return read_arg(invocation, key, [](const nlohmann::json& v) { return integer_value<std::uint32_t>(v, "u32"); });
}

std::int32_t required_i32(const shell::Invocation& invocation, std::string_view key) {
  return read_arg(invocation, key, [](const nlohmann::json& v) { return integer_value<std::int32_t>(v, "i32"); });
}

double required_f64(const shell::Invocation& invocation, std::string_view key) {
  return read_arg(invocation, key, f64_value);
}

bool required_bool(const shell::Invocation& invocation, std::string_view key) {
  return read_arg(invocation, key, bool_value);
}

// Returns the position of the exact, case-sensitive match in names, so callers depend on the order
// of their list. With {"low", "high"}, "high" gives 1 and "mid" gives "unknown variant `mid`,
// expected one of `low`, `high`".
std::size_t required_variant(const shell::Invocation& invocation, std::string_view key,
                             std::span<const std::string_view> names) {
  return read_arg(invocation, key, [&](const nlohmann::json& v) -> std::size_t {
    if (!v.is_string()) throw Refusal{invalid_type(v, "string or map")};
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    std::string accepted;
    for (std::size_t i = 0; i < names.size(); ++i)
      accepted += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    throw Refusal{fmt::format("unknown variant `{}`, expected one of {}", text, accepted)};
  });
}

native_video::commands::NativeViewportRequest required_viewport_request(const shell::Invocation& invocation,
                                                                       std::string_view key) {
  // A null value is refused by viewport_value as an invalid type, while an absent key fails
  // earlier as missing.
  return read_arg(invocation, key, viewport_value);
}

}  // namespace quillmarsh::commands
