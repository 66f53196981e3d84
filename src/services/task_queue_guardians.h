// The guardians: two loops of the task queue that top it up with the work
// watched directories asked for, whenever the add-on doing that work runs.
// - The age guardian queues `age_detect` for images without an age-detection
//   result in enabled directories with `auto_age_detect`, while the
//   `age-detector` add-on runs.
// - The tag guardian queues `tag` for images without any tag in enabled,
//   reachable directories with `auto_tag`, while the `auto-tagger` add-on
//   runs; at most 50 images per directory and sweep, taken in id order from
//   where the previous sweep stopped, so that images that can never be tagged
//   do not hold back the rest of their folder.
//
// Each sweep visits the primary library and then every mounted library, and
// announces what it queued with one `task_queued` event. A directory whose
// database cannot be opened or asked is skipped with a warning; a failure of
// a library database itself ends the sweep.
//
// The queue's start runs both loops on threads of their own after the
// workers; the queue's stop cancels their waits (a sweep in flight finishes).
// Log target "quillmarsh_lib::services::task_queue".
#pragma once

#include "db/library.h"
#include "services/sidecar_access.h"
#include "services/task_queue.h"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::task_queue {

// The catalogue ids of the add-ons the guardians wait for.
inline constexpr std::string_view kAgeDetectorAddon = "age-detector";
inline constexpr std::string_view kAutoTaggerAddon = "auto-tagger";

// The most images the tag sweep queues per directory and sweep.
inline constexpr std::int64_t kTagSweepLimit = 50;

// (id, path, flag) of a watch_directories query.
struct DirectoryFlagRow {
  std::int64_t id = 0;
  std::string path;
  bool flag = false;

  bool operator==(const DirectoryFlagRow&) const = default;
};

// The current row of `statement` (columns 0-2: integer, text, integer);
// nullopt when a column is NULL or of another type.
std::optional<DirectoryFlagRow> read_directory_flag_row(const SQLite::Statement& statement);

// Steps `statement` to its end and keeps every readable row. A step that
// fails ends the rows; never throws.
std::vector<DirectoryFlagRow> read_directory_flag_rows(SQLite::Statement& statement);

// Where the tag sweep goes on in each directory of each library: the id of
// the last image it took. Held by one tag guardian (empty at each start).
struct TagSweepCursors {
  // (library uuid, directory id) -> last image id taken.
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> positions;

  std::optional<std::int64_t> find(const std::string& library_id, std::int64_t directory_id) const {
    const auto found = positions.find({library_id, directory_id});
    if (found == positions.end()) return std::nullopt;
    return found->second;
  }
};

// One age sweep over every library. Blocking. Throws util::DomainError
// (Internal): "Connection pool error: {}" or "Database error: {}" of a
// library database, or the error of queueing the tasks. Tasks collected
// before a library failed are queued before the error is raised.
void age_guardian_sweep(const services::ServiceContext& state);

// One tag sweep over every library, moving `cursors`; the number of `tag`
// tasks inserted. Blocking. Throws util::DomainError (Internal) as
// age_guardian_sweep does for the library databases; a failure to queue is
// logged per image instead.
std::uint32_t tag_guardian_sweep(const services::ServiceContext& state, TagSweepCursors& cursors);

// What a guardian is given by the queue's start.
struct GuardianSetup {
  QueueTimings timings;
  // Whether an add-on runs: the lookup finds its sidecar. Empty: never.
  SidecarLookup sidecars;
  // Replace the sweeps (tests make them fail); empty: the real ones.
  std::function<void(const services::ServiceContext&)> age_sweep;
  std::function<std::uint32_t(const services::ServiceContext&, TagSweepCursors&)> tag_sweep;
};

// The loops. Each runs until it finds the queue's running flag clear after a
// wait; the flag turning clear (with a wake of the queue's notifier) ends a
// wait at once. Call them on a thread of their own: they block.
void run_age_guardian(std::shared_ptr<services::ServiceContext> state, GuardianSetup setup);
void run_tag_guardian(std::shared_ptr<services::ServiceContext> state, GuardianSetup setup);

}  // namespace quillmarsh::services::task_queue
