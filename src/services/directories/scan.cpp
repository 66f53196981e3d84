/*
 * Builds the scan task's JSON object with fast_import fixed to true; equal arguments for the same
 * library give equal payloads, whichever caller asks.
 */
#include "services/directories/scan.h"

namespace quillmarsh::services::directories {

nlohmann::json scan_payload(const db::library::Library& library, std::int64_t directory_id, const std::string& path,
                            bool recursive) {
  return {{"directory_id", directory_id},
          {"directory_path", path},
          {"fast_import", true},
          {"library_id", library.uuid()},
          {"recursive", recursive}};
}

}  // namespace quillmarsh::services::directories
