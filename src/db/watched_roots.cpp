/*
 * Collects the watched directories of the open libraries with their resolved paths, and decides
 * whether a new folder would overlap one of them. The reading half goes to the databases and the
 * file system; the deciding half works on strings alone, from the list the caller passes in.
 * Containment rests on strictly_below(), which expects resolved paths.
 */
#include "db/watched_roots.h"

#include <SQLiteCpp/Statement.h>

#include <exception>

namespace quillmarsh::db {

std::vector<WatchedFolder> read_watched_folders(const library::LibraryRegistry& libraries) {
  std::vector<WatchedFolder> folders;
  for (const auto& library : libraries.all_libraries()) {
    // Declared outside the try block, so rows read before a failure are still resolved and
    // appended.
    std::vector<WatchedFolder> rows;
    try {
      auto connection = library->pool().get();
      SQLite::Statement query(*connection, "SELECT id, path, recursive FROM watch_directories ORDER BY id");
      while (query.executeStep()) {
        if (!query.getColumn(0).isInteger() || !query.getColumn(1).isText()) continue;
        const std::string path = query.getColumn(1).getString();
        // File system calls take a path only up to its first NUL, so such a text would name a
        // different folder.
        if (path.empty() || path.find('\0') != std::string::npos) continue;
        // A flag that is not a number is taken as the default, recursive.
        const bool recursive = !query.getColumn(2).isInteger() || query.getColumn(2).getInt64() != 0;
        rows.push_back({library->uuid(), query.getColumn(0).getInt64(), path, {}, recursive});
      }
    } catch (const std::exception&) {
      // A library that cannot be read is passed over with what it gave.
    }
    // Resolving may touch slow file systems: after the connection went back.
    for (auto& row : rows) row.resolved = resolve_existing_part(row.path);
    folders.insert(folders.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return folders;
}

void refresh_watched_roots(const library::LibraryRegistry& libraries) {
  // The slot receives a reader instead of a finished list, so the databases are read when the slot
  // calls it.
  libraries.program_owned_slot()->refresh_watched_roots([&libraries] {
    std::vector<WatchedRoots::Root> roots;
    for (const auto& folder : read_watched_folders(libraries)) roots.push_back({folder.resolved, folder.recursive});
    return roots;
  });
}

bool strictly_below(std::string_view outer, std::string_view inner) {
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  // A plain prefix is not enough: "/a/b" is a prefix of "/a/bc", but the next character is "c",
  // not a slash, so the answer is false. Equal paths fail the length test. The root already ends
  // in its slash and needs no such check.
  if (inner.size() <= outer.size() || !inner.starts_with(outer)) return false;
  return outer == "/" || inner[outer.size()] == '/';
}

bool across_data_directory(std::string_view data_dir, std::string_view first, std::string_view second) {
  if (data_dir.empty()) return false;
  // With data in "/home/u/.data", the pair "/home/u/.data/img" and "/home/u" lies across the
  // boundary. Two folders that are both inside do not, so the usual overlap rule still applies to
  // them.
  const auto holds_data = [&](std::string_view folder) { return folder == data_dir || strictly_below(folder, data_dir); };
  return (strictly_below(data_dir, first) && holds_data(second)) ||
         (strictly_below(data_dir, second) && holds_data(first));
}

std::optional<FolderOverlap> find_overlap(const std::vector<WatchedFolder>& watched, std::string_view path,
                                          std::string_view resolved, bool recursive,
                                          const std::optional<WatchedFolderKey>& except, std::string_view data_dir) {
  // Both parts of the key are compared, because row ids are counted per library and can repeat
  // between them.
  const auto excepted = [&](const WatchedFolder& folder) {
    return except && except->library_id == folder.library_id && except->id == folder.id;
  };
  // A full pass of its own, so that an identical folder late in the list wins over a containing
  // one earlier. The data directory exemption does not apply here.
  for (const auto& folder : watched)
    if (!excepted(folder) && (folder.path == path || folder.resolved == resolved))
      return FolderOverlap{OverlapKind::Same, folder};
  for (const auto& folder : watched) {
    if (excepted(folder) || across_data_directory(data_dir, folder.resolved, resolved)) continue;
    // The outer folder's flag decides: with "/a" watched recursively, "/a/b" is Inside; with
    // "/a/b" watched, a new "/a" is Contains only if it is recursive itself.
    if (folder.recursive && strictly_below(folder.resolved, resolved))
      return FolderOverlap{OverlapKind::Inside, folder};
    if (recursive && strictly_below(resolved, folder.resolved))
      return FolderOverlap{OverlapKind::Contains, folder};
  }
  return std::nullopt;
}

}  // namespace quillmarsh::db
