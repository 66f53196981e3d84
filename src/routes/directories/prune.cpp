/*
 * Runs the prune of one watched directory through the file tracker service and reports how many
 * files were moved and how many failed. The dumpster folder is tested against where the request
 * came from before anything is looked up, then the library is resolved, and the visibility check
 * and the prune run together on the blocking pool.
 */
#include "routes/directories/prune.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "services/file_tracker/dumpster.h"
#include "services/file_tracker/prune.h"
#include "util/log.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::routes::directories {
namespace {

namespace access = server::middleware::access_control;

// Text for the log line only. An absent id gives None and the id main gives Some("main"); dumping
// it as JSON escapes quotes and line breaks, so a sent value cannot split the log line.
std::string shown_library_id(const std::optional<std::string>& library_id) {
  if (!library_id) return "None";
  return "Some(" + nlohmann::json(util::clip_for_echo(*library_id)).dump() + ")";
}

}  // namespace

boost::asio::awaitable<server::Response> prune_directory(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  auto request = server::json_body<PruneRequest>(context);
  // Worked out once from the request and used twice, for the refusal below and again by the
  // service on the pool.
  const bool from_host_machine = access::classify_peer(context.request) == access::AccessScope::Localhost;
  // Refused whatever the directory and the folder, so the answer tells nothing about either.
  services::file_tracker::refuse_dumpster_off_host(request.dumpster_path, from_host_machine);

  auto logger = util::log::get("quillmarsh_lib::routes::directories");
  // Written before the library is resolved, so a request naming an unknown library leaves a trace
  // too.
  logger->info("[Prune] Request: directory_id={}, library_id={}", directory_id, shown_library_id(query.library_id));
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  logger->info("[Prune] Resolved library: uuid={}, name={}, data_dir={}", library->uuid(), library->name(),
               library->root().string());
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // The dumpster path is moved out of the request here, after the refusal above has read it.
  auto work = [state, library, directory_id, dumpster_path = std::move(request.dumpster_path), viewer,
               from_host_machine] {
    // Must stand before the prune, which is not given the viewer: for a hidden directory it throws
    // and no file is moved.
    require_visible(*library, directory_id, viewer);
    const auto summary = services::file_tracker::prune_directory(*state, *library, directory_id, dumpster_path,
                                                                 from_host_machine);
    // The folder reported comes from the summary, not from the request. It is converted to valid
    // UTF-8 because the JSON library by default throws when it has to write anything else.
    return nlohmann::json{{"directory_id", directory_id},
                          {"dumpster_path", util::utf8_lossy(summary.dumpster.native())},
                          {"failed", summary.failed},
                          {"moved", summary.moved}};
  };
  const auto answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
