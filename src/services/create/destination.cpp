/*
 * Turns a directory id into its real folder, checking the database row first and the disk second,
 * and reports each refusal as a DomainError.
 */
#include "services/create/destination.h"

#include "services/catalog/libraries.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <system_error>

namespace quillmarsh::services::create {

namespace fs = std::filesystem;
using util::DomainError;

fs::path resolve_image_directory(const db::library::Library& library, std::int64_t directory_id) {
  struct Row {
    std::string path;
    bool enabled = false;
    bool show_images = false;
  };
  // Declared outside the block so that the row outlives the pooled connection.
  std::optional<Row> row;
  {
    auto connection = catalog::connect(library.pool());
    // The connection is taken outside the try, so an error from connect passes through unchanged.
    try {
      SQLite::Statement query(*connection, "SELECT path, enabled, show_images FROM watch_directories WHERE id=?1");
      query.bind(1, directory_id);
      if (query.executeStep())
        row = Row{query.getColumn(0).getString(), query.getColumn(1).getInt64() != 0,
                  query.getColumn(2).getInt64() != 0};
    } catch (const std::exception& error) {
      throw DomainError::from_sqlite(error);
    }
  }  // the connection goes back before the file system is asked
  if (!row) throw DomainError::invalid("Choose an image directory in the selected library");
  if (!row->enabled || !row->show_images) throw DomainError::invalid("Destination is not an enabled image directory");
  std::error_code error;
  // canonical needs an existing path; the error_code form reports failure without throwing a
  // filesystem_error.
  auto canonical = fs::canonical(fs::path(row->path), error);
  if (error) throw DomainError::invalid("Destination is unavailable");
  // Catches a plain file, and a folder that vanished since the previous call.
  if (!fs::is_directory(canonical, error) || error) throw DomainError::invalid("Destination is unavailable");
  return canonical;
}

}  // namespace quillmarsh::services::create
