#include "commands/arguments.h"

#include <fmt/format.h>

namespace quillmarsh::commands {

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
  auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || found == args.end())
    throw CommandError(
        invalid_args(key, invocation.command, fmt::format("command {} missing required key {}", invocation.command, key)));
  if (!found->is_string())
    throw CommandError(invalid_args(key, invocation.command,
                                    fmt::format("invalid type: {}, expected a string", describe_value(*found))));
  return found->get<std::string>();
}

const nlohmann::json& required_value(const shell::Invocation& invocation, std::string_view key) {
  const auto& args = invocation.args;
  auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || found == args.end())
    throw CommandError(
        invalid_args(key, invocation.command, fmt::format("command {} missing required key {}", invocation.command, key)));
  return *found;
}

std::optional<std::string> optional_string(const shell::Invocation& invocation, std::string_view key) {
  const auto& args = invocation.args;
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(std::string(key));
  if (found == args.end() || found->is_null()) return std::nullopt;
  return required_string(invocation, key);
}

}  // namespace quillmarsh::commands
