// Repairing watched directories after files were moved inside them:
//   POST /api/directories/{directory_id}/repair   repair_directory
//   POST /api/directories/bulk-repair             bulk_repair_directories
//
// Both run services/file_tracker/repair.h within the request and answer its
// counts {"directory_id", "files_on_disk", "removed", "repaired", "valid"}.
// The bulk route repairs its ids one after another (a failing one does not
// stop the others: its result is {"directory_id", "error"} with the error's
// display text), then sweeps the primary library's thumbnails folder for
// thumbnails no image shows any more (services/importer/orphan_thumbnails.h),
// and answers the results, their totals and a message. An empty list
// answers zeros at once, without a library or a sweep.
//
// A directory the caller may not see answers exactly as one without a row:
// 404 "Directory not found", or in the bulk results "Not found: Directory
// not found". Neither route creates a directory database.
#pragma once

#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::directories {

struct BulkRepairRequest {
  std::vector<std::int64_t> directory_ids;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(BulkRepairRequest, REQUIRED(directory_ids), OPTIONAL(library_id));

boost::asio::awaitable<server::Response> repair_directory(server::RequestContext& context);
boost::asio::awaitable<server::Response> bulk_repair_directories(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
