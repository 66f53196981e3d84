// GET /api/images/folders: the visible images of one library, or of every
// library, grouped by their import source (the folder they were imported
// from), each group with its count and a cover: its most recently modified
// image, ties going to the higher image id.
//
// Groups are merged across directories and libraries by their exact import
// source; NULL and empty sources form one "Unfiled" folder, listed last.
// Folders of a single image are left out. Folders are ordered by their final
// path component without regard to case, then paged.
#pragma once

#include "routes/images/filters.h"
#include "routes/visibility.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::images {

struct FoldersQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<std::string> rating;
  std::optional<bool> favorites_only;
  std::optional<std::string> tags;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<std::int32_t> min_height;
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<std::string> watched_status;
  std::optional<std::string> timeframe;
};

inline constexpr std::int64_t MAX_FOLDERS_PER_PAGE = 500;

// The checked and clamped query.
struct FoldersRequest {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::vector<std::string> ratings;
  bool favorites_only = false;
  std::vector<std::string> tags;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::optional<std::string> media_type;   // "image" or "video"
  std::optional<std::string> filename;     // case-insensitive substring of the stored file name; % and _ are wildcards
  std::optional<std::int32_t> min_height;  // at least 1
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;  // at least 0
  std::optional<std::int32_t> max_duration;  // at least 0
  std::optional<std::string> watched_status;
  std::optional<std::string> timeframe;
};

// Throws AppError BadRequest "media_type must be image or video", then
// "watched_status must be unwatched, in_progress, or watched".
FoldersRequest folders_request(const FoldersQuery& query);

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

// Throws AppError (NotFound for an unknown library, Internal for a library
// pool or a watch-history failure). Blocking.
FoldersPage list_folders_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                  const FoldersRequest& request, std::chrono::system_clock::time_point now);

// {"folders", "page", "per_page", "total"}.
boost::asio::awaitable<server::Response> list_folders(server::RequestContext& context);

// The display name of a folder key: "Unfiled" for the empty key, else its
// final path component ("/photos/Holiday/" gives Holiday), or the whole key
// when that is the root, "..", "." or nothing.
std::string folder_display_name(std::string_view key);

// What folders are ordered by: the display name lower-cased (Unicode), and
// U+10FFFF for the empty key so that the unfiled folder comes last.
std::string folder_sort_key(std::string_view key);

}  // namespace quillmarsh::routes::images
