// The tags of one image as the detail shows them: which tags, and where each
// link came from (the tagger's confidence, or a hand-made link).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace SQLite {
class Database;
}

namespace quillmarsh::services::images {

// The image's tags as {"category", "confidence", "is_manual", "name"}
// objects, by category and then name: links (with their confidence, null
// when the link has none, and whether the link was made by hand) from the
// directory database, names from library.db. Links to tags that no longer
// exist, and rows that do not read, are left out. Internal
// "Database error: {}" when a statement cannot be prepared. Blocking.
nlohmann::json load_image_tags(SQLite::Database& directory_db, SQLite::Database& library_db, std::int64_t image_id);

}  // namespace quillmarsh::services::images
