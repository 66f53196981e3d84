// GET /api/images/folders: the folders view (services/catalog/folders.h).
// The route decodes and checks the query, asks the catalog and answers its
// page as JSON.
#pragma once

#include "server/http.h"
#include "services/catalog/folders.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

using services::catalog::FoldersRequest;

// Throws AppError BadRequest "media_type must be image or video", then
// "watched_status must be unwatched, in_progress, or watched".
FoldersRequest folders_request(const FoldersQuery& query);

// {"folders", "page", "per_page", "total"}.
boost::asio::awaitable<server::Response> list_folders(server::RequestContext& context);

}  // namespace quillmarsh::routes::images
