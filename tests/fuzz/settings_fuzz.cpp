// libFuzzer target for the checks of settings documents (scripts/fuzz-metadata
// settings builds and runs it). For every input read as JSON it checks that:
//   - the checks never crash, hang or read out of bounds (sanitizers), and
//     refuse only with the program's own refusal (util::DomainError);
//   - what they accept holds no program-owned member, no more saved searches
//     than allowed, none larger than allowed;
//   - what they accept, checked again, comes back unchanged (clamps included).
#include "config/settings_schema.h"
#include "util/domain_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
namespace config = quillmarsh::config;

constexpr const char* SECTIONS[] = {"age_detection", "auto_tagger", "cast",    "family_mode",    "lada",
                                    "network",       "svp",         "whisper", "video_playback", "nowhere"};

template <class Check>
std::optional<json> accepted(Check check, const json& input) {
  try {
    return check(input);
  } catch (const quillmarsh::util::DomainError&) {
    return std::nullopt;
  }
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json input = json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size,
                                 nullptr, false);
  if (input.is_discarded()) return 0;

  const auto document = [](const json& patch) { return config::checked_document_patch(patch); };
  if (const auto result = accepted(document, input)) {
    require(result->is_object());
    for (const auto& [key, value] : result->items()) {
      require(!config::program_owned_member(key));
      require(config::known_section(key));
      if (key == "saved_searches") {
        require(value.is_array() && value.size() <= config::MAX_SAVED_SEARCHES);
        for (const auto& search : value) require(search.dump().size() <= config::MAX_SAVED_SEARCH_BYTES);
      }
    }
    require(accepted(document, *result) == result);
  }
  for (const char* section : SECTIONS) {
    const auto one = [section](const json& patch) { return config::checked_section_patch(section, patch); };
    if (const auto result = accepted(one, input)) {
      require(result->is_object() && result->size() == input.size());
      require(accepted(one, *result) == result);
    }
  }
  return 0;
}
