// How a reader of every visible folder reaches the directory databases:
// one connection at a time, never creating a database.
#pragma once

#include "db/directory_db.h"
#include "services/visibility.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quillmarsh::services {

// Calls `visit` with a connection of each directory database that `visible`
// lets through: the ids of the set when there is one (an empty set visits
// nothing), else every "<id>.db" of the databases folder. A directory
// without its database file, or one that cannot be opened or give a
// connection, is skipped without a word: a member there simply does not
// resolve. What `visit` throws ends the walk. Blocking.
void for_each_directory(db::directory_db::DirectoryDbManager& databases,
                        const std::optional<visibility::DirectorySet>& visible,
                        const std::function<void(std::int64_t directory_id, SQLite::Database& db)>& visit);

}  // namespace quillmarsh::services
