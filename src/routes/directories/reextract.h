// Reading the generation parameters of a whole directory again:
//   POST /api/directories/{directory_id}/reextract-metadata  reextract_metadata
//
// Reads no picture itself: it queues one `extract_metadata` task (priority 1)
// per existing file row of the directory's database, skipping pictures that
// already have one pending or running. All of them are queued in one
// transaction, so a picture with two files gets one task and a second
// request while the first's tasks wait queues none. A directory without a
// database file has nothing to queue, and none is created for it.
//
// A directory hidden from the caller answers as one that does not exist.
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "app/state.h"
#include "db/library.h"
#include "routes/visibility.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace quillmarsh::routes::directories {

// {"directory_id", "message": "Queued metadata extraction for {} images",
// "queued", "total_images"} (total_images counts file rows). Throws
// server::AppError or util::DomainError: NotFound "Directory not found"; Internal "Connection pool
// error: {}", "Database error: {}" or the directory database's own text. A
// failure to queue is logged and answered as nothing queued. Blocking.
nlohmann::json reextract_metadata_blocking(const app::AppState& state, const db::library::Library& library,
                                           std::int64_t directory_id, const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> reextract_metadata(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
