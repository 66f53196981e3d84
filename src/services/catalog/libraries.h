// How the catalog reaches the databases it reads: the library a query names
// and a connection of a pool, with the failures a query reports for them.
#pragma once

#include "db/library.h"
#include "db/pool.h"

#include <string>

namespace quillmarsh::services::catalog {

// "primary" (exactly) is the primary library; any other id goes to the
// registry, which also knows the primary library by its uuid. DomainError
// NotFound "Library '{}' not found or not mounted" (the id as given, clipped
// for echo) otherwise.
db::library::LibraryHandle resolve_library(const db::library::LibraryRegistry& libraries,
                                           const std::string& library_id);

// A connection of `pool`, or DomainError Internal "Connection pool error: {}".
// Blocking.
db::DbPool::Connection connect(const db::DbPool& pool);

}  // namespace quillmarsh::services::catalog
