// The age_detect task body: one picture sent to the age-detector add-on's
// sidecar (POST <base>/detect with {"file_path": ...}), and the faces and
// ages it found stored in the picture's row of its directory database.
//
// Age detection is an optional extra: a sidecar that is not running, cannot
// be reached or answers with an error status is logged and the task
// succeeds, so the queue does not retry it. Only an answer that is not JSON
// and storage failures fail the attempt. The sidecar is reached only through
// the SidecarLookup the program hands the queue.
//
// Log target "quillmarsh_lib::services::task_queue". Blocking: runs on a
// queue worker's thread.
#pragma once

#include "db/library.h"
#include "services/sidecar_access.h"
#include "services/tasks/payloads.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::services::task_queue {

// What the task keeps of an answer.
struct AgeDetectionResult {
  std::int64_t num_faces = 0;
  std::optional<std::int64_t> min_age;
  std::optional<std::int64_t> max_age;
  std::string detected_ages;
  // The whole answer as compact JSON, object keys in ascending byte order;
  // empty when it cannot be written.
  std::string age_detection_data;

  // `num_faces`, `min_age` and `max_age` count only as JSON integers within
  // the signed 64-bit range (else 0, NULL, NULL); `detected_ages` only as a
  // text (else empty). An answer that is not an object keeps only its JSON
  // text.
  static AgeDetectionResult from_answer(const nlohmann::json& answer);

  bool operator==(const AgeDetectionResult&) const = default;
};

struct AgeDetectLimits {
  // The whole exchange with the sidecar, connecting included.
  std::chrono::milliseconds exchange = std::chrono::seconds(120);
  // A longer answer is not read on; it counts as the sidecar being unreachable.
  std::size_t answer_bytes = 16 * 1024 * 1024;
};

// The addon id the body asks the lookup for.
inline constexpr const char* AGE_DETECTOR_ADDON = "age-detector";

// Runs one age_detect task of `library`. Throws util::DomainError (Internal)
// when the attempt fails: "Failed to parse age-detector response for image
// #{}: {}", "HTTP client error: {}", and the storage errors of
// store_age_detection. Every other outcome returns.
void run_age_detect_task(const db::library::Library& library, const task_queue::AgeDetectRequest& request,
                         const SidecarLookup& sidecars, const AgeDetectLimits& limits = {});

// One UPDATE of the picture's five age columns in directory `directory_id`'s
// database (never created here). An id without a row changes nothing and
// still succeeds. Throws util::DomainError (Internal): the pool's error text,
// "Connection pool error: {}" or "Database error: {}".
void store_age_detection(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                         const AgeDetectionResult& result);

}  // namespace quillmarsh::services::task_queue
