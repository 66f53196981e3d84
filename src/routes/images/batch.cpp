/*
 * Applies one action to many images, either deleting them or queueing a task for each. The
 * handlers turn the body into one list of requested images and run the work on the blocking pool.
 * For tasks, each image is resolved to its library and directory, its file path is read from the
 * matching database, and a task is written to the queue. An image that fails adds an entry to the
 * errors while the rest go on, so the answer carries both a count and the errors.
 */
#include "routes/images/batch.h"

#include "db/directory_db.h"
#include "routes/request_steps.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/curation/batch.h"
#include "services/task_queue.h"

#include <SQLiteCpp/Exception.h>

#include <exception>
#include <utility>

namespace quillmarsh::routes::images::batch {

struct BatchDeleteRequest {
  std::optional<std::vector<curation::ImageLocator>> items;
  std::optional<std::vector<std::int64_t>> image_ids;
  // Stays false when the body leaves it out, so the service is told to delete files only on
  // explicit request.
  bool delete_files = false;
};
QUILLMARSH_RECORD(BatchDeleteRequest, OPTIONAL(items), OPTIONAL(image_ids), DEFAULTED(delete_files));

// The body of the three task routes.
struct BatchTaskRequest {
  // Both lists are optional to the decoder; requested_images() makes the one list that the
  // handlers work from.
  std::optional<std::vector<curation::ImageLocator>> items;
  std::optional<std::vector<std::int64_t>> image_ids;
};
QUILLMARSH_RECORD(BatchTaskRequest, OPTIONAL(items), OPTIONAL(image_ids));

namespace {

using server::AppError;

// The task type is a view and is read after the coroutine has been suspended, so it must point at
// text that lives on. The callers pass string literals, which last as long as the program.
boost::asio::awaitable<server::Response> answer_tasks(server::RequestContext& context, std::string_view task_type,
                                                      bool with_success) {
  const auto body = server::json_body<BatchTaskRequest>(context);
  const auto requested = requested_images(body.items, body.image_ids);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { return batch_tasks_blocking(*context.state, viewer, requested, task_type); };
  auto outcome = co_await server::run_blocking(*context.state->blocking_pool, work);
  // total_requested is the length of the combined list, while queued counts successful writes:
  // five images of which one has no file path give 5, 4 and one error.
  nlohmann::json answer = {{"errors", std::move(outcome.errors)},
                           {"queued", outcome.done},
                           {"total_requested", requested.size()}};
  if (with_success) answer["success"] = true;
  co_return server::Response::json(answer);
}

}  // namespace

boost::asio::awaitable<server::Response> batch_delete(server::RequestContext& context) {
  const auto body = server::json_body<BatchDeleteRequest>(context);
  const auto requested = requested_images(body.items, body.image_ids);
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] { return services::curation::batch_delete(*context.state, viewer, requested, body.delete_files); };
  auto outcome = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"deleted", outcome.done},
                                    {"errors", std::move(outcome.errors)},
                                    {"total_requested", requested.size()}});
}

// An image with a directory is looked up in that directory's database, one without in the
// library's own. Getting the connection stays outside the try blocks, so a failure there keeps its
// own error, whereas a failed query ends in the same not-found answer as a missing path.
ImageFile locate_image_file(const ImagePlace& place, std::int64_t image_id) {
  if (place.directory_id) {
    const auto pool = request_steps::directory_pool(*place.library, *place.directory_id,
                                                    request_steps::DirectoryCheck::DatabaseFile, "Image not found");
    auto connection = request_steps::connection(pool);
    std::optional<std::string> path;
    try {
      path = db::directory_db::first_present_path(*connection, image_id);
    } catch (const SQLite::Exception&) {
      // Unreadable counts as absent, as for a missing row.
    }
    if (!path) throw AppError::not_found("No file path found for image");
    return {place.directory_id, std::move(*path)};
  }
  auto connection = request_steps::library_connection(*place.library);
  std::optional<std::string> path;
  try {
    path = db::directory_db::first_present_path(*connection, image_id);
  } catch (const SQLite::Exception&) {
  }
  if (!path) throw AppError::not_found("Image not found");
  return {std::nullopt, std::move(*path)};
}

BatchOutcome batch_tasks_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                  const std::vector<RequestedImage>& requested, std::string_view task_type) {
  // One resolver serves the whole request, so it is created outside the loop.
  ImageResolver resolver(state, viewer, {.mounted_libraries = true, .legacy_images = true});
  BatchOutcome outcome;
  // Each item is queued (or fails) on its own, and the request is announced
  // once: an event per item would push everything else out of the page's
  // unread events.
  services::task_queue::TaskBatch batch(state);
  for (const auto& image : requested) {
    try {
      const auto place = resolver.resolve(image);
      const auto file = locate_image_file(place, image.image_id);
      // directory_id is written as null for an image without a directory, so the key is present in
      // every payload.
      nlohmann::json payload = {{"directory_id", file.directory_id ? nlohmann::json(*file.directory_id) : nullptr},
                                {"image_id", image.image_id},
                                {"image_path", file.path}};
      // The queue reads a payload without one as the primary library's.
      if (!place.primary) payload["library_id"] = place.library->uuid();
      const services::task_queue::TaskRequest task{std::string(task_type), std::move(payload), 0, image.image_id};
      // A write that returns false adds neither to the count nor to the errors, so the two can sum
      // to less than the number requested.
      if (batch.write(task)) ++outcome.done;
    } catch (const std::exception&) {
      // Catching inside the loop keeps one image's failure from ending the request; the tasks
      // written before it stay counted.
      outcome.errors.push_back(error_entry(image, error_text(std::current_exception())));
    }
  }
  // Has to come after the loop, so that the single announcement follows the last write. It is
  // reached even when some images failed, since their exceptions end in the handler above.
  batch.announce();
  return outcome;
}

boost::asio::awaitable<server::Response> batch_retag(server::RequestContext& context) {
  return answer_tasks(context, "tag", true);
}

boost::asio::awaitable<server::Response> batch_age_detect(server::RequestContext& context) {
  return answer_tasks(context, "age_detect", true);
}

// Passes false, so unlike the other two task routes its answer has no "success" key.
boost::asio::awaitable<server::Response> batch_extract_metadata(server::RequestContext& context) {
  return answer_tasks(context, "extract_metadata", false);
}

}  // namespace quillmarsh::routes::images::batch
