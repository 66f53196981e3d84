// The watched-path check: a route that takes a host path from a client
// (file information, video information, transcoding, subtitles, casting)
// touches that file only once this check has admitted it, so the HTTP API
// never reads files elsewhere on the machine.
//
// The path is judged twice. First as text, made absolute (against the
// process's working directory) and normalised without touching the disk:
// outside every admitted watched directory it is refused at once, whether
// or not it exists, so the check tells nothing about files elsewhere. Then
// with every symbolic link resolved: a link inside a watched directory that
// leads out of it is refused too. Containment is by whole path components
// (/data/pics holds /data/pics/a.jpg, never /data/pics2/a.jpg).
#pragma once

#include "routes/visibility.h"
#include "app/state.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmarsh::routes::settings {

// Whether `path` is `directory` itself or lies below it, component by
// component. Both must be in the same form (absolute and normalised, or
// canonical); a trailing separator on either is ignored.
bool path_within(const std::filesystem::path& directory, const std::filesystem::path& path);

// Admits `path` and returns its canonical form (absolute, links resolved,
// no "." or ".." components), which callers should use from then on.
//
// Admitting directories: every row of `watch_directories` of every open
// library (the primary first), enabled or not; with a `viewer`, only the
// directories it may see (routes/visibility.h). A directory counts by its
// stored path and by its canonical path; one that no longer resolves counts
// only by its stored path in the first judgement. With a restricted viewer
// the resolved path must also be visible by the path rule of
// routes/visibility.h (its deepest covering watched folder is one the viewer
// may see); otherwise it is answered exactly as a path that does not resolve,
// so a hidden folder nested in a visible one cannot be told from nothing.
//
// Errors (server::AppError):
//   BadRequest "Invalid file path"   empty, holds a NUL, or does not resolve
//                                    (missing, not searchable) once admitted as text
//   Forbidden "Path is not within a watched directory"
//   Internal "Connection pool error: {}", "Failed to query watch directories: {}",
//            "Failed to read watch directories: {}", "Failed to query visible directories: {}"
// Blocking (database reads and path resolution).
std::filesystem::path validate_watched_path(const app::AppState& state, std::string_view path,
                                            const std::optional<visibility::Viewer>& viewer = std::nullopt);

// The admission of a video that a route hands to a player, a transcoder or
// a sidecar: validate_watched_path with the caller's scope, which decides
// first, for existing and missing files alike; only inside a directory the
// caller may see does it learn that a file is missing (NotFound "Video file
// not found", also for a path that no longer resolves there). Returns the
// canonical path. Blocking.
std::filesystem::path admit_watched_video(const app::AppState& state, std::string_view path,
                                          const std::optional<visibility::Viewer>& viewer);

// Refuses folders that must never become a watched directory or a library
// root, as their contents would all be handed to the web view's asset scope
// (and scanned): the file-system root, the pseudo file systems /proc, /sys,
// /dev and /run and everything below them, and the program's data directory
// (which holds the signing secret and the databases) and everything below
// it. `folder` is absolute and normalised; it is judged as given and, when it
// resolves, with its links resolved, against `data_dir` in both forms too.
//
// Errors (server::AppError, the folder as given in the braces):
//   BadRequest "Cannot use a system folder: {}"
//   BadRequest "Cannot use the program's data folder: {}"
// Blocking (resolves links).
void refuse_reserved_folder(const std::filesystem::path& folder, const std::filesystem::path& data_dir);

}  // namespace quillmarsh::routes::settings
