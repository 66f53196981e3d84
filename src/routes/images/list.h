// GET /api/images: the gallery's list of images and videos over one library
// or all of them, filtered, ordered and paged. The route decodes and checks
// the query, asks the catalog (services/catalog/list.h) and answers its page
// as JSON.
#pragma once

#include "server/http.h"
#include "services/catalog/list.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::images {

// The query string of GET /api/images; every member optional.
struct ImageListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> tags;
  std::optional<std::string> exclude_tags;
  std::optional<std::string> rating;
  std::optional<bool> favorites_only;
  std::optional<bool> exclude_favorites;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  std::optional<bool> has_faces;
  std::optional<std::string> timeframe;
  std::optional<std::string> filename;
  std::optional<std::int32_t> min_width;  // accepted, filters nothing
  std::optional<std::int32_t> min_height;
  std::optional<std::string> orientation;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<std::string> import_source;
  std::optional<std::string> media_type;
  std::optional<std::string> watched_status;
  std::optional<std::string> sort;
  // Makes "random" reproducible: every page of one seed cuts the same
  // permutation.
  std::optional<std::int64_t> seed;
};

inline constexpr std::int64_t MAX_IMAGES_PER_PAGE = 400;

using services::catalog::ImageListRequest;

// Checks and clamps the decoded query. Throws AppError BadRequest "media_type
// must be image or video", "watched_status must be unwatched, in_progress, or
// watched" or "favorites_only and exclude_favorites cannot both be true", in
// that order.
ImageListRequest image_list_request(const ImageListQuery& query);

// {"images", "page", "per_page", "total", "total_pages"}.
boost::asio::awaitable<server::Response> list_images(server::RequestContext& context);

}  // namespace quillmarsh::routes::images
