/*
 * Turns a library id into a handle and a pool into a checked-out connection, reporting an unknown
 * id or failed checkout as DomainError.
 */
#include "services/catalog/libraries.h"

#include "util/domain_error.h"
#include "util/text.h"

#include <fmt/format.h>

namespace quillmarsh::services::catalog {

db::library::LibraryHandle resolve_library(const db::library::LibraryRegistry& libraries,
                                           const std::string& library_id) {
  if (library_id == "primary") return libraries.primary();
  // An empty handle from the registry falls through to the throw, since callers dereference the
  // result unchecked.
  if (auto library = libraries.get_library(library_id)) return library;
  throw util::DomainError::not_found(
      fmt::format("Library '{}' not found or not mounted", util::clip_for_echo(library_id)));
}

db::DbPool::Connection connect(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& e) {
    // Callers such as tag_records catch only DomainError here; a raw pool exception would escape
    // them.
    throw util::DomainError::from_pool(e);
  }
}

}  // namespace quillmarsh::services::catalog
