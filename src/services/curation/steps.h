// The steps every curation function takes before its own statements: the
// library a request names, a directory database that must already exist, the
// stored path of a watched directory, and the legacy-image visibility check.
// Failures are util::DomainError with the texts the routes have always
// answered. Nothing here creates a database. Blocking, except
// resolve_library.
#pragma once

#include "db/library.h"
#include "db/pool.h"
#include "services/context.h"
#include "services/visibility.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::curation::steps {

// Absent: the primary library; otherwise as services/catalog/libraries.h
// resolves an id (NotFound "Library '{}' not found or not mounted").
db::library::LibraryHandle resolve_library(const ServiceContext& context, const std::optional<std::string>& library_id);

// A connection of `pool` (Internal "Connection pool error: {}").
db::DbPool::Connection connection(const db::DbPool& pool);

// The pool of a directory database whose file exists; NotFound `not_found`
// otherwise, Internal with the opener's own text when it cannot be opened.
db::DbPool existing_directory_pool(const db::library::Library& library, std::int64_t directory_id,
                                   std::string_view not_found);

// The stored path of the watched directory, or nothing when there is no
// readable row.
std::optional<std::string> watch_directory_path(const db::library::Library& library, std::int64_t directory_id);


}  // namespace quillmarsh::services::curation::steps
