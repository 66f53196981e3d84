// The WD14 tag text form: names separated by commas, in UTF-8.
#pragma once

#include "services/wd14_sidecar/types.h"

#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::services::wd14_sidecar {

// The tag set a tag file's bytes mean, or the message that fails the file.
// Names are trimmed, lowered, and have their blanks (U+0020) turned into "_"
// so that they match the stored, normalised tag names.
std::variant<TagSet, std::string> parse_sidecar_text(std::string_view bytes);

// The bytes to write for a tag set (names as stored), or the message that
// refuses it.
std::variant<std::string, std::string> render_sidecar_text(const TagSet& names);

// `name` between double quotes with its unprintable characters escaped, as
// the refusal of an unrepresentable name shows it.
std::string quoted_tag_name(std::string_view name);

}  // namespace quillmarsh::services::wd14_sidecar
