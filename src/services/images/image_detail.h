// The rows an image's detail is made of: its own members, its files, and
// the count of its views.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace SQLite {
class Database;
}

namespace quillmarsh::services::images {

// The image row's own members of the detail record, by their names; nothing
// when there is no row. A value of the wrong type, or a statement that
// fails, throws DomainError Internal "Database error: {}".
std::optional<nlohmann::json> read_detail_row(SQLite::Database& db, std::int64_t image_id);

// Counts one view. A view that cannot be counted is let go.
void count_view(SQLite::Database& db, std::int64_t image_id);

// The image's files ({"exists", "path", "status"}) in the order they were
// recorded; rows that do not read are left out, and a failing step ends the
// list. A statement that cannot be prepared throws "Database error: {}".
nlohmann::json load_image_files(SQLite::Database& db, std::int64_t image_id);

}  // namespace quillmarsh::services::images
