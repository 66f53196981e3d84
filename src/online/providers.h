// What each provider family asks and answers: search paths, the parsing of
// Danbooru arrays and TarvoBooru objects into pages, and the rating policy.
#pragma once

#include "online/items.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::online {

struct RemotePage {
  std::vector<RemoteItem> items;
  std::uint32_t page = 1;
  std::uint32_t per_page = 40;
  std::optional<std::uint64_t> total;
  bool stale = false;
  std::optional<std::string> next_cursor;
  bool operator==(const RemotePage&) const = default;
};

// The page's compact six-key form.
std::string write_remote_page(const RemotePage& page);
// The cached form read back (object or six-element array; duplicate keys
// refused). Nothing when unreadable.
std::optional<RemotePage> read_remote_page(std::string_view text);

// The path and query appended to the base. Throws server::AppError.
std::string build_search_path(std::string_view provider_family, std::string_view q, std::uint32_t page,
                              std::uint32_t per_page);
// Throws server::AppError (503 "Invalid Danbooru response" / "Invalid
// TarvoBooru response", 400 "Unsupported provider family").
RemotePage parse_remote_page(std::string_view provider_family, const std::string& source_id,
                             const std::string& base, const nlohmann::json& answer, std::uint32_t page,
                             std::uint32_t per_page);
// Removes, in place and keeping the order, the items that the source's
// profile or the family-mode lock does not allow. Nothing else changes.
void apply_rating_policy(RemotePage& page, std::string_view policy_profile, bool family_mode_locked);

// The steps of the above, for callers and tests that need one of them.
// A media URL as the board gave it made absolute against base by plain
// joining: "http://" and "https://" values stay, "/x" becomes base + "/x",
// anything else base + "/" + value. Nothing is resolved or encoded.
std::string absolute_remote_url(std::string_view base, std::string_view value);
// A post's tags: a string split at Unicode white space, or an array of
// strings and {"name": string} objects; anything else gives none.
std::vector<std::string> parse_remote_tags(const nlohmann::json& value);

enum class RatingMode { Strict, AdultHidden, Open };
RatingMode rating_mode(std::string_view policy_profile, bool family_mode_locked);
bool rating_allowed(RatingMode mode, const std::optional<std::string>& rating);

}  // namespace quillmarsh::online
