/*
 * Writes the favourite flag and the rating of images, which live in per-directory databases, while
 * the favourite counter lives in the library's own database. Setting a flag reads it first, writes
 * only a real change and then moves the counter by one; toggling flips it in a single statement
 * and leaves the counter to RecordChanges. A rating goes to the named directory if the image is
 * there, then to a visible directory holding the id, then to library.db. Visibility is checked
 * before each write path, and a hidden directory gets the same error as a missing one.
 */
#include "services/curation/marks.h"

#include "db/directory_db.h"
#include "services/images/image_files.h"
#include "services/curation/steps.h"
#include "services/file_tracker/record_changes.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <utility>

namespace quillmarsh::services::curation {
namespace {

using util::DomainError;

constexpr std::string_view DATABASE_NOT_FOUND = "Directory database not found";

// A directory database the viewer may see and that exists, and a connection
// of it; the flag of the image there.
struct FavoriteTarget {
  // Kept beside the connection because set_image_favorite goes on to the library's own pool for
  // the counter.
  db::library::LibraryHandle library;
  db::DbPool::Connection connection;
  bool is_favorite = false;
};

// Checks in order library, visibility, database file and image row, and writes nothing. That lets
// unfavorite_all use it as a dry run, throwing away the result.
FavoriteTarget open_favorite_target(const ServiceContext& context, const visibility::Viewer& viewer,
                                    const ImageRef& image) {
  auto library = steps::resolve_library(context, image.library_id);
  if (!visibility::is_directory_visible(*library, image.directory_id, viewer))
    throw DomainError::not_found(std::string(DATABASE_NOT_FOUND));
  const auto pool = steps::existing_directory_pool(*library, image.directory_id, DATABASE_NOT_FOUND);
  auto connection = steps::connection(pool);
  bool flag = false;
  try {
    SQLite::Statement query(*connection, "SELECT is_favorite FROM images WHERE id = ?1");
    query.bind(1, image.image_id);
    // A row whose flag is not an integer, NULL included, is answered like a missing image.
    if (!query.executeStep() || !query.getColumn(0).isInteger()) throw DomainError::not_found("Image not found");
    flag = query.getColumn(0).getInt64() != 0;
  } catch (const SQLite::Exception&) {
    throw DomainError::not_found("Image not found");
  }
  return {std::move(library), std::move(connection), flag};
}

// The number of rows the rating changed.
int write_rating(SQLite::Database& db, const std::string& rating, std::int64_t image_id) {
  try {
    SQLite::Statement update(db, "UPDATE images SET rating = ?1 WHERE id = ?2");
    update.bind(1, rating);
    update.bind(2, image_id);
    return update.exec();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

// For directories already known to have a database, so a failure to open one is Internal rather
// than not found.
db::DbPool rating_pool(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());
  }
}

}  // namespace

bool set_image_favorite(const ServiceContext& context, const visibility::Viewer& viewer, const ImageRef& image,
                        bool is_favorite) {
  auto target = open_favorite_target(context, viewer, image);
  // Nothing to write, and the counter must not move. The flag may still change after this read,
  // which is why the UPDATE tests it again.
  if (target.is_favorite == is_favorite) return is_favorite;
  int changed = 0;
  try {
    // Only a row whose flag really turns counts: two requests racing to the same value move the counter once.
    SQLite::Statement update(*target.connection,
                             "UPDATE images SET is_favorite = ?1 WHERE id = ?2 AND (is_favorite <> 0) <> ?1");
    // The value is both the new flag and the one compared, so it must be exactly 0 or 1. With 1
    // wanted, a stored 0 gives 0 <> 1 and matches; a stored 1 gives 1 <> 1 and is left alone.
    update.bind(1, is_favorite ? 1 : 0);
    update.bind(2, image.image_id);
    changed = update.exec();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  // Another request turned the flag between the read and the update, and the counter step belongs
  // to that request.
  if (changed == 0) return is_favorite;
  auto library_db = steps::connection(target.library->pool());
  try {
    // MAX keeps the counter from going negative: at 0, a step of -1 stays 0.
    SQLite::Statement count(*library_db,
                            "UPDATE watch_directories\n"
                            "SET favorited_count = MAX(0, favorited_count + ?1)\n"
                            "WHERE id = ?2");
    count.bind(1, is_favorite ? 1 : -1);
    count.bind(2, image.directory_id);
    count.exec();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return is_favorite;
}

void unfavorite_all(const ServiceContext& context, const visibility::Viewer& viewer,
                    const std::vector<ImageRef>& images) {
  if (images.size() > MAX_UNFAVORITE_ITEMS) throw DomainError::invalid("At most 400 items may be updated");
  // Every item is checked before the first write, so a bad item changes nothing.
  for (const auto& image : images) open_favorite_target(context, viewer, image);
  // Images already clear, and repeats of one named twice, stop at the early return in
  // set_image_favorite, so each real change is counted once.
  for (const auto& image : images) set_image_favorite(context, viewer, image, false);
}

bool toggle_favorite(const ServiceContext& context, const visibility::Viewer& viewer, const std::string& library_id,
                     std::int64_t directory_id, std::int64_t image_id) {
  const auto library = steps::resolve_library(context, library_id);
  // Before the connection: the directory's favourite counter is recounted once it is released.
  file_tracker::RecordChanges changes(context.events.library, *library, directory_id);
  // A hidden directory answers as a missing one.
  if (!visibility::is_directory_visible(*library, directory_id, viewer))
    throw DomainError::not_found("Directory not found");
  // Declared after `changes`, so the connection is released before `changes` is destroyed;
  // swapping the two would break that order.
  auto connection = steps::connection(steps::existing_directory_pool(*library, directory_id, "Directory not found"));
  try {
    // NULL and 0 become 1, any other value becomes 0. RETURNING gives the new flag from the same
    // statement, so no separate read can pick up another request's toggle.
    SQLite::Statement toggle(*connection,
                             "UPDATE images SET is_favorite = CASE WHEN COALESCE(is_favorite, 0) != 0 THEN 0 ELSE 1 "
                             "END WHERE id = ?1 RETURNING is_favorite");
    toggle.bind(1, image_id);
    // No returned row means no such id; the throw comes before counts_changed(), so no recount is
    // asked for.
    if (!toggle.executeStep()) throw DomainError::not_found("Image not found");
    changes.counts_changed();
    return toggle.getColumn(0).getInt64() != 0;
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

bool is_valid_rating(std::string_view rating) {
  static constexpr std::array<std::string_view, 5> RATINGS = {"pg", "pg13", "r", "x", "xxx"};
  // Compared exactly: "PG" and "pg-13" are both refused.
  for (auto known : RATINGS)
    if (rating == known) return true;
  return false;
}

void set_rating(const ServiceContext& context, const visibility::Viewer& viewer, const std::string& rating,
                const std::optional<std::string>& library_id, std::optional<std::int64_t> directory_id,
                std::int64_t image_id) {
  const auto library = steps::resolve_library(context, library_id);
  // A named directory without a database is not an error; the search below takes over.
  if (directory_id && db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), *directory_id)) {
    // Naming a hidden directory must not turn into rating another image
    // that happens to share the id.
    if (!visibility::is_directory_visible(*library, *directory_id, viewer))
      throw DomainError::not_found("Image not found");
    auto connection = steps::connection(rating_pool(*library, *directory_id));
    // Zero rows means the named directory lacks the id, so control goes on to the search.
    if (write_rating(*connection, rating, image_id) > 0) return;
  }
  // The search is limited to directories the viewer may see, so an id that exists only in hidden
  // ones is not found here.
  const auto found = db::directory_db::find_image_directory(library->directory_dbs(), image_id,
                                                            visibility::load_visible_directory_ids(*library, viewer));
  if (found) {
    auto connection = steps::connection(rating_pool(*library, *found));
    write_rating(*connection, rating, image_id);
    return;
  }
  auto connection = steps::connection(library->pool());
  // The visibility test must stay on the left: || stops there for a hidden image, and the rating
  // is never written.
  if (!images::library_db_image_visible(*connection, image_id, viewer) || write_rating(*connection, rating, image_id) == 0)
    throw DomainError::not_found("Image not found");
}

}  // namespace quillmarsh::services::curation
