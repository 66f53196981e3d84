// What a source can do: eleven flags, stored compactly in
// remote_sources.capabilities_json in their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::online {

struct SourceCapabilities {
  bool browse = false;
  bool search = false;
  bool fetch_detail = false;
  bool fetch_original = false;
  bool authenticate = false;
  bool upload = false;
  bool edit_metadata = false;
  bool delete_remote = false;
  bool favorite = false;
  bool moderation_state = false;
  bool byte_ranges = false;
  bool operator==(const SourceCapabilities&) const = default;
};

// The set a new source of `provider_family` starts with.
SourceCapabilities creation_capabilities(std::string_view provider_family);
// browse, search, fetch_detail, fetch_original and byte_ranges: what a
// stored text that does not read stands for.
SourceCapabilities fallback_capabilities();

// The stored form: {"browse":true,"search":true,...} in declared order.
std::string write_capabilities(const SourceCapabilities& capabilities);
// The stored form read back (an object with the eleven booleans, or an
// array of them in order); nothing when it does not read.
std::optional<SourceCapabilities> read_capabilities(std::string_view text);
// As a JSON object (keys sorted, as nlohmann keeps them).
nlohmann::json capabilities_json(const SourceCapabilities& capabilities);

}  // namespace quillmarsh::online
