// Writing, moving and deleting library files without ever leaving the
// places the program may change.
//
// A watched folder may hold a linked subfolder that leads anywhere on the
// machine, a `dumpster` that is a link, or a file that is a link to a file
// outside. Every route and service that writes, moves or deletes a library
// file holds the folder it acts in by descriptor first: the folder is
// opened, and where the opened descriptor really is (containment.h) must be
// one of the WritePlaces. The file itself is then named relative to that
// descriptor (openat, renameat2, unlinkat, or a path through the held
// descriptor), so a link swapped in between the check and the use changes
// nothing. Folders made on the way (a dumpster's) are created one component
// at a time and opened without following a link.
#pragma once

#include "db/library.h"
#include "services/containment.h"
#include "util/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::file_tracker {

// The folders whose files may be changed: those a library lists files from
// (its watched folders), and the dumpster folders it moves files into.
class WritePlaces {
 public:
  WritePlaces() = default;  // allows nothing
  explicit WritePlaces(containment::WatchedFolders folders) : folders_(std::move(folders)) {}

  // The library's watched folders. Blocking.
  static WritePlaces of_library(const db::library::Library& library);

  // Allows `dumpster` and every folder below it. Only the folder holding it
  // is resolved: the dumpster itself, when it is a link, does not lead
  // anywhere else. Blocking.
  void allow_dumpster(const std::filesystem::path& dumpster);

  // Whether a file may be changed in the resolved folder `folder`.
  bool allows_folder(std::string_view folder) const;
  // Whether folders may be made below the resolved folder `folder` on the
  // way to an allowed dumpster.
  bool leads_to_dumpster(std::string_view folder) const;

 private:
  containment::WatchedFolders folders_;
  std::vector<std::filesystem::path> dumpsters_;
};

// A folder held open, and where it really is.
struct HeldFolder {
  util::UniqueFd fd;
  std::string where;

  // A path that reaches `name` inside the held folder whatever happens to
  // the folder's own path meanwhile (through /proc/self/fd).
  std::filesystem::path via(std::string_view name) const;
};

// The folder `folder` held, when it really lies in one of `places`; with
// `create`, its missing folders are made first (only below a folder that is
// allowed or on the way to an allowed dumpster). Nothing otherwise, with
// errno set (EACCES when the folder lies elsewhere). Blocking.
std::optional<HeldFolder> hold_folder(const WritePlaces& places, const std::filesystem::path& folder, bool create);

enum class HeldFileState {
  Present,  // a file (or a link to a file inside the places)
  Missing,  // nothing there, or its folder is missing
  Outside,  // it, or the folder holding it, really lies outside the places
};

// A file named relative to its held folder.
struct HeldFile {
  HeldFileState state = HeldFileState::Missing;
  std::optional<HeldFolder> folder;
  std::string name;

  bool present() const { return state == HeldFileState::Present; }
  std::filesystem::path via() const { return folder->via(name); }
  // The file's path in its real folder.
  std::filesystem::path real() const { return std::filesystem::path(folder->where) / name; }
};

// Holds the folder of `file` and looks at its last component without
// following it: a link counts as present only when its target, resolved,
// lies in `places`. Blocking.
HeldFile hold_file(const WritePlaces& places, const std::filesystem::path& file);

// The real file behind `file` held: a link inside the places is followed to
// the file it names (whose folder must then be held too). Blocking.
HeldFile hold_real_file(const WritePlaces& places, const std::filesystem::path& file);

// Removes the held file's entry (never what a link names). 0 or the errno.
int remove_held_file(const HeldFile& file);

}  // namespace quillmarsh::services::file_tracker
