// Brings one tag file's tags into one image of a directory database, and
// the counters derived from tag links up to date.
#pragma once

#include "db/library.h"
#include "services/wd14_sidecar/types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillmarsh::services::wd14_sidecar {

struct TagImportResult {
  std::uint64_t tags_added = 0;           // new links committed
  std::optional<util::DomainError> error;  // set on failure
};

TagImportResult import_sidecar_tags(const db::library::Library& library, std::int64_t directory_id,
                                    std::int64_t image_id, const TagSet& tags, std::uint64_t& budget);

// Test seams: a hook between the committed links and the reconciliation
// locks (where another writer may step in), and a shorter wait for those
// locks than the connections' own busy timeout. Empty: none, the
// connections' own.
namespace testing {
void set_before_reconciliation(std::function<void()> hook);
void set_lock_wait(std::optional<std::chrono::milliseconds> wait);
}  // namespace testing

}  // namespace quillmarsh::services::wd14_sidecar
