// Checking watched directories against the disk over HTTP, within the
// request (nothing is queued):
//   POST /api/directories/{directory_id}/verify   verify_directory
//   POST /api/directories/bulk-verify             bulk_verify_directories
//
// The work is services/file_tracker/verify.h: present files confirmed,
// deleted ones forgotten, files on a drive that is not there marked
// 'drive_offline'. One directory answers {"deleted", "directory_id",
// "drive_offline", "verified"}; the bulk route answers one such object per
// requested id (or {"directory_id", "error"} with the error's display text),
// the summed `total` and a `message`, and a directory that fails never
// stops the others.
//
// A directory without a row, and one the caller may not see, answer 404
// "Directory not found" (in the bulk route: the result "Not found: Directory
// not found"); no directory database is ever created here.
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::directories {

struct BulkVerifyRequest {
  std::vector<std::int64_t> directory_ids;
  std::optional<std::string> library_id;  // null: the primary library
};
QUILLMARSH_RECORD(BulkVerifyRequest, REQUIRED(directory_ids), OPTIONAL(library_id));

// Verifies one directory of `library` for `viewer`: the answer object above,
// or AppError NotFound "Directory not found" / the verification's Internal
// error. Blocking.
nlohmann::json verify_directory_files(const app::AppState& state, const db::library::Library& library,
                                      std::int64_t directory_id, const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> verify_directory(server::RequestContext& context);
boost::asio::awaitable<server::Response> bulk_verify_directories(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
