// One collection with one page of its members, each resolved to the image
// record it names.
//
// A member resolves only in a directory the caller may see (its scope and
// the family-mode lock); one that does not resolve, whose library is not
// mounted, or whose database is gone still counts in item_count and holds
// its place on the page. A legacy member is looked for across the primary
// library's directories, the first in ascending id that has it.
#pragma once

#include "services/context.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::services::collections {

inline constexpr std::int64_t DEFAULT_PER_PAGE = 50;
inline constexpr std::int64_t MAX_PER_PAGE = 200;

struct DetailPage {
  std::int64_t page = 1;
  std::int64_t per_page = DEFAULT_PER_PAGE;
  // Nothing when (page - 1) * per_page does not fit: a page past any end.
  std::optional<std::int64_t> offset;
};

// page below 1 -> 1; per_page below 1 -> 1, above 200 -> 200.
DetailPage normalise_page(std::optional<std::int64_t> page, std::optional<std::int64_t> per_page);

// The collection's own row, by id (?1).
inline constexpr const char* COLLECTION_ROW_SQL =
    "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at, media_type "
    "FROM collections WHERE id = ?1";

// The image statement of one member, with the media clause of `media_type`
// (none without a type).
std::string member_image_sql(const std::optional<std::string>& media_type);

// The collection's record (without its cover's thumbnail) with item_count,
// images, page, per_page and has_more. Throws NotFound "Collection not
// found", and with a type the collection is not of "Collection not found in
// this library". Blocking.
nlohmann::json collection_detail(const ServiceContext& context, std::int64_t collection_id, const DetailPage& page,
                                 const std::optional<std::string>& media_type, const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::collections
