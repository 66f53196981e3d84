#include "services/directory_watcher/directory_counts.h"

#include "services/file_tracker/record_changes.h"

namespace quillmarsh::services::directory_watcher {

void refresh_directory_counts(const std::vector<WatchTarget>& targets) {
  for (const auto& target : targets) {
    try {
      file_tracker::recount_directory(*target.library, target.id);
    } catch (const std::exception&) {
      // This directory keeps its stored counts; its next change, rescan or start tries again.
    }
  }
}

}  // namespace quillmarsh::services::directory_watcher
