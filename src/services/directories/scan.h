// The `scan_directory` task of one watched directory, wherever the program
// queues it: the additions, the route changes and explicit scans,
// the watcher's start-up reconciliation and its rescans after lost events.
// One payload shape and one priority, so that the task queue's duplicate
// check sees the same task whoever queued it.
#pragma once

#include "db/library.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quillmarsh::services::directories {

// The priority of every directory scan.
inline constexpr std::int32_t SCAN_PRIORITY = 300;

// The payload of a fast `scan_directory` task for a directory of `library`;
// callers add "clean_deleted" when the scan should also drop vanished files.
nlohmann::json scan_payload(const db::library::Library& library, std::int64_t directory_id, const std::string& path,
                            bool recursive);

}  // namespace quillmarsh::services::directories
