/*
 * Copies, replaces or empties one optional record, each under the same mutex, so a reader gets a
 * whole record or none.
 */
#include "services/svp/graph_snapshot.h"

#include <utility>

namespace quillmarsh::services::svp {

std::optional<SvpGraphSnapshot> SvpGraphSlot::copy() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void SvpGraphSlot::publish(SvpGraphSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  record_ = std::move(snapshot);
}

void SvpGraphSlot::clear() {
  std::lock_guard lock(mutex_);
  record_.reset();
}

}  // namespace quillmarsh::services::svp
