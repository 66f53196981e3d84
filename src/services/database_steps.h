// Database failures as the services' own errors: the texts the routes
// answer with ("Connection pool error: {}", "Database error: {}", the pool
// opener's own text) come from one place.
#pragma once

#include "db/directory_db.h"
#include "db/library.h"
#include "db/pool.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <exception>
#include <utility>

namespace quillmarsh::services {

// A connection of `pool`; a pool that gives none throws "Connection pool error: {}".
inline db::DbPool::Connection connection_of(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& error) {
    throw util::DomainError::from_pool(error);
  }
}

// The pool of a directory's database; a database that cannot be opened
// throws the opener's text as an internal error.
inline db::DbPool directory_pool(const db::library::Library& library, std::int64_t directory_id,
                                 db::OpenMode mode = db::OpenMode::ExistingOnly) {
  try {
    return library.directory_dbs().get_pool(directory_id, mode);
  } catch (const std::exception& error) {
    throw util::DomainError::internal(error.what());
  }
}

// Runs `work`, turning a database failure into its "Database error: {}".
template <class Work>
decltype(auto) database_step(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

}  // namespace quillmarsh::services
