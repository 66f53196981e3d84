// Library-wide upkeep of the primary library's file records under
// /api/library (no route takes a library id):
//   POST /file-missing    report_file_missing: the page saw a file fail to load
//   POST /verify-files    verify_files: queues one `verify_files` task (payload
//                         {}), which verifies every directory one after another
//   POST /clean-missing   clean_missing: forgets the records of deleted files in
//                         every directory database, within the request
//
// Nothing here removes a record on the caller's word alone: a reported file
// goes only when the watcher's own removal confirms it gone (looked up again,
// the directory's root vouching for its absence, no move of the program's own
// under way), and the clean-up keeps the records of files on a drive that is
// not there (services/file_tracker/presence.h). Only the directory databases
// that exist are read; none is created. A caller who may not see every
// directory (routes/visibility.h) is answered for a file recorded only in a
// hidden directory exactly as for a file recorded nowhere, and its records
// stay.
#pragma once

#include "server/extract.h"
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quillmarsh::routes::library {

struct FileMissingRequest {
  std::string file_path;  // exactly as recorded in `original_path`
};
QUILLMARSH_RECORD(FileMissingRequest, REQUIRED(file_path));

// {"marked_missing": true} once the record is gone; otherwise
// {"marked_missing": false, "message": ...}: "File still exists", "File could
// not be confirmed missing" or "File not found in any directory".
boost::asio::awaitable<server::Response> report_file_missing(server::RequestContext& context);
// {"message": "File verification queued", "task_id": id}
boost::asio::awaitable<server::Response> verify_files(server::RequestContext& context);
// {"message": "Removed N missing file references", "removed": N}
boost::asio::awaitable<server::Response> clean_missing(server::RequestContext& context);

server::SubRouter files_router();

}  // namespace quillmarsh::routes::library
