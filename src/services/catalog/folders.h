// The folders view: the visible images of one library, or of every library,
// grouped by their import source (the folder they were imported
// from), each group with its count and a cover: its most recently modified
// image, ties going to the higher image id.
//
// Groups are merged across directories and libraries by their exact import
// source; NULL and empty sources form one "Unfiled" folder, listed last.
// Folders of a single image are left out. Folders are ordered by their final
// path component without regard to case, then paged.
#pragma once

#include "services/catalog/filters.h"
#include "services/context.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::catalog {

// A checked folders request.
struct FoldersRequest {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::vector<std::string> ratings;
  bool favorites_only = false;
  std::vector<std::string> tags;
  std::int64_t page = 1;
  std::int64_t per_page = 50;  // at least 1
  std::optional<std::string> media_type;   // "image" or "video"
  std::optional<std::string> filename;     // case-insensitive substring of the stored file name; % and _ are wildcards
  std::optional<std::int32_t> min_height;  // at least 1
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;  // at least 0
  std::optional<std::int32_t> max_duration;  // at least 0
  std::optional<std::string> watched_status;
  std::optional<std::string> timeframe;
};

struct FoldersPage {
  std::vector<nlohmann::json> folders;  // {"count", "height", "name", "path", "thumbnail_url", "width"}
  std::int64_t total = 0;               // listed folders before paging
};

// The conditions of one directory (its ids from load_watch_history for a
// watched_status), or nothing when no image of it can match.
std::optional<SqlConditions> folder_conditions(const FoldersRequest& request, const std::vector<std::int64_t>& tag_ids,
                                               const std::vector<std::int64_t>& watch_history,
                                               std::chrono::system_clock::time_point now);

// The statements each directory database runs: counts per import source with
// the id of each one's newest image, then the covers' own columns for ids
// bound to `placeholders`. The benchmark replays the same text.
std::string folder_groups_sql(const SqlConditions& conditions);
std::string folder_covers_sql(std::string_view placeholders);

// Throws DomainError (NotFound for an unknown library, Internal for a
// library pool or a watch-history failure). Blocking; spreads the
// directories over a few threads of the context's blocking pool.
FoldersPage list_folders(const ServiceContext& context, const visibility::Viewer& viewer,
                         const FoldersRequest& request, std::chrono::system_clock::time_point now);

// The display name of a folder key: "Unfiled" for the empty key, else its
// final path component ("/photos/Holiday/" gives Holiday), or the whole key
// when that is the root, "..", "." or nothing.
std::string folder_display_name(std::string_view key);

// What folders are ordered by: the display name lower-cased (Unicode), and
// U+10FFFF for the empty key so that the unfiled folder comes last.
std::string folder_sort_key(std::string_view key);

}  // namespace quillmarsh::services::catalog
