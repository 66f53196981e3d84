/*
 * Validates the options argument of a context menu request and then logs one line; the decoded
 * values are not kept or passed on. Object members are looked up by name and array elements by
 * position, and both go through the same per-field check against one table. The first mismatch
 * throws, so the log line means that the whole argument was accepted.
 */
#include "commands/context_menu.h"

#include "commands/arguments.h"
#include "util/log.h"

#include <fmt/format.h>

#include <array>

namespace quillmarsh::commands {
namespace {

constexpr std::string_view KEY = "options";
constexpr std::string_view RECORD = "struct ImageContextMenuOptions";

struct Field {
  std::string_view key;
  nlohmann::json::value_t type;
  std::string_view expected;
};

// The order matters: array input is matched by index, so ["u", null, true] sets imageUrl and
// isVideo and leaves filePath absent.
constexpr std::array<Field, 3> FIELDS{{
    {"imageUrl", nlohmann::json::value_t::string, "a string"},
    {"filePath", nlohmann::json::value_t::string, "a string"},
    {"isVideo", nlohmann::json::value_t::boolean, "a boolean"},
}};

// Null stands for an absent field; otherwise the field's own type.
void check_field(const Field& field, const nlohmann::json& value, std::string_view command) {
  if (value.is_null() || value.type() == field.type) return;
  throw CommandError(invalid_args(
      KEY, command, fmt::format("invalid type: {}, expected {}", describe_value(value), field.expected)));
}

}  // namespace

void show_image_context_menu(const shell::Invocation& invocation) {
  const auto& command = invocation.command;
  const auto& args = invocation.args;
  auto found = args.is_object() ? args.find(std::string(KEY)) : args.end();
  // Arguments that are not an object at all are reported as a missing key too.
  if (!args.is_object() || found == args.end())
    throw CommandError(invalid_args(KEY, command, fmt::format("command {} missing required key {}", command, KEY)));

  const auto& options = *found;
  if (options.is_object()) {
    // Keys other than the three are ignored.
    for (const auto& field : FIELDS)
      if (auto value = options.find(std::string(field.key)); value != options.end()) check_field(field, *value, command);
  } else if (options.is_array()) {
    // An absent value must be written as null here; two elements give "invalid length 2, expected
    // struct ImageContextMenuOptions with 3 elements".
    if (options.size() != FIELDS.size())
      throw CommandError(invalid_args(
          KEY, command, fmt::format("invalid length {}, expected {} with {} elements", options.size(), RECORD,
                                    FIELDS.size())));
    for (std::size_t i = 0; i < FIELDS.size(); ++i) check_field(FIELDS[i], options[i], command);
  } else {
    // A present but null options value ends here, unlike a null field, which is accepted.
    throw CommandError(
        invalid_args(KEY, command, fmt::format("invalid type: {}, expected {}", describe_value(options), RECORD)));
  }
  util::log::get("quillmarsh_lib::commands")->info("Context menu requested - frontend should handle this");
}

}  // namespace quillmarsh::commands
