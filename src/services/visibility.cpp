/*
 * Turns a viewer's scope and family-mode lock into SQL conditions on watch_directories, and
 * answers from them for lists, single directories, content hashes and disk paths. The unrestricted
 * viewer is let through before any connection is taken, except where the full directory map is
 * wanted. Content checks load the visible ids first and then search those directories' databases;
 * path checks first find the owning watched folder and then ask about that one directory. No
 * answer is kept between calls.
 */
#include "services/visibility.h"

#include "db/directory_db.h"
#include "db/owned_paths.h"
#include "db/watched_roots.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quillmarsh::services::visibility {
namespace {

using server::middleware::access_control::AccessScope;

// The row conditions for a restricted viewer, joined with " AND " (never
// empty: such a viewer is off the host machine or under family mode).
std::string restriction(const Viewer& viewer) {
  // A locked local-network viewer gets "family_safe = 1 AND lan_visible = 1", a locked viewer on
  // the host just "family_safe = 1". The text is built from constants alone and joined by AND
  // alone, so it can follow another AND condition without parentheses.
  std::string conditions;
  if (viewer.family_mode_locked) conditions = "family_safe = 1";
  auto add = [&](const char* condition) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
  };
  if (viewer.scope == AccessScope::LocalNetwork) add("lan_visible = 1");
  if (viewer.scope == AccessScope::Public) add("public_access = 1");
  return conditions;
}

util::DomainError query_failure(const std::exception& error) {
  return util::DomainError::internal(fmt::format("Failed to query visible directories: {}", error.what()));
}

db::DbPool::Connection library_connection(const db::library::Library& library) {
  try {
    return library.pool().get();
  } catch (const std::exception& e) {
    throw util::DomainError::from_pool(e);
  }
}

