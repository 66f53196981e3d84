/*
 * Decodes requests that discard, restore or favourite images and passes them to the curation
 * services. Each handler reads its path and body before anything else, so a malformed request ends
 * before blocking work is queued. It then works out who is asking, runs a single service call on
 * the blocking pool and suspends until that call is done. The service's result, or for the bulk
 * route the number of items sent, becomes the JSON answer.
 */
#include "routes/images/curation.h"

#include "app/state.h"
#include "routes/images/image_locator.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "services/curation/discard.h"
#include "services/curation/marks.h"
#include "services/file_tracker/dumpster.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::images::curation {

// The zero is only a starting value: `directory_id` is declared REQUIRED in the record below,
// while the two strings may be absent and then stay empty optionals.
struct DiscardRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> dumpster_path;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(DiscardRequest, REQUIRED(directory_id), OPTIONAL(dumpster_path), OPTIONAL(library_id));

struct RestoreRequest {
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(RestoreRequest, REQUIRED(directory_id), OPTIONAL(library_id));

struct FavoriteRequest {
  bool is_favorite = false;
  std::int64_t directory_id = 0;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(FavoriteRequest, REQUIRED(is_favorite), REQUIRED(directory_id), OPTIONAL(library_id));

struct UnfavoriteRequest {
  std::vector<ImageLocator> items;
};
QUILLMARSH_RECORD(UnfavoriteRequest, REQUIRED(items));

namespace {

namespace access = server::middleware::access_control;
namespace service = services::curation;

}  // namespace

boost::asio::awaitable<server::Response> discard_image(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  // Not const, because its optional strings are moved into the service's request further down;
  // `request` must not be read for them after that.
  auto request = server::json_body<DiscardRequest>(context);
  // Comes from the HTTP request and not from the decoded body. It is used twice: for the refusal
  // below, and inside the service's request.
  const bool from_host_machine = access::classify_peer(context.request) == access::AccessScope::Localhost;
  // Refused whatever the image and the folder, so the answer tells nothing about either.
  services::file_tracker::refuse_dumpster_off_host(request.dumpster_path, from_host_machine);
  const auto viewer = visibility::viewer_of(context);
  const service::DiscardRequest discard{image_id, request.directory_id, std::move(request.dumpster_path),
                                        std::move(request.library_id), from_host_machine};
  // The lambda borrows `context`, `viewer` and `discard` by reference. They live in the coroutine
  // frame, which lasts across the co_await below, so the work has to be awaited here and must not
  // be left running on its own.
  auto work = [&] { return service::discard_image(*context.state, viewer, discard); };
  const auto moved_files = co_await server::run_blocking(*context.state->blocking_pool, work);
  nlohmann::json answer;  // keys in alphabetical order, as the answers list them
  answer["discarded"] = true;
  answer["image_id"] = image_id;
  answer["moved_files"] = moved_files;
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> restore_image(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto request = server::json_body<RestoreRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] {
    return service::restore_image(*context.state, viewer, image_id, request.directory_id, request.library_id);
  };
  const auto restored = co_await server::run_blocking(*context.state->blocking_pool, work);
  nlohmann::json answer;  // keys in alphabetical order, as the answers list them
  answer["image_id"] = image_id;
  answer["restored"] = true;
  answer["restored_files"] = restored;
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> set_favorite(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto request = server::json_body<FavoriteRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  const service::ImageRef image{image_id, request.directory_id, request.library_id};
  auto work = [&] { return service::set_image_favorite(*context.state, viewer, image, request.is_favorite); };
  const bool favorite = co_await server::run_blocking(*context.state->blocking_pool, work);
  nlohmann::json answer;  // keys in alphabetical order, as the answers list them
  answer["image_id"] = image_id;
  // Reports the flag the service returned, not the one the body asked for.
  answer["is_favorite"] = favorite;
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> bulk_unfavorite(server::RequestContext& context) {
  auto request = server::json_body<UnfavoriteRequest>(context);
  // Counts the items as sent, so an image listed twice counts twice. It becomes `updated`, which
  // therefore does not tell how many flags really changed.
  const std::size_t count = request.items.size();
  std::vector<service::ImageRef> images;
  images.reserve(count);
  // Keeps the order of the body, which decides which failing item is the first. Only the library
  // id is moved out; the numbers are copied.
  for (auto& item : request.items) images.push_back({item.image_id, item.directory_id, std::move(item.library_id)});
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { service::unfavorite_all(*context.state, viewer, images); };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"updated", count}});
}

}  // namespace quillmarsh::routes::images::curation
