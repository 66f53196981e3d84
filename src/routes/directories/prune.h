// Pruning a watched directory over HTTP:
//   POST /api/directories/{directory_id}/prune   prune_directory
//
// Every file of every image that is not a favourite moves into the dumpster
// and its records go (services/file_tracker/prune.h); favourites stay. The
// body may name another dumpster folder (`dumpster_path`), which only the
// host machine may do and which the dumpster rule judges
// (services/file_tracker/dumpster.h); absent, null or blank means the
// directory's own `dumpster` folder. Answers {"directory_id", "dumpster_path",
// "failed", "moved"}.
//
// Errors: 403 "A dumpster folder can only be chosen on the host machine"
// before anything else is looked at; 404 "Library '{}' not found or not
// mounted"; 404 "Directory not found" (also for a directory the caller may not
// see); 400 "Directory path does not exist"; the dumpster rule's 400s.
#pragma once

#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quillmarsh::routes::directories {

struct PruneRequest {
  std::optional<std::string> dumpster_path;
};
QUILLMARSH_RECORD(PruneRequest, OPTIONAL(dumpster_path));

boost::asio::awaitable<server::Response> prune_directory(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
