// GET /api/images: the gallery's list of images and videos over one library
// or all of them, filtered, ordered and paged.
//
// Each library keeps one database per watched directory. The list asks every
// directory the caller may see (routes/visibility.h) for its count and for
// the ids and sort keys of its first offset + per_page rows, ranks those
// candidates in memory and then loads rows, files and tags for the page
// alone. A request for one directory lets that database page by itself. A
// library that has no directory databases at all still keeps its images in
// its library.db (the legacy layout) and is answered from there.
//
// A directory whose database cannot be opened or queried while several are
// merged is left out of both the page and the total, with a warning in the
// log; the others still answer.
#pragma once

#include "routes/images/filters.h"
#include "routes/images/sort.h"
#include "routes/visibility.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::app {
struct AppState;
}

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

struct ImageListRequest {
  ImageListFilter filter;
  ImageSortOrder sort = ImageSortOrder::Newest;
  std::optional<std::int64_t> seed;
  std::int64_t page = 1;       // at least 1
  std::int64_t per_page = 50;  // 1 .. MAX_IMAGES_PER_PAGE
  std::int64_t offset = 0;     // (page - 1) * per_page, saturated
};

// Checks and clamps the decoded query. Throws AppError BadRequest "media_type
// must be image or video", "watched_status must be unwatched, in_progress, or
// watched" or "favorites_only and exclude_favorites cannot both be true", in
// that order.
ImageListRequest image_list_request(const ImageListQuery& query);

struct ImageListPage {
  std::vector<nlohmann::json> images;
  std::int64_t total = 0;
};

// The page and the total across every directory concerned. Throws AppError
// (NotFound "Library '{}' not found or not mounted", Internal for pool and
// database failures that end the request). Blocking.
ImageListPage list_images_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                   const ImageListRequest& request, std::chrono::system_clock::time_point now);

// {"images", "page", "per_page", "total", "total_pages"}.
boost::asio::awaitable<server::Response> list_images(server::RequestContext& context);

// The count of the images matching the conditions, and the same for a
// directory database (its conditions from build_directory_conditions), which
// without any filter reads no row. The benchmark runs the very same text as
// the list.
std::string count_sql(const SqlConditions& conditions);
std::string directory_count_sql(const SqlConditions& conditions);

// "SELECT i.id[, key] FROM images i WHERE ... ORDER BY ... LIMIT ?n OFFSET ?m";
// for an unseeded "random", every matching id without an order (one pass
// gives the count too, and the draw happens in memory).
struct KeyStatement {
  std::string sql;
  std::vector<SqlValue> values;
};
KeyStatement key_statement(const SqlConditions& conditions, ImageSortOrder order,
                           const std::optional<ShuffleSeed>& shuffle, std::int64_t limit, std::int64_t offset);

}  // namespace quillmarsh::routes::images
