// Queueing enrichment for many images at once: a "tag" task for every image
// of the primary library without a tag, and an "age_detect" task for every
// image, at priority 5 (ahead of library-wide verification, behind nothing a
// user asked for one image at a time).
//
// The directories are the primary library's directory databases in the order
// their folder lists them, or the one a caller names. A database is never
// created for the asking: a named directory without one queues nothing. A
// restricted caller (not this machine, or the family-mode lock on) reaches
// only the directories the visibility check lets it see, so a hidden
// directory queues nothing and counts nothing.
//
// Each directory's ids are read whole, then its tasks are written in one
// transaction (a commit per directory, not per image), with the queue's
// image-level duplicate test: an image whose task of that type is pending or
// processing is not queued again. A directory whose database cannot be
// opened, or whose tasks cannot be written, is passed over and counts
// nothing. A directory whose statement cannot be prepared ends the walk with
// util::DomainError Internal "Database error: {}"; what earlier directories
// queued stays queued. Everything queued by one call is announced with one
// `task_queued` event, also when the call ends in that error.
//
// Payloads are {"directory_id": D, "image_id": N}: no library_id, which the
// queue reads as the primary library. Videos are queued like pictures.
// Blocking: call from the blocking pool.
#pragma once

#include "services/visibility.h"

#include <cstdint>
#include <optional>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::enrichment {

inline constexpr std::int32_t kBulkQueuePriority = 5;

// Tag tasks for the untagged images of `directory_id`, or of every directory
// when absent; the number of tasks queued. `visible` as from
// visibility::load_visible_directory_ids: nullopt for an unrestricted caller.
std::int64_t queue_untagged_for_tagging(const ServiceContext& state, std::optional<std::int64_t> directory_id,
                                        const std::optional<visibility::DirectorySet>& visible);

// Age-detection tasks for every image of every directory, also those whose
// ages are known; the number of tasks queued.
std::int64_t queue_all_for_age_detection(const ServiceContext& state,
                                         const std::optional<visibility::DirectorySet>& visible);

}  // namespace quillmarsh::services::enrichment
