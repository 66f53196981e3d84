/*
 * Carries the generation record to and from JSON, builds the extraction outcomes and reads the
 * stored lists of node ids. Writing always gives the same keys, with null for an absent field, and
 * reading takes null and a missing key alike, so a record can omit what it does not know. Reading
 * is strict about types: one member of the wrong kind refuses the whole record.
 */
#include "services/metadata/generation.h"

#include "util/strict_json.h"
#include "util/text.h"

#include <limits>

namespace quillmarsh::services::metadata {
namespace {

// Both branches are spelled out as JSON values because the conditional operator needs one common
// type.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A text member: absent, null, or a string; false for anything else.
bool read_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these lines is the order of the keys
// in the output.
nlohmann::ordered_json generation_metadata_json(const GenerationMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["prompt"] = or_null(metadata.prompt);
  out["negative_prompt"] = or_null(metadata.negative_prompt);
  out["model_name"] = or_null(metadata.model_name);
  out["sampler"] = or_null(metadata.sampler);
  out["seed"] = or_null(metadata.seed);
  out["steps"] = or_null(metadata.steps);
  out["cfg_scale"] = or_null(metadata.cfg_scale);
  out["source_format"] = or_null(metadata.source_format);
  return out;
}

std::optional<GenerationMetadata> generation_metadata_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  GenerationMetadata metadata;
  if (!read_text(value, "prompt", metadata.prompt) || !read_text(value, "negative_prompt", metadata.negative_prompt) ||
      !read_text(value, "model_name", metadata.model_name) || !read_text(value, "sampler", metadata.sampler) ||
      !read_text(value, "seed", metadata.seed) || !read_text(value, "source_format", metadata.source_format))
    return std::nullopt;

  if (auto steps = value.find("steps"); steps != value.end() && !steps->is_null()) {
    // Unsigned has to be tested first, since is_number_integer is true for it as well. Read as
    // signed, 18446744073709551615 would turn into -1 and pass the range check.
    if (steps->is_number_unsigned()) {
      const auto number = steps->get<std::uint64_t>();
      if (!std::in_range<std::int32_t>(number)) return std::nullopt;
      metadata.steps = static_cast<std::int32_t>(number);
    } else if (steps->is_number_integer()) {
      const auto number = steps->get<std::int64_t>();
      if (!std::in_range<std::int32_t>(number)) return std::nullopt;
      metadata.steps = static_cast<std::int32_t>(number);
    } else {
      // A fraction or an exponent makes the parser's number a float: not an integer, whatever its value.
      return std::nullopt;
    }
  }
  if (auto cfg = value.find("cfg_scale"); cfg != value.end() && !cfg->is_null()) {
    // Whole numbers are accepted here, unlike fractions for the steps: 7 is stored as 7.0.
    if (!cfg->is_number()) return std::nullopt;
    metadata.cfg_scale = cfg->get<double>();
  }
  return metadata;
}

// These four factories keep status and contents in step: metadata comes with Success only, a
// message with ConfigMismatch and Error only.
MetadataExtractionOutcome MetadataExtractionOutcome::success(GenerationMetadata metadata) {
  return {Status::Success, std::move(metadata), std::nullopt};
}

MetadataExtractionOutcome MetadataExtractionOutcome::no_metadata() {
  return {Status::NoMetadata, std::nullopt, std::nullopt};
}

MetadataExtractionOutcome MetadataExtractionOutcome::config_mismatch(std::string message) {
  return {Status::ConfigMismatch, std::nullopt, std::move(message)};
}

MetadataExtractionOutcome MetadataExtractionOutcome::error(std::string message) {
  return {Status::Error, std::nullopt, std::move(message)};
}

std::string_view MetadataExtractionOutcome::status_text() const {
  switch (status_) {
    case Status::Success:
      return "success";
    case Status::NoMetadata:
      return "no_metadata";
    case Status::ConfigMismatch:
      return "config_mismatch";
    case Status::Error:
      return "error";
  }
  // Needed for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new status is not handled.
  return "error";
}

// Takes two forms, a JSON array of strings such as ["6", "7"] and a plain list such as 6, 7. Empty
// ids are dropped in both, but only the plain form trims each id. Order and duplicates are kept.
std::vector<std::string> parse_node_id_list(const std::optional<std::string>& stored) {
  std::vector<std::string> ids;
  if (!stored) return ids;
  const std::string_view trimmed = util::trim_unicode_whitespace(*stored);
  if (trimmed.empty()) return ids;

  if (trimmed.front() == '[') {
    // One level: an array holding anything but strings is no list of ids in this form.
    if (auto parsed = util::parse_json_within_depth(trimmed, 1); parsed && parsed->is_array()) {
      bool all_strings = true;
      for (const auto& item : *parsed) all_strings = all_strings && item.is_string();
      if (all_strings) {
        for (const auto& item : *parsed)
          if (!item.get_ref<const std::string&>().empty()) ids.push_back(item.get<std::string>());
        // Returns even when no id was collected, so [] means no nodes and is not split at commas
        // as text.
        return ids;
      }
    }
  }

  std::string_view rest = *stored;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view id = util::trim_unicode_whitespace(rest.substr(0, comma));
    if (!id.empty()) ids.emplace_back(id);
    // Has to leave before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last id forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace quillmarsh::services::metadata
