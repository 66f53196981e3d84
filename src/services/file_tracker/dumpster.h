// The dumpster: where the program moves media files it takes out of the
// library (pruning a directory, discarding during curation), and the one rule
// that decides which folder a request may name for it.
//
// Without a folder named (absent, empty or only white space) the dumpster is
// the directory's own `<directory>/dumpster`, which the watcher and the
// rescans never import from. A named folder:
//   - is refused unless the caller is the host machine, before anything else
//     about it is looked at (the answer then tells nothing about its folders);
//   - must be absolute; it is normalised as text only ("." and ".." folded,
//     no trailing "/"): nothing on disk is resolved from the request, so a
//     link planted there cannot change the verdict;
//   - is accepted when it is the `dumpster` folder of a watched directory or
//     of a library's own folder (the data directory for the primary
//     library), or lies below one;
//   - otherwise must lie outside the system folders, the data directory (and
//     every other library root), every watched directory and every parent
//     folder whose subfolders become watched directories.
// A named folder gets `<folder>/<library uuid>/<directory id>` below it, so
// that the dumpsters of several directories never mix.
//
// The protected folders are compared in their stored and their resolved
// forms (the program's own records may be resolved; the request never is),
// by whole path components.
#pragma once

#include "db/library.h"
#include "util/domain_error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::file_tracker {

// The default dumpster's folder name below a watched directory.
inline constexpr std::string_view DUMPSTER_FOLDER = "dumpster";

// Whether `path` is `folder` or lies below it, by whole components (both
// absolute and normalised; a trailing separator on either is ignored).
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// Whether `dumpster_path` names a dumpster at all (present and not blank).
bool names_dumpster(const std::optional<std::string>& dumpster_path);

// Forbidden "A dumpster folder can only be chosen on the host machine" when
// `dumpster_path` names a dumpster and the caller is not the host machine.
void refuse_dumpster_off_host(const std::optional<std::string>& dumpster_path, bool from_host_machine);

// What a named dumpster must keep out of, all absolute and normalised.
struct ProtectedFolders {
  std::vector<std::filesystem::path> watched;        // watched directories (their `dumpster` is allowed)
  std::vector<std::filesystem::path> parents;        // folders whose subfolders are watched directories
  std::vector<std::filesystem::path> data;           // the data directory
  std::vector<std::filesystem::path> library_roots;  // the roots of the other open libraries
};

// Every protected folder of the open libraries, in stored and resolved form.
// Throws util::DomainError (Internal) when a library database cannot be read,
// since an unread list would let any folder through. Blocking.
ProtectedFolders read_protected_folders(const db::library::LibraryRegistry& libraries,
                                        const std::filesystem::path& data_dir);

// The rule on a named folder, from text alone: its normalised form, or
// util::DomainError (Invalid):
//   "Dumpster path must be absolute"
//   "Cannot use a system folder: {}"
//   "Cannot use the program's data folder: {}"
//   "Cannot use a library folder: {}"
// (the normalised folder in the braces). Never touches the file system.
std::filesystem::path judge_dumpster_path(std::string_view sent, const ProtectedFolders& folders);

// The dumpster folder of one request on directory `directory_id` (stored path
// `directory_path`) of `library`: the default, or the judged named folder with
// the library's uuid and the directory id below it. Throws the errors of
// refuse_dumpster_off_host, read_protected_folders and judge_dumpster_path.
// Creates nothing. Blocking.
std::filesystem::path choose_dumpster(const db::library::LibraryRegistry& libraries,
                                      const std::filesystem::path& data_dir, const db::library::Library& library,
                                      std::int64_t directory_id, const std::string& directory_path,
                                      const std::optional<std::string>& dumpster_path, bool from_host_machine);

// Where `file` goes in `dumpster`: its path below `directory` (by whole
// components), or its file name alone when it does not lie below it.
std::filesystem::path dumpster_destination(const std::filesystem::path& dumpster,
                                           const std::filesystem::path& directory, const std::filesystem::path& file);

// The n-th name tried when `wanted` is taken in the dumpster: "<stem> (n)<ext>"
// beside it ("b (2).png" for "a/b.png", "notes (1)" for "notes", ".hidden (1)"
// for ".hidden").
std::filesystem::path numbered_name(const std::filesystem::path& wanted, unsigned n);

}  // namespace quillmarsh::services::file_tracker
