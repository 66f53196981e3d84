/*
 * Works out which folder receives files taken from a library, and under which name.
 * choose_dumpster is the main path: it refuses callers off the host, falls back to the default, or
 * gathers the protected folders of the open libraries and has judge_dumpster_path rule on the
 * text. lies_within is the comparison behind those rulings. dumpster_destination and numbered_name
 * then build paths as text only, without looking at the disk.
 */
#include "services/file_tracker/dumpster.h"

#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace quillmarsh::services::file_tracker {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

constexpr const char* NOT_ABSOLUTE = "Dumpster path must be absolute";

// Where the operating system keeps itself and its live state: nothing is
// ever moved there.
constexpr std::string_view SYSTEM_FOLDERS[] = {"/bin",   "/boot",   "/dev",  "/etc",  "/lib", "/lib32",
                                               "/lib64", "/libx32", "/proc", "/run",  "/sbin", "/sys",
                                               "/usr"};

// Empty text counts as blank too, as all_of over nothing is true.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

bool within_any(const std::vector<fs::path>& folders, const fs::path& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) { return lies_within(folder, path); });
}

// Absolute, "." and ".." folded, no trailing separator.
fs::path normal_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// The folder as stored (made normal) and, when it resolves, resolved.
void add_forms(std::vector<fs::path>& out, const std::string& stored) {
  // Entries that are empty, relative or contain a NUL are skipped, as they cannot be compared with
  // an absolute request.
  if (stored.empty() || stored.find('\0') != std::string::npos) return;
  const fs::path path(stored);
  if (!path.is_absolute()) return;
  out.push_back(normal_form(path));
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  // `out.back()` is the stored form just added, so a folder without links is listed once. One that
  // cannot be resolved keeps its stored form alone.
  if (!error && resolved != out.back()) out.push_back(resolved);
}

void read_library_folders(const db::library::Library& library, ProtectedFolders& out) {
  // Declared outside the try blocks so that it outlives the first one, which lets pool errors and
  // query errors be translated separately.
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library.pool().get());
  } catch (const std::exception& error) {
    throw DomainError::from_pool(error);
  }
  try {
    SQLite::Statement query(**connection, "SELECT path, parent_path FROM watch_directories");
    while (query.executeStep()) {
      // A NULL column is not text and adds nothing, so a row may contribute a watched folder
      // without a parent.
      if (query.getColumn(0).isText()) add_forms(out.watched, query.getColumn(0).getString());
      if (query.getColumn(1).isText()) add_forms(out.parents, query.getColumn(1).getString());
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
}

bool is_system_folder(const fs::path& folder) {
  if (!folder.has_relative_path()) return true;  // the root itself
  // Whole components are compared: "/usr/share/x" counts as a system folder, "/usrdata" does not.
  return std::any_of(std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS),
                     [&](std::string_view system) { return lies_within(fs::path(system), folder); });
}

}  // namespace

// Walks both paths together: "/a/b" holds "/a/b/c" because "/", "a" and "b" all match, but not
// "/a/bc", where "b" meets "bc". An empty `folder` holds every path.
bool lies_within(const fs::path& folder, const fs::path& path) {
  auto inner = path.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;  // the trailing separator of "/a/b/"
    while (inner != path.end() && inner->empty()) ++inner;
    if (inner == path.end() || *inner != component) return false;
    ++inner;
  }
  return true;
}

// The host check and the choice of the default both use this test, so blank text is treated as no
// folder by both.
bool names_dumpster(const std::optional<std::string>& dumpster_path) {
  return dumpster_path && !is_blank(*dumpster_path);
}

void refuse_dumpster_off_host(const std::optional<std::string>& dumpster_path, bool from_host_machine) {
  if (names_dumpster(dumpster_path) && !from_host_machine)
    throw DomainError::forbidden("A dumpster folder can only be chosen on the host machine");
}

ProtectedFolders read_protected_folders(const db::library::LibraryRegistry& libraries, const fs::path& data_dir) {
  ProtectedFolders folders;
  add_forms(folders.data, data_dir.string());
  for (const auto& library : libraries.all_libraries()) {
    // The library whose root is the data directory is left out here, since `data` already holds it
    // and has its own message.
    if (library->root() != data_dir) add_forms(folders.library_roots, library->root().string());
    // Every open library is read, not just the one being pruned, so one library's dumpster cannot
    // land among another's watched folders.
    read_library_folders(*library, folders);
  }
  return folders;
}

