#include "services/directory_watcher/directory_counts.h"

#include <SQLiteCpp/Statement.h>

#include <optional>

namespace quillmarsh::services::directory_watcher {
namespace {

std::int64_t count_or_zero(SQLite::Database& db, const char* sql) {
  try {
    SQLite::Statement query(db, sql);
    if (query.executeStep()) return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // A count that cannot be read is written as 0 and read again next start.
  }
  return 0;
}

}  // namespace

void refresh_directory_counts(const std::vector<WatchTarget>& targets) {
  for (const auto& target : targets) {
    try {
      auto library = target.library->pool().get();
      std::optional<std::int64_t> stored;
      try {
        SQLite::Statement query(*library, "SELECT COALESCE(image_count, 0) FROM watch_directories WHERE id = ?1");
        query.bind(1, target.id);
        if (query.executeStep()) stored = query.getColumn(0).getInt64();
      } catch (const SQLite::Exception&) {
        // Unreadable: recounted below.
      }
      if (stored && *stored != 0) continue;

      auto directory = target.library->directory_dbs().get_pool(target.id).get();
      const auto images = count_or_zero(*directory, "SELECT COUNT(*) FROM images");
      const auto tagged = count_or_zero(*directory, "SELECT COUNT(DISTINCT image_id) FROM image_tags");
      const auto favourites = count_or_zero(*directory, "SELECT COUNT(*) FROM images WHERE is_favorite=1");
      SQLite::Statement update(*library,
                               "UPDATE watch_directories SET image_count=?1, tagged_count=?2, favorited_count=?3 "
                               "WHERE id=?4");
      update.bind(1, images);
      update.bind(2, tagged);
      update.bind(3, favourites);
      update.bind(4, target.id);
      update.exec();
    } catch (const std::exception&) {
      // This directory keeps its stored counts; the next start tries again.
    }
  }
}

}  // namespace quillmarsh::services::directory_watcher
