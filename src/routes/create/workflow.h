// GET /api/create/workflow: the generation workflow of a picture already in
// the library, for Open in studio (services/create/workflow.h).
//
// The query names the picture (library_id, directory_id, image_id, all
// required), may carry the file_hash the gallery showed, and may ask only
// whether a workflow is there (summary, exactly "true" or "false"); a key
// missing or given twice, or a value of the wrong kind, is refused by the
// query decoder before anything else. Then the creation credential, the
// library, and the lookup on the blocking pool, for the caller's view of
// the library: a folder hidden from it is answered as one that does not
// exist.
#pragma once

#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::create {

struct WorkflowQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::optional<std::string> file_hash;
  bool summary = false;
};
QUILLMARSH_RECORD(WorkflowQuery, REQUIRED(library_id), REQUIRED(directory_id), REQUIRED(image_id),
                  OPTIONAL(file_hash), DEFAULTED(summary));

boost::asio::awaitable<server::Response> get_workflow(server::RequestContext& context);

}  // namespace quillmarsh::routes::create
