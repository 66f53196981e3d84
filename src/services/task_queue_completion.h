// The body of the `complete_directory_imports` task: what a fast import left
// out is filled in for a whole directory at once. A thumbnail pass makes
// every missing thumbnail on one thread per processor, all at the lowest CPU
// priority, that share one work list (but for content remembered as making
// none, importer/thumbnails.h); a
// hashing pass fills missing perceptual hashes (borrowed from another
// directory of the library holding the same content, else computed) and the
// width, height and duration of videos. Then age detection is queued for the
// directory. Both passes report `task_progress` events and stop early,
// successfully, when the task is cancelled.
//
// Log target "quillmarsh_lib::services::task_queue". Blocking.
#pragma once

#include "db/library.h"
#include "services/task_queue.h"
#include "util/domain_error.h"
#include "services/task_queue_controls.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::task_queue {

// Throws util::DomainError (Internal): the directory database's own error
// text, "Connection pool error: {}", "Database error: {}", "Task join error:
// {}", or the error of queueing age detection.
void run_complete_directory_imports(const std::shared_ptr<services::ServiceContext>& state,
                                    const db::library::LibraryHandle& library, std::int64_t directory_id,
                                    const CancellationToken& cancel);

struct ThumbnailItem {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::string original_path;
};

// The thumbnail pass's shared state: a read-only list and atomic counters.
struct ThumbnailPass {
  const std::vector<ThumbnailItem>& items;
  std::filesystem::path library_root;  // thumbnails go to its `thumbnails` folder
  std::int64_t directory_id = 0;
  std::string library_id;
  const services::ServiceContext& state;
  const CancellationToken& cancel;
  std::atomic<std::size_t> cursor{0};
  std::atomic<std::size_t> processed{0};
  std::atomic<std::size_t> generated{0};
};

// Takes items until the list is exhausted or the task is cancelled.
void run_thumbnail_worker(ThumbnailPass& pass);

// Thumbnail threads: QUILLMARSH_TASK_QUEUE_WORKERS when it is a count, else
// the processors available (4 when unknown); at least 1, at most 64.
std::size_t thumbnail_thread_count();

// Runs `work` on `threads` new threads and waits for them all. Each thread
// first lowers itself alone (Linux keeps scheduling per thread) to
// SCHED_BATCH at nice 19, so that background work fills every idle processor
// yet gives way at once to the server's threads. The first exception a
// thread let out is rethrown once all have ended.
void run_at_low_priority(std::size_t threads, const std::function<void()>& work);

// The directory's `auto_age_detect` from the library database (any non-zero
// value counts as set). Throws util::DomainError (Internal) "Database error:
// {}" for a missing row, a NULL or a failing statement.
bool read_auto_age_detect(SQLite::Database& library_db, std::int64_t directory_id);

// The `age_detect` requests (priority of the type, image-level duplicate
// test) for every image of the directory that has no age-detection result
// and a present file that is not a video, not yet queued. Never creates the
// directory's database. Throws util::DomainError (Internal): the directory
// database's own error text, "Connection pool error: {}" or "Database error: {}".
std::vector<TaskRequest> age_detection_requests(const db::library::LibraryHandle& library, std::int64_t directory_id);

// Queues an `age_detect` task (priority 10) for every image of the directory
// that has no age-detection result and a present file that is not a video,
// when the directory's `auto_age_detect` is set, in one request (one
// `task_queued` event); the number queued. Throws util::DomainError (Internal).
std::uint32_t queue_age_detection_for_directory(const services::ServiceContext& state,
                                                const db::library::LibraryHandle& library, std::int64_t directory_id);

}  // namespace quillmarsh::services::task_queue
