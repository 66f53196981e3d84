// Brings one tag file's tags into one image of a directory database, and
// the counters derived from tag links up to date.
#pragma once

#include "db/library.h"
#include "services/wd14_sidecar/types.h"

#include <cstdint>
#include <optional>

namespace quillmarsh::services::wd14_sidecar {

struct TagImportResult {
  std::uint64_t tags_added = 0;           // new links committed
  std::optional<util::DomainError> error;  // set on failure
};

TagImportResult import_sidecar_tags(const db::library::Library& library, std::int64_t directory_id,
                                    std::int64_t image_id, const TagSet& tags, std::uint64_t& budget);

}  // namespace quillmarsh::services::wd14_sidecar
