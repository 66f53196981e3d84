// Parent folders: a folder whose direct subfolders are added in one step as
// watched directories of one library (each with its own row, database, first
// scan, watch and asset access), and which the directory watcher keeps
// polling for new subfolders. A parent has no row of its own: it is the
// `parent_path` its children carry, plus the watcher's registration.
//
// Adding takes the parent by its canonical path. A subfolder any open
// library already watches, by any spelling (two links to one folder among
// them), is skipped; one the add route would refuse (a program-owned or
// system folder, or one overlapping a watched directory) is left out. When a
// subfolder fails after its row was written, its row and database are
// removed again; those added before it stay, watched and served, so a retry
// skips them.
//
// Listing and removal see only parents with a child the caller may see
// (routes/visibility.h), and removal refuses a parent with a child hidden
// from the caller as if it did not exist.
#pragma once

#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::routes::directories {

struct ParentDirectoryCreate {
  std::string path;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
  std::optional<std::string> library_id;  // the primary library when absent or null
};
QUILLMARSH_RECORD(ParentDirectoryCreate, REQUIRED(path), DEFAULTED(recursive), DEFAULTED(auto_tag),
                  DEFAULTED(auto_age_detect), DEFAULTED(show_images), DEFAULTED(show_videos), DEFAULTED(show_music),
                  OPTIONAL(library_id));

struct ParentDirectoryDelete {
  std::string path;  // compared byte for byte with the stored parent path
  std::optional<std::string> library_id;
  std::optional<bool> remove_children;  // false when absent or null
};
QUILLMARSH_RECORD(ParentDirectoryDelete, REQUIRED(path), OPTIONAL(library_id), OPTIONAL(remove_children));

// Answers {"added": [{"id", "name", "path"}...], "message": "Added {} directories,
// skipped {} existing", "skipped": [path...]}, children in byte order of
// their names; while family mode is locked the children are added as not
// family-safe and "notice" says so (HIDDEN_UNDER_FAMILY_LOCK, add.h). Throws
// server::AppError, in the order tested:
//   BadRequest "Select at least one media type for this directory"
//   BadRequest "Path does not exist: {}" (as sent) / "Path is not a directory"
//   BadRequest "Cannot use a system folder: {}" / "Cannot use the program's data folder: {}"
//   Internal "Failed to read directory: {}"
//   BadRequest "No subdirectories found in the selected folder"
//   NotFound "Library '{}' not found or not mounted"
//   Internal: a child's failure (the add route's texts)
// Blocking (file system, databases, watches).
nlohmann::json add_parent_directory_blocking(const std::shared_ptr<app::AppState>& state,
                                             const ParentDirectoryCreate& request);

// POST /api/directories/add-parent.
boost::asio::awaitable<server::Response> add_parent_directory(server::RequestContext& context);
// GET /api/directories/parents[?library_id=]: {"parents": [...]}, library
// after library (the primary first), each by parent path in byte order.
boost::asio::awaitable<server::Response> list_parent_directories(server::RequestContext& context);
// DELETE /api/directories/parents: {"cleared", "message", "removed"}.
boost::asio::awaitable<server::Response> remove_parent_directory(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