fs::path judge_dumpster_path(std::string_view sent, const ProtectedFolders& folders) {
  // A NUL would cut the path short on its way to the system.
  if (sent.empty() || sent.front() != '/' || sent.find('\0') != std::string_view::npos)
    throw DomainError::invalid(NOT_ABSOLUTE);
  const fs::path folder = normal_form(fs::path(sent));
  // Used in messages only; the folder returned is never clipped.
  const std::string shown = util::clip_for_echo(folder.string());

  // A watched directory's own dumpster is where pruned files belong; a
  // library's own dumpster (beside its thumbnails) collects several directories'.
  const auto is_dumpster_of = [&](const std::vector<fs::path>& owners) {
    // For the owner /pics this accepts /pics/dumpster and /pics/dumpster/2020, but not
    // /pics/dumpster2.
    return std::any_of(owners.begin(), owners.end(),
                       [&](const fs::path& owner) { return lies_within(owner / DUMPSTER_FOLDER, folder); });
  };
  // Has to come before the refusals, because such a dumpster lies inside a watched, data or
  // library folder and would be turned down below. Parents are not owners here: a `dumpster`
  // directly in one is refused unless another list allows it.
  if (is_dumpster_of(folders.watched) || is_dumpster_of(folders.data) || is_dumpster_of(folders.library_roots))
    return folder;

  if (is_system_folder(folder)) throw DomainError::invalid(fmt::format("Cannot use a system folder: {}", shown));
  // Tested ahead of the library folders, so a folder inside both gets the data folder message.
  if (within_any(folders.data, folder))
    throw DomainError::invalid(fmt::format("Cannot use the program's data folder: {}", shown));
  if (within_any(folders.library_roots, folder) || within_any(folders.watched, folder) ||
      within_any(folders.parents, folder))
    throw DomainError::invalid(fmt::format("Cannot use a library folder: {}", shown));
  return folder;
}

fs::path choose_dumpster(const db::library::LibraryRegistry& libraries, const fs::path& data_dir,
                         const db::library::Library& library, std::int64_t directory_id,
                         const std::string& directory_path, const std::optional<std::string>& dumpster_path,
                         bool from_host_machine) {
  // Runs before the protected folders are read, so a caller elsewhere gets the same answer
  // whatever path is sent.
  refuse_dumpster_off_host(dumpster_path, from_host_machine);
  // The default is not judged, as it comes from the stored directory path and not from the
  // request.
  if (!names_dumpster(dumpster_path)) return fs::path(directory_path) / DUMPSTER_FOLDER;
  const fs::path folder = judge_dumpster_path(*dumpster_path, read_protected_folders(libraries, data_dir));
  // For directory 7, "/trash" becomes "/trash/<uuid>/7".
  return folder / library.uuid() / std::to_string(directory_id);
}

// With dumpster /d and directory /pics, "/pics/2020/a.png" goes to "/d/2020/a.png", while
// "/other/a.png" goes to "/d/a.png".
fs::path dumpster_destination(const fs::path& dumpster, const fs::path& directory, const fs::path& file) {
  auto inner = file.begin();
  bool below = true;
  for (const auto& component : directory) {
    if (component.empty()) continue;
    while (inner != file.end() && inner->empty()) ++inner;
    if (inner == file.end() || *inner != component) {
      below = false;
      break;
    }
    ++inner;
  }
  fs::path relative;
  // `inner` now stands just past the directory's components. Dropping ".." from the rest keeps the
  // result from climbing out of the dumpster.
  if (below)
    for (; inner != file.end(); ++inner)
      if (!inner->empty() && *inner != "." && *inner != "..") relative /= *inner;
  // Reached when the file is not below the directory, and also when nothing is left after it.
  if (relative.empty()) relative = file.filename();
  return dumpster / relative;
}

fs::path numbered_name(const fs::path& wanted, unsigned n) {
  const std::string name = wanted.filename().string();
  // The extension is what follows the last dot, unless that dot starts the name.
  const auto dot = name.rfind('.');
  // "a.tar.gz" with n = 2 becomes "a.tar (2).gz", since only the last dot counts; ".hidden" has
  // its only dot at 0 and is all stem.
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return wanted.parent_path() / fmt::format("{} ({}){}", stem, n, extension);
}

}  // namespace quillmarsh::services::file_tracker
