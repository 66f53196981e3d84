// Following a watched directory to a new place on disk (the user moved the
// folder, or its drive is mounted elsewhere):
//   PATCH /api/directories/{directory_id}/path   update_directory_path
//
// The directory keeps its id, its database and every record (tags, ratings,
// favourites): the row takes the new canonical path, and every stored file
// path that begins with the old directory path (as a whole folder: the old
// path followed by "/") is rewritten to begin with the new one, in one
// statement. The match is an exact, case-sensitive comparison of the leading
// characters, so a "_" or "%" in the old path, or a sibling folder that
// differs only in letter case, never pulls in files outside the directory.
// The file paths are rewritten first; when the row cannot then be updated
// the rewrite is rolled back, so stored paths and row always agree.
//
// The new folder is judged as an added one is: not a system folder or the
// data directory (routes/settings/watched_path.h), not a folder that another
// directory of any open library already uses, and not overlapping a
// recursive watched directory (services/directories/checks.h). Afterwards
// the page may load its files, and an enabled directory is watched there.
// Nothing on disk is moved. Answers {"directory_id", "files_updated",
// "message", "new_path", "old_path"}.
#pragma once

#include "server/extract.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quillmarsh::routes::directories {

struct UpdatePathRequest {
  std::string new_path;  // absolute, or relative to the program's working directory
};
QUILLMARSH_RECORD(UpdatePathRequest, REQUIRED(new_path));

// Errors, in the order tested: BadRequest "New path does not exist: {}" /
// "New path is not a directory: {}" (as sent); BadRequest "Cannot use a
// system folder: {}" / "Cannot use the program's data folder: {}"; NotFound
// "Library '{}' not found or not mounted"; NotFound "Directory not found";
// BadRequest "Another directory already uses this path", "Folder is inside
// the watched folder: {}", "Folder contains the watched folder: {}";
// Internal "Connection pool error: {}", "Database error: {}", or the
// directory database's own text.
boost::asio::awaitable<server::Response> update_directory_path(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
