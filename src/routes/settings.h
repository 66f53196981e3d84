// The settings document as its readers see it: the stored settings.json laid
// over the program's defaults, section by section. Reading never fails: a
// missing, unreadable or malformed file reads as an empty document, so the
// defaults come back. The HTTP routes of the settings join this module when
// they land; until then the default document holds the sections read at
// start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace quillmarsh::routes::settings {

// The program's default document.
nlohmann::json default_settings_document();

// `overlay` laid over `base`: two objects merge member by member (recursively);
// any other pairing gives `overlay` unchanged (arrays are replaced whole).
nlohmann::json merge_settings(const nlohmann::json& base, const nlohmann::json& overlay);

// settings.json in `data_dir` as parsed; an empty object when it is missing,
// unreadable, not UTF-8 or not JSON. A value that is not an object comes
// back as it is.
nlohmann::json read_settings_file(const std::filesystem::path& data_dir);

// The section's default (an empty object when there is none) merged with the
// stored section (an empty object when the document is not an object or
// lacks it).
nlohmann::json load_settings_section(const std::filesystem::path& data_dir, std::string_view section);

}  // namespace quillmarsh::routes::settings
