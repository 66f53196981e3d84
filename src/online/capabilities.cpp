/*
 * Turns a set of capability flags into stored text or JSON and back, and supplies the sets a
 * source begins with. One table pairs each stored name with its member, and the writer, the reader
 * and the JSON form all loop over it, so their names cannot drift apart. Reading is all or
 * nothing: a text that is only partly good gives no value, not a mix of stored and default flags.
 */
#include "online/capabilities.h"

#include "util/strict_json.h"

#include <array>
#include <cstddef>
#include <utility>

namespace quillmarsh::online {

namespace {

using Flag = bool SourceCapabilities::*;

// The declared order: the stored form and the array form follow it.
constexpr std::array<std::pair<const char*, Flag>, 11> FLAGS = {{
    {"browse", &SourceCapabilities::browse},
    {"search", &SourceCapabilities::search},
    {"fetch_detail", &SourceCapabilities::fetch_detail},
    {"fetch_original", &SourceCapabilities::fetch_original},
    {"authenticate", &SourceCapabilities::authenticate},
    {"upload", &SourceCapabilities::upload},
    {"edit_metadata", &SourceCapabilities::edit_metadata},
    {"delete_remote", &SourceCapabilities::delete_remote},
    {"favorite", &SourceCapabilities::favorite},
    {"moderation_state", &SourceCapabilities::moderation_state},
    {"byte_ranges", &SourceCapabilities::byte_ranges},
}};

// Deep enough for the object itself; anything nested in an ignored member
// still reads, up to a bound that keeps a damaged text from exhausting the
// stack.
constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

// Starts from the fallback set and only adds to it, so a family it does not know gets exactly that
// set. The name is matched whole and with its case. Uploading and favorites stay off for both
// outcomes.
SourceCapabilities creation_capabilities(std::string_view provider_family) {
  SourceCapabilities capabilities = fallback_capabilities();
  if (provider_family == "tarvobooru") {
    capabilities.authenticate = true;
    capabilities.edit_metadata = true;
    capabilities.delete_remote = true;
    capabilities.moderation_state = true;
  }
  return capabilities;
}

SourceCapabilities fallback_capabilities() {
  SourceCapabilities capabilities;
  capabilities.browse = true;
  capabilities.search = true;
  capabilities.fetch_detail = true;
  capabilities.fetch_original = true;
  capabilities.byte_ranges = true;
  return capabilities;
}

std::string write_capabilities(const SourceCapabilities& capabilities) {
  std::string text = "{";
  for (const auto& [name, flag] : FLAGS) {
    // A size above 1 means a member already follows the opening brace, so the first one gets no
    // comma. The names go in unescaped, which holds while the table has only letters and
    // underscores.
    if (text.size() > 1) text += ',';
    text += '"';
    text += name;
    text += "\":";
    text += capabilities.*flag ? "true" : "false";
  }
  text += '}';
  return text;
}

std::optional<SourceCapabilities> read_capabilities(std::string_view text) {
  // A member given twice anywhere makes the text unreadable.
  const auto document = util::parse_strict_json(text, MAX_DEPTH);
  if (!document) return std::nullopt;
  SourceCapabilities capabilities;
  if (document->is_array()) {
    // The array form has no names, so a shorter or longer one could not be matched to flags by
    // position. Adding a flag to the table therefore makes older arrays unreadable.
    if (document->size() != FLAGS.size()) return std::nullopt;
    for (std::size_t i = 0; i < FLAGS.size(); ++i) {
      const auto& value = (*document)[i];
      if (!value.is_boolean()) return std::nullopt;
      capabilities.*FLAGS[i].second = value.get<bool>();
    }
    return capabilities;
  }
  if (!document->is_object()) return std::nullopt;
  for (const auto& [name, flag] : FLAGS) {
    const auto found = document->find(name);
    // A missing member, or one that is 1 or "true" in place of a boolean, refuses the whole text.
    // Members the table does not know are ignored.
    if (found == document->end() || !found->is_boolean()) return std::nullopt;
    capabilities.*flag = found->get<bool>();
  }
  return capabilities;
}

nlohmann::json capabilities_json(const SourceCapabilities& capabilities) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, flag] : FLAGS) object[name] = capabilities.*flag;
  return object;
}

}  // namespace quillmarsh::online
