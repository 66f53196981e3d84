// The direct subfolders of a parent folder, as both the add-parent route and
// the watcher's parent poller see them, so that the two never disagree on
// which folders a parent holds.
//
// One level is read. An entry counts when it is a folder once links are
// followed: a link to a folder counts (under the link's own name), hidden
// folders count, an unreadable entry or a dangling link does not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::directories {

struct Subdirectory {
  std::filesystem::path listed;  // the parent joined with the entry's name
  std::string path;              // where it resolves (as listed when it does not), UTF-8 text
  std::string name;              // the entry's own name; "Unknown" when not valid UTF-8
};

// The subfolders of `parent`, sorted by the bytes of their entry names (so
// "Zeta" before "alpha" and ".cache" first); nothing when `parent` cannot be
// opened for listing, with `error` set to the system's text. Blocking.
std::optional<std::vector<Subdirectory>> list_subdirectories(const std::filesystem::path& parent,
                                                             std::string* error = nullptr);

}  // namespace quillmarsh::services::directories
