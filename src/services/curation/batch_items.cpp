/*
 * Finds the library and directory that hold each image named in a batch request, and shapes
 * failures into error entries. A request with a directory id is checked against that directory
 * alone; a bare id is searched for in the primary library's visible directories, then, if the
 * rules allow, in the library's own database. What one resolver learns about visibility and
 * existing directories is kept for later images, so changes made meanwhile go unnoticed. Failures
 * leave as exceptions, which the batch loops catch image by image and pass through `error_text`.
 */
#include "services/curation/batch_items.h"

#include "db/directory_db.h"
#include "services/images/image_files.h"
#include "services/curation/steps.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <utility>

namespace quillmarsh::services::curation {
namespace {

using util::DomainError;

DomainError image_not_found() { return DomainError::not_found("Image not found"); }

// Whether the database holds an `images` row with this id; a database that
// cannot be asked holds nothing the request could act on.
bool holds_image(SQLite::Database& db, std::int64_t image_id) {
  SQLite::Statement query(db, "SELECT 1 FROM images WHERE id = ?1");
  query.bind(1, image_id);
  return query.executeStep();
}

// Any failure counts as "not here", so one unreadable directory does not end the search in
// `resolve_bare`.
bool directory_holds_image(db::directory_db::DirectoryDbManager& databases, std::int64_t directory_id,
                           std::int64_t image_id) {
  try {
    auto connection = databases.get_pool(directory_id).get();
    return holds_image(*connection, image_id);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ImageResolver::ImageResolver(const ServiceContext& context, visibility::Viewer viewer, ResolveRules rules)
    : context_(context), viewer_(viewer), rules_(rules) {}

const std::optional<visibility::DirectorySet>& ImageResolver::visible_in(const db::library::Library& library) {
  auto known = visible_.find(library.uuid());
  if (known != visible_.end()) return known->second;
  auto visible = visibility::load_visible_directory_ids(library, viewer_);
  return visible_.emplace(library.uuid(), std::move(visible)).first->second;
}

ImagePlace ImageResolver::resolve(const RequestedImage& requested) {
  return requested.directory_id ? resolve_item(requested) : resolve_bare(requested.image_id);
}

ImagePlace ImageResolver::resolve_item(const RequestedImage& requested) {
  const auto& primary = context_.libraries.primary();
  ImagePlace place{primary, true, requested.directory_id};
  // Without a library id, or with one that names the primary library, `place` stays as
  // initialised.
  if (requested.library_id && !context_.libraries.names_primary(*requested.library_id)) {
    if (!rules_.mounted_libraries) throw DomainError::invalid("Batch move works within the primary library");
    place.library = steps::resolve_library(context_, requested.library_id);
    place.primary = place.library == primary;
  }
  const std::int64_t directory_id = *requested.directory_id;
  auto& databases = place.library->directory_dbs();
  // The file check first: a directory without its database is not opened (nor created).
  const std::pair<std::string, std::int64_t> key{place.library->uuid(), directory_id};
  // Only a positive answer is remembered; a missing database is looked for again with the next
  // image.
  if (!existing_.contains(key)) {
    if (!db::directory_db::directory_db_exists(databases.base_dir(), directory_id)) throw image_not_found();
    existing_.insert(key);
  }
  // A hidden directory gets the same answer as a missing image, so the caller cannot tell them
  // apart.
  if (!visibility::allows(visible_in(*place.library), directory_id)) throw image_not_found();
  // `batch_move` turns the row check off because its `read_rows` reports a missing image itself,
  // under the image's lock.
  if (!rules_.check_image_row) return place;
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(steps::connection(databases.get_pool(directory_id)));
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    throw image_not_found();
  } catch (const DomainError&) {
    throw;  // no connection in time
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());  // the database cannot be opened
  }
  try {
    if (!holds_image(**connection, requested.image_id)) throw image_not_found();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return place;
}

ImagePlace ImageResolver::resolve_bare(std::int64_t image_id) {
  const auto& primary = context_.libraries.primary();
  auto& databases = primary->directory_dbs();
  if (!primary_directories_) {
    const auto& visible = visible_in(*primary);
    std::vector<std::int64_t> ids = db::directory_db::list_directory_db_ids(databases.base_dir());
    // Hidden directories are dropped before the search, so a match there is neither found nor
    // counted as ambiguous.
    std::erase_if(ids, [&](std::int64_t id) { return !visibility::allows(visible, id); });
    std::sort(ids.begin(), ids.end());
    // `unique` removes only adjacent repeats, hence the sort; a repeated id would match twice and
    // look ambiguous.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    primary_directories_ = std::move(ids);
  }
  std::optional<std::int64_t> found;
  // The search goes on after a match to detect a second one: an id held by directories 2 and 5
  // sets `found` to 2, then throws at 5.
  for (const std::int64_t directory_id : *primary_directories_) {
    if (!directory_holds_image(databases, directory_id, image_id)) continue;
    if (found) throw DomainError::invalid("Ambiguous image id; give directory_id");
    found = directory_id;
  }
  if (found) return {primary, true, found};
  if (!rules_.legacy_images) throw image_not_found();
  auto connection = steps::connection(primary->pool());
  try {
    if (!holds_image(*connection, image_id)) throw image_not_found();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  if (!images::library_db_image_visible(*connection, image_id, viewer_)) throw image_not_found();
  // The empty directory id is what sends `batch_delete` to `delete_legacy_image`.
  return {primary, true, std::nullopt};
}

// Rethrows to pick the text by type, the general `std::exception` handler coming after the
// specific ones. `failure` must not be null.
std::string error_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DomainError& e) {
    return e.text();
  } catch (const SQLite::Exception& e) {
    return DomainError::from_sqlite(e).text();
  } catch (const std::exception& e) {
    return DomainError::internal(e.what()).text();
  } catch (...) {
    return DomainError::internal("unknown failure").text();
  }
}

// Echoes only the ids the request gave, so a bare id's entry carries no directory, even if one was
// found.
nlohmann::json error_entry(const RequestedImage& requested, const std::string& error) {
  nlohmann::json entry = {{"error", error}, {"id", requested.image_id}};
  if (requested.directory_id) entry["directory_id"] = *requested.directory_id;
  if (requested.library_id) entry["library_id"] = *requested.library_id;
  return entry;
}

}  // namespace quillmarsh::services::curation
