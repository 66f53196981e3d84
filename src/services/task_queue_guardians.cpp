#include "services/task_queue_guardians.h"

#include "services/context.h"
#include "services/file_tracker/presence.h"
#include "services/importer/cleanup.h"
#include "services/importer/media_kinds.h"
#include "services/task_queue_completion.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <limits>
#include <variant>

namespace quillmarsh::services::task_queue {
namespace {

using nlohmann::json;
using util::DomainError;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// The directory ids a library's list query returns; a row whose id is not an
// integer is skipped and a failing step ends the list. Throws DomainError for
// a failing connection or statement: those end the sweep.
std::vector<std::int64_t> age_directory_ids(const db::library::Library& library) {
  auto connection = importer::library_connection(library);
  std::vector<std::int64_t> ids;
  try {
    SQLite::Statement query(*connection,
                            "SELECT id FROM watch_directories WHERE enabled = 1 AND auto_age_detect = 1");
    try {
      while (query.executeStep())
        if (query.getColumn(0).getType() == SQLite::INTEGER) ids.push_back(query.getColumn(0).getInt64());
    } catch (const SQLite::Exception&) {
      // The ids read so far are swept.
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  return ids;
}

std::vector<DirectoryFlagRow> tag_directory_rows(const db::library::Library& library) {
  auto connection = importer::library_connection(library);
  try {
    SQLite::Statement query(*connection, "SELECT id, path, auto_tag FROM watch_directories WHERE enabled = 1");
    return read_directory_flag_rows(query);
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

// The display text of anything a directory's work may throw.
std::string error_text(const std::exception& error) {
  if (const auto* domain = dynamic_cast<const DomainError*>(&error)) return domain->text();
  if (dynamic_cast<const SQLite::Exception*>(&error)) return DomainError::from_sqlite(error).text();
  return DomainError::internal(error.what()).text();
}

std::uint32_t count_inserted(const std::vector<std::optional<std::int64_t>>& ids) {
  std::uint32_t inserted = 0;
  for (const auto& id : ids)
    if (id) ++inserted;
  return inserted;
}

// The age requests of one directory of the list; nothing (after a warning)
// for a directory whose row or database cannot be read, so that one broken
// folder never keeps the others from their age detection. Only the library
// database's connection failing is raised.
void collect_age_requests(const db::library::LibraryHandle& library, std::int64_t directory_id,
                          std::vector<TaskRequest>& requests) {
  {
    // The flag is read again: it may have been cleared since the list was read.
    auto connection = importer::library_connection(*library);
    try {
      if (!read_auto_age_detect(*connection, directory_id)) return;
    } catch (const DomainError& error) {
      logger()->warn("[TaskQueue] Age guardian skipped directory #{}: {}", directory_id, error.text());
      return;
    }
  }
  try {
    auto found = age_detection_requests(library, directory_id);
    requests.insert(requests.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  } catch (const std::exception& error) {
    logger()->warn("[TaskQueue] Age guardian skipped directory #{}: {}", directory_id, error_text(error));
  }
}

// The untagged images of one directory after its cursor, at most
// kTagSweepLimit of them, videos left out by the extension the import
// recorded (lower-cased), one row per image.
constexpr const char* UNTAGGED_AFTER_CURSOR =
    "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id\n"
    " WHERE i.id > ?1\n"
    "   AND NOT EXISTS (SELECT 1 FROM image_tags it WHERE it.image_id = i.id)\n"
    "   AND f.file_exists = 1 AND COALESCE(f.file_status, '') != 'drive_offline'\n"
    "   AND COALESCE(f.file_extension, '') NOT IN ('mp4', 'mov', 'avi', 'mkv', 'webm')\n"
    " GROUP BY i.id ORDER BY i.id LIMIT ?2";

// Reads one directory's next images into `requests` and moves its cursor.
// Throws for a database that cannot be opened or asked.
void collect_tag_requests(const db::library::LibraryHandle& library, const DirectoryFlagRow& directory,
                          TagSweepCursors& cursors, std::vector<TaskRequest>& requests) {
  const std::pair key{library->uuid(), directory.id};
  const auto cursor = cursors.find(key.first, key.second);
  auto connection = importer::directory_connection(*library, directory.id);

  std::vector<std::pair<std::int64_t, std::string>> rows;
  std::int64_t returned = 0;
  std::optional<std::int64_t> last_id;
  try {
    SQLite::Statement query(*connection, UNTAGGED_AFTER_CURSOR);
    query.bind(1, cursor.value_or(std::numeric_limits<std::int64_t>::min()));
    query.bind(2, kTagSweepLimit);
    try {
      while (query.executeStep()) {
        ++returned;
        if (query.getColumn(0).getType() != SQLite::INTEGER) continue;
        const auto image_id = query.getColumn(0).getInt64();
        last_id = image_id;
        if (query.getColumn(1).getType() != SQLite::TEXT) continue;
        std::string path = query.getColumn(1).getString();
        // A video whose extension was not recorded as one.
        if (importer::is_video_file(path)) continue;
        rows.emplace_back(image_id, std::move(path));
      }
    } catch (const SQLite::Exception&) {
      // A failing step ends the rows; those read are queued.
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }

  // A full page moves the cursor past it; a short one ends the pass over the
  // folder, and the next sweep starts it again from the first image.
  if (returned >= kTagSweepLimit && last_id)
    cursors.positions[key] = *last_id;
  else
    cursors.positions.erase(key);

  for (auto& [image_id, path] : rows) {
    json payload{{"directory_id", directory.id},
                 {"directory_path", directory.path},
                 {"image_id", image_id},
                 {"image_path", std::move(path)},
                 {"library_id", library->uuid()}};
    requests.push_back({std::string(kTypeTag), std::move(payload), 0, image_id});
  }
}

// Queues the tag requests of a sweep in one call (one announcement); a
// failure is reported for each image, as each of them was not queued.
std::uint32_t queue_tag_requests(const services::ServiceContext& state, const std::vector<TaskRequest>& requests) {
  if (requests.empty()) return 0;
  try {
    return count_inserted(enqueue_tasks(state, requests));
  } catch (const std::exception& error) {
    const auto text = error_text(error);
    for (const auto& request : requests)
      logger()->warn("[TagGuardian] Failed to enqueue tag task for image #{}: {}", request.dedupe_image_id.value_or(0),
                     text);
    return 0;
  }
}

bool addon_running(const SidecarLookup& sidecars, std::string_view addon_id) {
  if (!sidecars) return false;
  try {
    return std::holds_alternative<SidecarAccess>(sidecars(addon_id));
  } catch (const std::exception& error) {
    logger()->debug("[TaskQueue] Could not ask whether {} is running: {}", addon_id, error.what());
    return false;
  }
}

// Runs a sweep; the display text of its failure. Anything but the sweep's own
// errors means it crashed, as a blocking task that ended without a result.
template <class Sweep>
std::optional<std::string> run_sweep(Sweep&& sweep) {
  try {
    sweep();
    return std::nullopt;
  } catch (const DomainError& error) {
    return error.text();
  } catch (const SQLite::Exception& error) {
    return DomainError::from_sqlite(error).text();
  } catch (const std::exception& error) {
    return DomainError::internal(fmt::format("Task join error: {}", error.what())).text();
  } catch (...) {
    return DomainError::internal("Task join error: unknown failure").text();
  }
}

// Waits `duration` unless the queue stops first; whether the guardian goes on.
bool wait_while_running(TaskQueueControls& controls, std::chrono::milliseconds duration) {
  const auto stopping = [&controls] { return !controls.running.load(); };
  controls.wake.sleep_for(duration, stopping);
  return !stopping();
}

}  // namespace

std::optional<DirectoryFlagRow> read_directory_flag_row(const SQLite::Statement& statement) {
  try {
    const auto id = statement.getColumn(0);
    const auto path = statement.getColumn(1);
    const auto flag = statement.getColumn(2);
    if (id.getType() != SQLite::INTEGER || path.getType() != SQLite::TEXT || flag.getType() != SQLite::INTEGER)
      return std::nullopt;
    return DirectoryFlagRow{id.getInt64(), path.getString(), flag.getInt64() != 0};
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

std::vector<DirectoryFlagRow> read_directory_flag_rows(SQLite::Statement& statement) {
  std::vector<DirectoryFlagRow> rows;
  try {
    while (statement.executeStep())
      if (auto row = read_directory_flag_row(statement)) rows.push_back(std::move(*row));
  } catch (const SQLite::Exception&) {
    // A failing step ends the rows.
  }
  return rows;
}

void age_guardian_sweep(const services::ServiceContext& state) {
  std::vector<TaskRequest> requests;
  try {
    for (const auto& library : state.libraries.all_libraries())
      for (const auto directory_id : age_directory_ids(*library)) collect_age_requests(library, directory_id, requests);
  } catch (const DomainError&) {
    // What earlier libraries gave is still queued; the library's error ends the sweep.
    try {
      enqueue_tasks(state, requests);
    } catch (const std::exception& error) {
      logger()->warn("[TaskQueue] Age guardian could not queue what it found before the error: {}",
                     error_text(error));
    }
    throw;
  }
  enqueue_tasks(state, requests);
}

std::uint32_t tag_guardian_sweep(const services::ServiceContext& state, TagSweepCursors& cursors) {
  std::vector<TaskRequest> requests;
  try {
    for (const auto& library : state.libraries.all_libraries()) {
      for (const auto& directory : tag_directory_rows(*library)) {
        if (!directory.flag) continue;
        // A directory on a drive that is not there is left for when it is back.
        if (!file_tracker::is_path_reachable(directory.path)) continue;
        try {
          collect_tag_requests(library, directory, cursors, requests);
        } catch (const std::exception& error) {
          logger()->warn("[TagGuardian] Skipped directory #{}: {}", directory.id, error_text(error));
        }
      }
    }
  } catch (const DomainError&) {
    queue_tag_requests(state, requests);
    throw;
  }
  return queue_tag_requests(state, requests);
}

void run_age_guardian(std::shared_ptr<services::ServiceContext> state, GuardianSetup setup) {
  auto& controls = *state->tasks;
  logger()->info("[TaskQueue] Age guardian started");
  auto wait = setup.timings.age_guardian_first_wait;
  for (;;) {
    const bool going_on = wait_while_running(controls, wait);
    wait = setup.timings.guardian_wait;
    if (!going_on) break;
    if (!addon_running(setup.sidecars, kAgeDetectorAddon)) continue;
    const auto failure = run_sweep([&] {
      if (setup.age_sweep)
        setup.age_sweep(*state);
      else
        age_guardian_sweep(*state);
    });
    if (failure) logger()->error("[TaskQueue] Age guardian error: {}", *failure);
  }
  logger()->info("[TaskQueue] Age guardian stopped");
}

void run_tag_guardian(std::shared_ptr<services::ServiceContext> state, GuardianSetup setup) {
  auto& controls = *state->tasks;
  logger()->info("[TaskQueue] Tag guardian started");
  // Kept for this guardian's life only: each start of the program begins every folder from its first image.
  TagSweepCursors cursors;
  auto wait = setup.timings.tag_guardian_first_wait;
  for (;;) {
    const bool going_on = wait_while_running(controls, wait);
    wait = setup.timings.guardian_wait;
    if (!going_on) break;
    if (!addon_running(setup.sidecars, kAutoTaggerAddon)) {
      logger()->debug("[TagGuardian] auto-tagger addon not running, skipping sweep");
      continue;
    }
    std::uint32_t queued = 0;
    const auto failure = run_sweep([&] {
      queued = setup.tag_sweep ? setup.tag_sweep(*state, cursors) : tag_guardian_sweep(*state, cursors);
    });
    if (failure) {
      logger()->error("[TaskQueue] Tag guardian error: {}", *failure);
      continue;
    }
    if (queued > 0) {
      logger()->info("[TagGuardian] Queued {} tag tasks for untagged images", queued);
      controls.wake.notify_all();
    }
  }
  logger()->info("[TaskQueue] Tag guardian stopped");
}

}  // namespace quillmarsh::services::task_queue
