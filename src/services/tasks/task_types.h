// The task types the queue stores: for each one its stored name, the priority
// its work is queued at and the rule by which a second request for the same
// work is refused. The one list of them: enqueueing reads it (wherever the
// request comes from, with no queue at hand) and the queue's dispatch
// registry (tasks/registry.h) is keyed by the same names.
#pragma once

#include "services/directories/scan.h"

#include <cstdint>
#include <string_view>

namespace quillmarsh::services::task_queue {

// Task types as stored.
inline constexpr std::string_view kTypeTag = "tag";
inline constexpr std::string_view kTypeScanDirectory = "scan_directory";
inline constexpr std::string_view kTypeVerifyFiles = "verify_files";
inline constexpr std::string_view kTypeUpload = "upload";
inline constexpr std::string_view kTypeAgeDetect = "age_detect";
inline constexpr std::string_view kTypeExtractMetadata = "extract_metadata";
inline constexpr std::string_view kTypeCompleteDirectoryImports = "complete_directory_imports";

// When a request duplicates open (pending or processing) work.
enum class DedupeRule {
  // Never: every request queues a task.
  None,
  // An integer `directory_id`: an open task of the same type for the same
  // directory of the same library. The store holds at most one such task.
  Directory,
  // When the request names an image: an open task of the same type whose
  // `image_id` is that id, whose `directory_id` is the same integer (or
  // absent in both) and whose library is the same.
  Image,
};

struct TaskTypeInfo {
  std::string_view name;
  std::int32_t priority;  // higher runs first
  DedupeRule dedupe;
};

inline constexpr TaskTypeInfo kTaskTypes[] = {
    {kTypeScanDirectory, directories::SCAN_PRIORITY, DedupeRule::Directory},
    {kTypeCompleteDirectoryImports, 200, DedupeRule::Directory},
    {kTypeVerifyFiles, 0, DedupeRule::Directory},
    {kTypeAgeDetect, 10, DedupeRule::Image},
    {kTypeTag, 0, DedupeRule::Image},
    {kTypeExtractMetadata, 0, DedupeRule::Image},
    {kTypeUpload, 0, DedupeRule::None},
};

// The type stored as `name`; nullptr for a name the program does not know.
constexpr const TaskTypeInfo* find_task_type(std::string_view name) {
  for (const auto& type : kTaskTypes)
    if (type.name == name) return &type;
  return nullptr;
}

}  // namespace quillmarsh::services::task_queue
