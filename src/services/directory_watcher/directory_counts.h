// The start-up count refresh: every watched directory's image, tagged and
// favourite counters are recounted from its own database
// (file_tracker::recount_directory, the one place they are written), which
// mends counters an older version left behind. Silent: every failure skips
// one directory. Blocking; run once per start.
#pragma once

#include "services/directory_watcher/watcher.h"

#include <vector>

namespace quillmarsh::services::directory_watcher {

void refresh_directory_counts(const std::vector<WatchTarget>& targets);

}  // namespace quillmarsh::services::directory_watcher
