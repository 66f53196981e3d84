// The `watch_directories` rows as the directory routes read and change them:
// whether a row is there, the few columns a route needs of one row, the
// settings a caller may write, the paths of every row, and the parent
// folders the rows name. The table's statements live here so that each is
// written once, and so that the column names written come from this file's
// fixed table, never from a request.
//
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "services/visibility.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillmarsh::services::directories {

// Whether directory `directory_id` has a row on `library_db`; with
// `text_path`, only a row whose path reads as text counts. A row that cannot
// be read counts as none. Blocking.
bool has_row(SQLite::Database& library_db, std::int64_t directory_id, bool text_path = false);

// NotFound "Directory not found" unless has_row. Blocking.
void require_row(SQLite::Database& library_db, std::int64_t directory_id, bool text_path = false);

// The directory's path when its row exists and the path reads as text;
// nothing otherwise, a row that cannot be read included. Blocking.
std::optional<std::string> read_path(SQLite::Database& library_db, std::int64_t directory_id);

struct ScanTarget {
  std::string path;
  bool recursive = true;
};

// The directory's path and recursive flag; nothing when there is no row or
// it cannot be read (a path that is not text, a flag that is not a number).
// Blocking.
std::optional<ScanTarget> read_scan_target(SQLite::Database& library_db, std::int64_t directory_id);

struct WatchState {
  std::string path;
  bool recursive = true;
  bool enabled = true;
};

// The directory's path and how it is watched; nothing when there is no row,
// its path is not text or it cannot be read. Blocking.
std::optional<WatchState> read_watch_state(SQLite::Database& library_db, std::int64_t directory_id);

// The columns a caller may write.
enum class Setting {
  Name,
  Enabled,
  Recursive,
  AutoTag,
  AutoAgeDetect,
  PublicAccess,
  ShowImages,
  ShowVideos,
  ShowMusic,
  FamilySafe,
  LanVisible,
  ComfyuiPromptNodeIds,
  ComfyuiNegativeNodeIds,
  MetadataFormat,
};
using SettingValue = std::variant<std::string, bool>;
using SettingChanges = std::vector<std::pair<Setting, SettingValue>>;

// Writes `changes` (at least one) to the directory's row in one statement,
// a flag as 1 or 0. Throws util::DomainError: NotFound "Directory not found"
// (no row), Internal "Database error: {}". Blocking.
void write_settings(SQLite::Database& library_db, std::int64_t directory_id, const SettingChanges& changes);

struct ComfyUISettings {
  std::string path;
  bool recursive = false;
  std::optional<std::string> prompt_node_ids;
  std::optional<std::string> negative_node_ids;
};

// The directory's path, recursive flag and stored ComfyUI node ids. NotFound
// "Directory not found" when there is no row or it cannot be read. Blocking.
ComfyUISettings read_comfyui_settings(SQLite::Database& library_db, std::int64_t directory_id);

// Every row's id and path, in the table's order, of the directories `visible`
// lets through (services/visibility.h). Rows whose id is not a number or
// whose path is not text are passed over.
struct DirectoryPaths {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  // The statement could not be prepared: nothing was read.
  std::optional<std::string> query_error;
  // A step failed: `rows` holds the rows read before it.
  std::optional<std::string> read_error;
};
DirectoryPaths read_directory_paths(SQLite::Database& library_db,
                                    const std::optional<visibility::DirectorySet>& visible = std::nullopt);

struct ParentSummary {
  std::int64_t child_count = 0;
  bool recursive = false;  // any child's
  bool auto_tag = false;
  bool auto_age_detect = false;
};

// The parent folders named by the rows `visible` lets through, summed over
// those children, by path in byte order. A step that fails part-way ends the
// reading with what was read (logged "[ParentDir] Stopped reading the
// parents of library {}: {}" with `library_uuid`). Throws util::DomainError
// Internal "Database error: {}" when nothing can be read. Blocking.
std::map<std::string, ParentSummary> read_parents(SQLite::Database& library_db,
                                                  const std::optional<visibility::DirectorySet>& visible,
                                                  const std::string& library_uuid);

// The ids of the rows found in `parent_path`. Throws util::DomainError
// Internal "Database error: {}". Blocking.
std::vector<std::int64_t> child_ids(SQLite::Database& library_db, const std::string& parent_path);

// Forgets `parent_path` as the parent of its children, which stay watched;
// the number of rows changed. Throws util::DomainError Internal "Database
// error: {}". Blocking.
std::int64_t clear_parent(SQLite::Database& library_db, const std::string& parent_path);

}  // namespace quillmarsh::services::directories
