// The start-up count refresh: directories whose stored image count is still
// 0 get their image, tagged and favourite counts from their own database.
// Silent: every failure skips one directory. Blocking; run once per start.
#pragma once

#include "services/directory_watcher/watcher.h"

#include <vector>

namespace quillmarsh::services::directory_watcher {

void refresh_directory_counts(const std::vector<WatchTarget>& targets);

}  // namespace quillmarsh::services::directory_watcher
