// Libraries beside the primary one: each is a folder with its own
// library.db, thumbnails/, directories/ and settings.json (whose
// `library_uuid` is its identity), registered as a row of the primary
// library's `mounted_libraries` and usable while mounted (held by the
// registry). The primary library (the data directory) is always mounted and
// cannot be changed, removed or unmounted here.
//
// Registration stores the folder's absolute, normalised path. A folder that
// holds the primary library (under any spelling: a link, "..", a trailing
// separator, a copy) is refused by its uuid; so is a folder whose library is
// already registered. Mounting refuses a folder whose library no longer has
// the registered uuid. Unregistering and unmounting never touch the files.
//
// A library mounted while the program runs is treated like one mounted at
// start-up: the page may load the files of its watched directories
// (ServiceContext::allow_asset_directory) and the directory watcher watches
// them. Unmounting only lets go of the library; the caller then brings the
// watches in line, so that nothing keeps the library's databases open.
//
// Every failure is a util::DomainError; the messages echo what was sent
// clipped as echoed text is. Functions marked blocking run on the blocking
// pool.
#pragma once

#include "db/library.h"
#include "services/context.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::libraries {

// One row of mounted_libraries as stored.
struct RegisteredLibrary {
  std::string uuid;
  std::string name;
  std::string path;
  bool auto_mount = true;
  std::optional<std::string> last_mounted_at;
  std::string created_at;
};

// A registered library and how it stands now.
struct LibraryStanding {
  RegisteredLibrary row;
  bool accessible = false;  // its folder exists
  bool mounted = false;
  // The open library while mounted; may be null even then, when it was
  // unmounted meanwhile.
  db::library::LibraryHandle library;
};

// The registered libraries in mount order (then by creation). A row whose
// values do not read as their columns' types is left out; a row that cannot
// be stepped over ends the list. Throws Internal "Connection pool error: {}"
// or "Database error: {}". Blocking.
std::vector<LibraryStanding> list_registered(const ServiceContext& context);

// The registered library `uuid` (not the primary one). Throws NotFound
// "Library '{}' not found", Internal "Database error: {}" (also when a value
// does not read as its column's type) or "Connection pool error: {}".
// Blocking.
LibraryStanding get_registered(const ServiceContext& context, const std::string& uuid);

struct LibraryChanges {
  std::optional<std::string> name;
  std::optional<bool> auto_mount;
};

// Changes a registration. Throws, in this order: Invalid "Cannot modify the
// primary library via this endpoint", NotFound "Library '{}' not found",
// Internal ("Connection pool error: {}", "Database error: {}"). Blocking.
void update_registered(const ServiceContext& context, const std::string& uuid, const LibraryChanges& changes);

// Lets go of a mounted library (nothing when it is not mounted): whether it
// was mounted. The caller brings the watches in line when it was. Throws
// Invalid "Cannot unmount the primary library".
bool unmount(ServiceContext& context, const std::string& uuid);

// unmount() ahead of unregister(): throws Invalid "Cannot remove the primary
// library" instead.
bool unmount_for_removal(ServiceContext& context, const std::string& uuid);

// Removes the registration of an unmounted library. Throws NotFound "Library
// '{}' not found", Internal ("Connection pool error: {}", "Database error:
// {}"). Blocking.
void unregister(const ServiceContext& context, const std::string& uuid);

struct MountOutcome {
  bool already_mounted = false;
  std::string name;  // the registered name, when mounted now
};

// Opens and mounts the registered library `uuid`, stamps its
// last_mounted_at and serves its directories. Throws NotFound "Library '{}'
// not registered", Invalid "Library database is unavailable at: {}" or
// "Library UUID mismatch at {}: expected '{}', found '{}'" (the registered
// path unclipped), Internal "Connection pool error: {}" or "Failed to open
// library: {}". Blocking.
MountOutcome mount(ServiceContext& context, const std::string& uuid);

struct NewLibrary {
  std::string path;  // as sent
  std::string name;
  bool auto_mount = true;
  bool create_new = false;  // true: make the folder (and its parents) and lay out a new library there
};

struct AddedLibrary {
  std::string uuid;
  std::string path;  // as stored: absolute, normalised, without a trailing separator
};

// Judges a would-be library root (absolute, normalised) against the data
// directory, throwing when the folder must never become one.
using FolderCheck = std::function<void(const std::filesystem::path& folder, const std::filesystem::path& data_dir)>;

// Registers (and with `create_new` first lays out) the library at
// `library.path`, mounts it and serves its directories. A root other than the
// data directory itself first passes `refuse_folder`, whose errors pass
// unchanged. Throws, in this order: Invalid "Invalid library path: {}";
// refuse_folder's; Internal "Failed to create library: {}" (create_new);
// Invalid "Path does not exist: {}", "No library.db found at: {}"; Internal
// "Failed to open library: {}"; Invalid "Library with UUID '{}' is already
// registered", "Cannot register the primary library as an auxiliary
// library"; Internal ("Connection pool error: {}", "Database error: {}").
// Blocking.
AddedLibrary add(ServiceContext& context, const NewLibrary& library, const FolderCheck& refuse_folder);

// Lets the page load the files of every watched directory of `library`
// (enabled or not), as the program does for each library it opens. Whatever
// cannot be read is skipped. Blocking; never fails.
void allow_watched_directories(const ServiceContext& context, const db::library::Library& library);

}  // namespace quillmarsh::services::libraries
