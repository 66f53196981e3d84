// Adding one folder as a watched directory of a library (POST
// /api/directories, and any other part of the program that adds one).
//
// The folder is taken by its canonical path (absolute, links, "." and ".."
// resolved), which is what gets stored and answered. A folder that any open
// library already watches is refused, whatever spelling the request used, and
// so is one that overlaps a watched directory (services/directories/checks.h):
// inside a recursive one, or itself recursive and holding one; inside a flat
// one is fine. The file-system root, the pseudo file systems and the
// program's data folder are refused (routes/settings/watched_path.h). A name
// sent follows the rule of services/directories/checks.h (not blank, at most
// 255 characters, stored as sent); without one the folder's own name is
// used. The addition itself is services/directories/watch.h. On success the directory has its
// row, its own database (directories/<id>.db under the library root) and a
// queued first scan; it is watched when the watcher runs and the page may
// load its files. When anything fails after the row was written, the row and
// the database file made for it are removed again before the error is
// answered, so the same request can simply be sent again.
#pragma once

#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::directories {

struct DirectoryCreate {
  std::string path;  // absolute, or relative to the program's working directory
  std::optional<std::string> name;  // derived from the path when absent; checked when sent
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
  std::optional<std::string> library_id;  // the primary library when absent
};
QUILLMARSH_RECORD(DirectoryCreate, REQUIRED(path), OPTIONAL(name), DEFAULTED(recursive), DEFAULTED(auto_tag),
                  DEFAULTED(auto_age_detect), DEFAULTED(show_images), DEFAULTED(show_videos), DEFAULTED(show_music),
                  OPTIONAL(library_id));

// What the answer's "notice" says when family mode was locked as the folder
// was added (it is then stored as not family-safe, and hidden until unlocked).
inline constexpr std::string_view HIDDEN_UNDER_FAMILY_LOCK =
    "Family mode is locked, so this folder was added as not family-safe: it and its files stay hidden until "
    "family mode is unlocked.";

// Answers {"id", "message": "Directory added, initial scan queued", "name",
// "path"}, with "family_safe" false and "notice" (HIDDEN_UNDER_FAMILY_LOCK)
// when family mode was locked. Throws server::AppError, in the order tested:
//   BadRequest "Select at least one media type for this directory"
//   BadRequest "Name must not be empty" / "Name is too long (at most 255 characters)"
//   BadRequest "Path does not exist: {}" / "Path is not a directory: {}" (the path as sent)
//   BadRequest "Cannot use a system folder: {}" / "Cannot use the program's data folder: {}"
//   NotFound "Library '{}' not found or not mounted"
//   BadRequest "Directory already added"
//   BadRequest "Folder is inside the watched folder: {}" / "Folder contains the watched folder: {}"
//            (the other folder's stored path)
//   Internal "Connection pool error: {}", "Database error: {}", the directory
//            database's own text, or the task queue's error
// Blocking (file system, databases, the watch).
nlohmann::json add_directory_blocking(const std::shared_ptr<app::AppState>& state, const DirectoryCreate& request);

// add_directory_blocking on the blocking pool.
boost::asio::awaitable<nlohmann::json> add_directory(std::shared_ptr<app::AppState> state,
                                                     DirectoryCreate request);

// POST /api/directories: the body as DirectoryCreate, answered by add_directory.
boost::asio::awaitable<server::Response> create_directory(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