// Upper-case digits are refused too. Passing this check also guarantees holds_content a non-empty
// stem whose last character can be raised by one.
bool is_thumbnail_stem(std::string_view stem) {
  if (stem.size() != 16) return false;
  for (char c : stem)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The hashes that begin with a stem are those in [stem, stem with its last
// digit raised by one): a range the file_hash index answers directly.
constexpr const char* CONTENT_SQL = "SELECT 1 FROM images WHERE file_hash >= ?1 AND file_hash < ?2 LIMIT 1";
constexpr const char* LEGACY_CONTENT_SQL =
    "SELECT 1 FROM images JOIN image_files ON image_files.image_id = images.id "
    "WHERE images.file_hash >= ?1 AND images.file_hash < ?2 "
    "AND image_files.watch_directory_id IN (SELECT value FROM json_each(?3)) LIMIT 1";

bool holds_content(SQLite::Database& db, const char* sql, std::string_view stem, const std::string* directories) {
  // A stem ending in "3f" gets an end in "3g", and one ending in "39" an end in "3:", because ':'
  // follows '9' in ASCII. Every longer hash that starts with the stem sorts between the two.
  std::string end(stem);
  ++end.back();
  SQLite::Statement query(db, sql);
  query.bind(1, std::string(stem));
  query.bind(2, end);
  // Only the legacy statement has a ?3, and binding a parameter that a statement lacks throws.
  if (directories) query.bind(3, *directories);
  return query.executeStep();
}

}  // namespace

std::optional<DirectorySet> load_visible_directory_ids(SQLite::Database& library_db, const Viewer& viewer) {
  // No value means no restriction, whereas an empty set means that nothing is visible; callers
  // must keep the two apart.
  if (viewer.unrestricted()) return std::nullopt;
  DirectorySet ids;
  try {
    SQLite::Statement query(library_db, "SELECT id FROM watch_directories WHERE " + restriction(viewer));
    while (query.executeStep()) {
      const SQLite::Column id = query.getColumn(0);
      if (id.isInteger()) ids.insert(id.getInt64());
    }
  } catch (const SQLite::Exception& e) {
    throw query_failure(e);
  }
  return ids;
}

std::optional<DirectorySet> load_visible_directory_ids(const db::library::Library& library, const Viewer& viewer) {
  if (viewer.unrestricted()) return std::nullopt;
  auto connection = library_connection(library);
  return load_visible_directory_ids(*connection, viewer);
}

bool is_directory_visible(const db::library::Library& library, std::int64_t directory_id, const Viewer& viewer) {
  if (viewer.unrestricted()) return true;
  auto connection = library_connection(library);
  try {
    SQLite::Statement query(*connection, "SELECT 1 FROM watch_directories WHERE id = ?1 AND " + restriction(viewer));
    query.bind(1, static_cast<int64_t>(directory_id));
    // A missing row and a row that fails the conditions both yield no result, so the two cases
    // look the same to the caller.
    return query.executeStep();
  } catch (const SQLite::Exception& e) {
    throw query_failure(e);
  }
}

std::unordered_map<std::int64_t, bool> load_directory_visibility(const db::library::Library& library,
                                                                 const Viewer& viewer) {
  // The rule is selected as a column instead of filtering the rows, so hidden directories stay in
  // the map as false. The constant "1" marks every row visible. A NULL flag makes the comparison
  // NULL, which reads as 0 and so counts as hidden, just as it would in a WHERE clause.
  const std::string visible = viewer.unrestricted() ? "1" : restriction(viewer);
  auto connection = library_connection(library);
  std::unordered_map<std::int64_t, bool> directories;
  try {
    SQLite::Statement query(*connection, "SELECT id, (" + visible + ") FROM watch_directories");
    while (query.executeStep()) {
      const SQLite::Column id = query.getColumn(0);
      if (id.isInteger()) directories[id.getInt64()] = query.getColumn(1).getInt() != 0;
    }
  } catch (const SQLite::Exception& e) {
    throw query_failure(e);
  }
  return directories;
}

bool is_content_visible(const db::library::Library& library, std::string_view thumbnail_stem, const Viewer& viewer) {
  if (viewer.unrestricted()) return true;
  if (!is_thumbnail_stem(thumbnail_stem)) return false;
  // Dereferencing the result below is sound because the unrestricted viewer, the one case without
  // a set, has already returned.
  const auto visible = load_visible_directory_ids(library, viewer);
  if (visible->empty()) return false;
  auto& databases = library.directory_dbs();
  for (const auto id : *visible) {
    if (!db::directory_db::directory_db_exists(databases.base_dir(), id)) continue;
    try {
      // The temporary connection lives until the end of the whole condition, so it outlasts the
      // statement that runs on it.
      if (holds_content(*databases.get_pool(id).get(), CONTENT_SQL, thumbnail_stem, nullptr)) return true;
    } catch (const std::exception&) {
      // A database that cannot be asked shows nothing; the others still may.
    }
  }
  // Ids 3 and 7 become the text "[3,7]", which json_each unfolds into rows. One bound parameter
  // thus serves any number of directories, and their order does not matter.
  const std::string directories = nlohmann::json(std::vector<std::int64_t>(visible->begin(), visible->end())).dump();
  try {
    return holds_content(*library_connection(library), LEGACY_CONTENT_SQL, thumbnail_stem, &directories);
  } catch (const SQLite::Exception&) {
    return false;  // as for a directory database that cannot be asked
  }
}

std::optional<PathOwner> owner_of_path(const db::library::LibraryRegistry& registry,
                                       const std::filesystem::path& path) {
  const std::filesystem::path resolved = db::resolve_existing_part(path);
  // Coverage is decided by the folder that contains the path, so naming a watched folder itself
  // asks about its parent, not about that folder.
  const std::string folder = resolved.parent_path().native();
  const auto watched_folders = db::read_watched_folders(registry);
  const db::WatchedFolder* owner = nullptr;
  std::size_t owner_depth = 0;
  for (const auto& watched : watched_folders) {
    std::string_view candidate = watched.resolved;
    while (candidate.size() > 1 && candidate.back() == '/') candidate.remove_suffix(1);
    // With a flat /m/pub and a watched /m/pub/private, the file /m/pub/private/a.mp4 has the
    // folder /m/pub/private: the first neither equals it nor is recursive, the second equals it
    // and becomes the owner.
    const bool covers = candidate == folder || (watched.recursive && db::strictly_below(candidate, folder));
    // The longer of two covering folders lies inside the other.
    if (covers && (owner == nullptr || candidate.size() > owner_depth)) {
      // This points into watched_folders, which must stay unchanged until the ids are copied out
      // below.
      owner = &watched;
      owner_depth = candidate.size();
    }
  }
  if (owner == nullptr) return std::nullopt;
  return PathOwner{owner->library_id, owner->id};
}

bool is_path_visible(const db::library::LibraryRegistry& registry, const std::filesystem::path& path,
                     const Viewer& viewer) {
  if (viewer.unrestricted()) return true;
  const auto owner = owner_of_path(registry, path);
  if (!owner) return false;
  // The library is looked up again by id; when the registry no longer returns it, the path counts
  // as hidden.
  const auto library = registry.get_library(owner->library_id);
  return library && is_directory_visible(*library, owner->directory_id, viewer);
}

}  // namespace quillmarsh::services::visibility
