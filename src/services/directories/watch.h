// Making a folder a watched directory of a library, for everything in the
// program that does: the add route (a folder the user chose) and the
// watcher's parent poller (a new subfolder of a registered parent folder).
//
// One addition, under the placement lock (checks.h): the overlap check, the
// `watch_directories` row, the watched roots reread (db/watched_roots.h) so
// that no walk follows links into the new tree, the directory's own database
// (directories/<id>.db under the library root) and its first scan
// (scan.h); then, outside the lock, its live watch and the page's access to
// its files. The two callers differ in what they check, answer and undo;
// WatchOptions says which, its defaults being the add route's.
//
// Log target "quillmarsh_lib::routes::directories" (the undo's lines).
#pragma once

#include "services/context.h"
#include "db/library.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::services::directories {

struct NewDirectory {
  std::filesystem::path canonical;  // the folder as the overlap check compares it
  std::string path;                 // the folder as stored (UTF-8 text)
  std::string name;                 // stored as given: the caller has checked it
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
  // Family mode was locked when the user added the folder: it is stored as
  // not family-safe, so the lock keeps hiding it (and everything in it)
  // until someone unlocks; whoever unlocks decides whether it is.
  bool added_under_family_lock = false;
};

struct WatchOptions {
  // Refuses a folder that overlaps a watched directory (checks.h), under the
  // placement lock. Off for a caller that has judged the folder itself.
  bool refuse_overlap = true;
  // Failures become the errors the add route answers: Internal "Connection
  // pool error: {}", "Database error: {}", the directory database's own
  // text. Off: they propagate as raised, with their own text.
  bool answer_errors = true;
  // A failure after the row was written removes the row, and the database
  // file made for it, again; the watched roots are reread. Off: the row stays.
  bool undo_on_failure = true;
  // Signals the directory changes (services/events.h) once the row is written.
  bool signal_change = true;
  // Starts the live watch when the watcher runs (its failures are logged,
  // not raised) and lets the page load the folder's files. Off for a caller
  // that does both itself.
  bool watch_and_allow = true;
  // The registered parent folder the directory was found in: stored with
  // the row, which then takes the narrowest `family_safe`, `lan_visible` and
  // `public_access` of the parent's existing children (all off without any),
  // so that an automatic addition never widens who sees what. Absent: the
  // table's defaults, and no parent.
  std::optional<std::string> parent_path;
  // Off: the row keeps the table's visibility defaults even with a parent,
  // for a folder the user added on the host machine by hand.
  bool inherit_visibility = true;
};

// Adds `directory` to `library`; the new directory id. Throws
// util::DomainError from the overlap check (checks.h), and the failures
// described by `options` (the task queue's errors as raised). Blocking.
std::int64_t watch_directory(const services::ServiceContext& state, const db::library::LibraryHandle& library,
                             const NewDirectory& directory, const WatchOptions& options = {});

// Registers the Created Images folder of `library`: `folder` must be
// exactly its canonical root joined with "Created Images" and a real folder
// (not a link). It is the one folder inside the program's data directory
// that may be watched (the primary library's root is the data directory):
// the add route refuses every folder there, this one included, so the
// studio's own route is the only way in. Registered enabled, recursive,
// images only, without automatic tagging or age detection; otherwise as
// watch_directory with the add route's options (overlap check, undo of a
// half-made addition, watch and page access). Throws util::DomainError
// Invalid "Created Images must be a real directory" for any other folder,
// and watch_directory's errors. Blocking.
std::int64_t watch_created_images(const services::ServiceContext& state, const db::library::LibraryHandle& library,
                                  const std::filesystem::path& folder);

}  // namespace quillmarsh::services::directories
