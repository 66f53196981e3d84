/*
 * Turns the gallery's query string into a catalog request and the catalog's page into JSON.
 * list_images decodes the query and image_list_request checks and normalises it before a job on
 * the blocking pool runs the catalog, so a bad query costs no database work. The coroutine then
 * builds the answer from the normalised request, so the page and page size it reports are the ones
 * really used.
 */
#include "routes/images/list.h"

#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

namespace quillmarsh::routes::images {

namespace catalog = services::catalog;

QUILLMARSH_RECORD(ImageListQuery, OPTIONAL(page), OPTIONAL(per_page), OPTIONAL(tags), OPTIONAL(exclude_tags),
                  OPTIONAL(rating), OPTIONAL(favorites_only), OPTIONAL(exclude_favorites), OPTIONAL(directory_id),
                  OPTIONAL(library_id), OPTIONAL(min_age), OPTIONAL(max_age), OPTIONAL(has_faces), OPTIONAL(timeframe),
                  OPTIONAL(filename), OPTIONAL(min_width), OPTIONAL(min_height), OPTIONAL(orientation),
                  OPTIONAL(min_duration), OPTIONAL(max_duration), OPTIONAL(import_source), OPTIONAL(media_type),
                  OPTIONAL(watched_status), OPTIONAL(sort), OPTIONAL(seed));

namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// Offset for a page so far out that its real offset does not fit in 64 bits.
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

}  // namespace

ImageListRequest image_list_request(const ImageListQuery& query) {
  if (query.media_type && *query.media_type != "image" && *query.media_type != "video")
    throw server::AppError::bad_request("media_type must be image or video");
  if (query.watched_status && *query.watched_status != "unwatched" && *query.watched_status != "in_progress" &&
      *query.watched_status != "watched")
    throw server::AppError::bad_request("watched_status must be unwatched, in_progress, or watched");
  // An absent flag counts as false, so only two explicit trues conflict.
  const bool favorites_only = query.favorites_only.value_or(false);
  const bool exclude_favorites = query.exclude_favorites.value_or(false);
  if (favorites_only && exclude_favorites)
    throw server::AppError::bad_request("favorites_only and exclude_favorites cannot both be true");

  ImageListRequest request;
  catalog::ImageListFilter& filter = request.filter;
  filter.directory_id = query.directory_id;
  filter.library_id = query.library_id;
  // An absent list leaves the filter's own default in place; only text that was sent is parsed.
  if (query.tags) filter.tags = catalog::parse_tag_list(*query.tags);
  if (query.exclude_tags) filter.exclude_tags = catalog::parse_tag_list(*query.exclude_tags);
  if (query.rating) filter.rating = catalog::parse_rating_list(*query.rating);
  filter.favorites_only = favorites_only;
  filter.exclude_favorites = exclude_favorites;
  filter.min_age = query.min_age;
  filter.max_age = query.max_age;
  filter.min_height = query.min_height;
  filter.min_duration = query.min_duration;
  filter.max_duration = query.max_duration;
  filter.has_faces = query.has_faces;
  filter.timeframe = query.timeframe;
  filter.filename = query.filename;
  filter.orientation = query.orientation;
  filter.import_source = query.import_source;
  filter.watched_status = query.watched_status;
  // An empty optional compares unequal to any string, so no media_type wants both kinds. "image"
  // gives true and false, "video" false and true. Both can't be false, because other values were
  // refused above.
  filter.want_images = query.media_type != "video";
  filter.want_videos = query.media_type != "image";

  request.sort = catalog::parse_sort_order(query.sort.value_or("newest"));
  request.seed = query.seed;
  // Page 0 or a negative page becomes 1, so page - 1 below is never negative.
  request.page = std::max<std::int64_t>(query.page.value_or(1), 1);
  // The lower bound also keeps list_images from dividing by zero: 0 becomes 1, absent becomes 50,
  // 1000 becomes 400.
  request.per_page = std::clamp<std::int64_t>(query.per_page.value_or(50), 1, MAX_IMAGES_PER_PAGE);
  std::int64_t offset = 0;
  // Page 3 of 50 starts at offset 100. The page has no upper bound, so the product can overflow;
  // the wrapped value is then dropped for the limit, as it could be negative or point at a wrong
  // page.
  request.offset = __builtin_mul_overflow(request.page - 1, request.per_page, &offset) ? INT64_LIMIT : offset;
  return request;
}

boost::asio::awaitable<server::Response> list_images(server::RequestContext& context) {
  const auto query = server::query_params<ImageListQuery>(context);
  const ImageListRequest request = image_list_request(query);
  const visibility::Viewer viewer = visibility::viewer_of(context);
  std::shared_ptr<app::AppState> state = context.state;
  // The job holds its own copies of the state pointer, viewer and request, so it needs nothing
  // from this frame while it runs.
  auto work = [state, viewer, request] { return catalog::list_images(*state, viewer, request, Clock::now()); };
  catalog::ImageListPage page = co_await server::run_blocking(*state->blocking_pool, std::move(work));

  // Rounds up: 101 images at 50 a page give 150 / 50 = 3 pages, 100 give 149 / 50 = 2.
  const std::int64_t total_pages = page.total == 0 ? 0 : (page.total + request.per_page - 1) / request.per_page;
  json answer = json::object();
  answer["images"] = std::move(page.images);
  answer["page"] = request.page;
  answer["per_page"] = request.per_page;
  answer["total"] = page.total;
  answer["total_pages"] = total_pages;
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::images
