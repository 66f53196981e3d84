// How desktop commands read what the page sent and what the program manages:
// page arguments under their camelCase keys, managed state by type. Failures
// carry the exact texts the page receives.
#pragma once

#include "shell/shell.h"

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

// The object of type T registered with the shell, or CommandError with the
// not-managed text naming `field`.
template <class T>
std::shared_ptr<T> managed_state(shell::Shell& shell, std::string_view field, std::string_view command) {
  auto value = shell.state().get<T>();
  if (!value) throw CommandError(state_not_managed(field, command));
  return value;
}

}  // namespace quillmarsh::commands
