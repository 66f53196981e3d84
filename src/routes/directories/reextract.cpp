/*
 * Queues metadata extraction for the images of one directory and answers how many tasks that made.
 * The route function hands the blocking function to answer_for_directory. The blocking function
 * checks the row, then whether the viewer may see it, and queues last, so a refusal leaves the
 * task queue untouched.
 */
#include "routes/directories/reextract.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "services/directories/metadata.h"
#include "services/directories/rows.h"

#include <fmt/format.h>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;

json answer(std::int64_t directory_id, std::int64_t queued, std::int64_t total) {
  return json{{"directory_id", directory_id},
              {"queued", queued},
              {"total_images", total},
              {"message", fmt::format("Queued metadata extraction for {} images", queued)}};
}

}  // namespace

json reextract_metadata_blocking(const app::AppState& state, const db::library::Library& library,
                                 std::int64_t directory_id, const visibility::Viewer& viewer) {
  {
    // The inner scope ends this connection's life before the visibility check and the queueing,
    // which are given the library instead.
    auto connection = request_steps::library_connection(library);
    services::directories::require_row(*connection, directory_id, true);
  }
  require_visible(library, directory_id, viewer);
  const auto queued = services::directories::queue_metadata_extraction(state, library, directory_id);
  return answer(directory_id, queued.queued, queued.total);
}

boost::asio::awaitable<server::Response> reextract_metadata(server::RequestContext& context) {
  return answer_for_directory(context, reextract_metadata_blocking);
}

}  // namespace quillmarsh::routes::directories
