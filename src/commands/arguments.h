// How desktop commands read what the page sent and what the program manages:
// page arguments under their camelCase keys, managed state by type. Failures
// carry the exact texts the page receives.
#pragma once

#include "native_video/commands/viewport_request.h"
#include "shell/shell.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::commands {

// A command's refusal; what() is the text the page receives.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// How the reader names a JSON value in its reasons: "integer `5`",
// "string \"x\"", "boolean `true`", "sequence", "map", "null".
std::string describe_value(const nlohmann::json& value);

// "state not managed for field `<field>` on command `<command>`. You must call `.manage()` before using this command"
std::string state_not_managed(std::string_view field, std::string_view command);

// A required text argument. Throws CommandError: a missing key gives the
// invalid-args text with the reason "command <command> missing required key
// <key>"; any other JSON type gives it with the reader's reason ("invalid
// type: integer `5`, expected a string").
std::string required_string(const shell::Invocation& invocation, std::string_view key);

// A required argument of any JSON type (null included); a missing key gives
// the invalid-args text as for required_string.
const nlohmann::json& required_value(const shell::Invocation& invocation, std::string_view key);

// An optional text argument: nothing when the key is missing or null; any
// other type than a string gives the invalid-args text as required_string.
std::optional<std::string> optional_string(const shell::Invocation& invocation, std::string_view key);

// Required numbers and booleans, read as the page's JSON gives them. A
// missing key gives the invalid-args text with the missing-key reason; a
// value of another type gives "invalid type: <value>, expected <type>"; an
// integer outside the type's range gives "invalid value: <value>, expected
// <type>" (types named i64, u64, u32, i32, f64, "a boolean"). Integers are
// refused with a fraction; a number reads as f64 whether or not it has one.
std::int64_t deserialize_i64_arg(const shell::Invocation& invocation, std::string_view key);
std::uint64_t required_u64(const shell::Invocation& invocation, std::string_view key);
std::uint32_t required_u32(const shell::Invocation& invocation, std::string_view key);
std::int32_t required_i32(const shell::Invocation& invocation, std::string_view key);
double required_f64(const shell::Invocation& invocation, std::string_view key);
bool required_bool(const shell::Invocation& invocation, std::string_view key);

// A required text naming one of `names`; its index. Another text gives
// "unknown variant `<text>`, expected one of `a`, `b`, `c`"; a value that is
// no text "invalid type: <value>, expected string or map".
std::size_t required_variant(const shell::Invocation& invocation, std::string_view key,
                             std::span<const std::string_view> names);

// The page's video rectangle: an object with x, y, width, height (i32) and
// visible (boolean), other keys ignored, or an array of those five values in
// that order. Failures as the readers above, with "missing field `<name>`"
// and "invalid length <n>, expected struct NativeViewportRequest with 5
// elements".
native_video::commands::NativeViewportRequest required_viewport_request(const shell::Invocation& invocation,
                                                                       std::string_view key);

// The object of type T registered with the shell, or CommandError with the
// not-managed text naming `field`.
template <class T>
std::shared_ptr<T> managed_state(shell::Shell& shell, std::string_view field, std::string_view command) {
  auto value = shell.state().get<T>();
  if (!value) throw CommandError(state_not_managed(field, command));
  return value;
}

}  // namespace quillmarsh::commands
