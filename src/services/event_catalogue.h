// The event catalogue: every event the program publishes on its event streams, by the
// name the envelope's "type" carries, with the members of its "data" object.
//
// This is the one place that names them. Every broadcast_event call passes one of the
// type constants below, and the data it sends has exactly the members of the type's
// record, each always present, of the kind given. The page reads the same list as a
// TypeScript union (frontend/src/api/events.ts); its tests compare the two, so a change
// here goes with a change there. Types and member names are wire text: never rename one,
// add a new type or member instead.
//
// Not listed: the "connected" envelope every stream starts with (it carries no data and
// is never broadcast).
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace quillmarsh::services::events {

inline constexpr std::string_view kDirectoryAdded = "directory_added";
inline constexpr std::string_view kFamilyMode = "family_mode";
inline constexpr std::string_view kImageAdded = "image_added";
inline constexpr std::string_view kImageRemoved = "image_removed";
inline constexpr std::string_view kImageRenamed = "image_renamed";
inline constexpr std::string_view kImageUpdated = "image_updated";
inline constexpr std::string_view kMusicUpdated = "music_updated";
inline constexpr std::string_view kTaskQueued = "task_queued";
inline constexpr std::string_view kTaskStarted = "task_started";
inline constexpr std::string_view kTaskProgress = "task_progress";
inline constexpr std::string_view kTaskCompleted = "task_completed";
inline constexpr std::string_view kTaskUpdated = "task_updated";
inline constexpr std::string_view kMigrationStarted = "migration_started";
inline constexpr std::string_view kMigrationProgress = "migration_progress";
inline constexpr std::string_view kMigrationCompleted = "migration_completed";
inline constexpr std::string_view kMigrationError = "migration_error";

// The JSON kind of a data member's value.
enum class MemberKind {
  Integer,
  Text,
  Boolean,
  IntegerOrNull,
  TextOrNull,
  TextList,  // an array of texts
};

struct EventMember {
  std::string_view name;
  MemberKind kind;
};

struct EventRecord {
  std::string_view type;
  std::span<const EventMember> members;
};

namespace catalogue {

using enum MemberKind;

// A watched folder the program added on its own (a new subfolder of a registered parent).
// `id` and `directory_id` both name the new directory.
inline constexpr EventMember kDirectoryAddedData[] = {
    {"directory_id", Integer}, {"id", Integer}, {"library_id", Text}, {"name", Text}, {"path", Text}};

// Family mode was locked or unlocked. (The settings document has a section of the same name.)
inline constexpr EventMember kFamilyModeData[] = {{"is_locked", Boolean}};

// A file became a library item. `thumbnail` is the thumbnail's server path.
inline constexpr EventMember kImageAddedData[] = {
    {"directory_id", Integer}, {"filename", Text}, {"image_id", Integer}, {"library_id", Text}, {"thumbnail", Text}};

// An item's record is gone (its file was deleted, moved away or swept as missing).
inline constexpr EventMember kImageRemovedData[] = {
    {"directory_id", Integer}, {"image_id", Integer}, {"library_id", Text}};

// An item shows a new file name (its only file was renamed).
inline constexpr EventMember kImageRenamedData[] = {
    {"directory_id", Integer}, {"filename", Text}, {"image_id", Integer}, {"library_id", Text}};

// An item's thumbnail was made after its import.
inline constexpr EventMember kImageUpdatedData[] = {
    {"directory_id", Integer}, {"image_id", Integer}, {"library_id", Text}, {"thumbnail_ready", Boolean}};

// The music index of a library changed outside the music routes (an
// import, a vanished file, a rename, a folder's music switched off);
// coalesced to at most one a second per library.
inline constexpr EventMember kMusicUpdatedData[] = {{"library_id", Text}};

// Tasks were queued: `count` new tasks, of the distinct `task_types` (sorted). One event
// per request or sweep that queued any, however many tasks it queued; none for work
// refused as a duplicate.
inline constexpr EventMember kTaskQueuedData[] = {{"count", Integer}, {"task_types", TextList}};

// A worker took a task. The directory and library are those of the task's payload, null
// when it names none.
inline constexpr EventMember kTaskStartedData[] = {
    {"directory_id", IntegerOrNull}, {"library_id", TextOrNull}, {"task_id", Integer}, {"task_type", Text}};

// How far a running task over a directory has come: `processed` of `total` in `phase`.
inline constexpr EventMember kTaskProgressData[] = {
    {"directory_id", Integer}, {"library_id", Text}, {"phase", Text},
    {"processed", Integer},    {"task_type", Text},  {"total", Integer}};

// A task ended: task_completed when it succeeded, task_updated with its new status
// otherwise (failed, cancelled, or pending again for a retry).
inline constexpr EventMember kTaskEndedData[] = {{"directory_id", IntegerOrNull},
                                                 {"library_id", TextOrNull},
                                                 {"status", Text},
                                                 {"task_id", Integer},
                                                 {"task_type", Text}};

// Migration events travel on the migration channel only.
// A copy run began over `directory_count` directories; `mode` is "full",
// "selective" or "import".
inline constexpr EventMember kMigrationStartedData[] = {{"directory_count", Integer}, {"mode", Text}};

// The copy run reached a directory it found: `completed` source images of
// `total` handled so far, `directories_completed` before this one.
inline constexpr EventMember kMigrationProgressData[] = {{"completed", Integer},
                                                         {"directories_completed", Integer},
                                                         {"directory_id", Integer},
                                                         {"directory_name", Text},
                                                         {"total", Integer}};

// The copy run ended after its last directory. `total_migrated` counts every
// handled source image, `total_failed` the failed inserts and unreadable
// rows among them, `total_skipped` those that were already there.
inline constexpr EventMember kMigrationCompletedData[] = {{"directories_completed", Integer},
                                                          {"total_failed", Integer},
                                                          {"total_migrated", Integer},
                                                          {"total_skipped", Integer}};

// The job was stopped ("Migration cancelled by user").
inline constexpr EventMember kMigrationErrorData[] = {{"error", Text}};

}  // namespace catalogue

inline constexpr std::array kEventCatalogue{
    EventRecord{kDirectoryAdded, catalogue::kDirectoryAddedData},
    EventRecord{kFamilyMode, catalogue::kFamilyModeData},
    EventRecord{kImageAdded, catalogue::kImageAddedData},
    EventRecord{kImageRemoved, catalogue::kImageRemovedData},
    EventRecord{kImageRenamed, catalogue::kImageRenamedData},
    EventRecord{kImageUpdated, catalogue::kImageUpdatedData},
    EventRecord{kMusicUpdated, catalogue::kMusicUpdatedData},
    EventRecord{kTaskQueued, catalogue::kTaskQueuedData},
    EventRecord{kTaskStarted, catalogue::kTaskStartedData},
    EventRecord{kTaskProgress, catalogue::kTaskProgressData},
    EventRecord{kTaskCompleted, catalogue::kTaskEndedData},
    EventRecord{kTaskUpdated, catalogue::kTaskEndedData},
    EventRecord{kMigrationStarted, catalogue::kMigrationStartedData},
    EventRecord{kMigrationProgress, catalogue::kMigrationProgressData},
    EventRecord{kMigrationCompleted, catalogue::kMigrationCompletedData},
    EventRecord{kMigrationError, catalogue::kMigrationErrorData},
};

}  // namespace quillmarsh::services::events
