// Queueing the metadata extraction of every image a watched directory holds
// (the re-extract route), one `extract_metadata` task per image whose file
// exists, all in one transaction of the task queue.
//
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "db/library.h"
#include "services/context.h"

#include <cstdint>

namespace quillmarsh::services::directories {

struct ExtractionQueued {
  std::int64_t queued = 0;  // tasks written (an image already pending is not queued twice)
  std::int64_t total = 0;   // images whose file exists
};

// Queues the tasks for directory `directory_id` of `library`, whose row the
// caller has checked. A directory without its database holds no pictures:
// nothing is queued and none is created. A failure of the task queue is
// logged ("[ReextractMetadata] Failed to enqueue task for image #{}: {}")
// and counts nothing queued. Throws util::DomainError (Internal): the
// directory database's own error text, "Connection pool error: {}",
// "Database error: {}". Blocking.
ExtractionQueued queue_metadata_extraction(const services::ServiceContext& state,
                                           const db::library::Library& library, std::int64_t directory_id);

}  // namespace quillmarsh::services::directories
