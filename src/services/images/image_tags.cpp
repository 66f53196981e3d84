/*
 * Joins, in memory, an image's tag links from one database with the tag names kept in another. The
 * first query fills a list of ids and a map from id to the link's origin; the second looks up the
 * ids and sets the output order, and each name is then matched back to its link through the map.
 * In both halves a statement that can't be prepared throws, while a failing step just ends that
 * half's reading.
 */
#include "services/images/image_tags.h"

#include "server/app_error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <map>
#include <optional>
#include <vector>

namespace quillmarsh::services::images {

using nlohmann::json;

namespace {

// Where one link came from.
struct LinkSource {
  // A default-built json is null, so a link whose confidence is not a number needs no further
  // handling.
  json confidence;  // a number, or null
  bool is_manual = false;
};

}  // namespace

json load_image_tags(SQLite::Database& directory_db, SQLite::Database& library_db, std::int64_t image_id) {
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, LinkSource> sources;
  // Kept outside the try blocks because the statement prepared in the first is stepped in the
  // second, which treats errors differently.
  std::optional<SQLite::Statement> links;
  try {
    links.emplace(directory_db, "SELECT tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?1");
    links->bind(1, image_id);
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  try {
    while (links->executeStep()) {
      const SQLite::Column tag_id = links->getColumn(0);
      if (!tag_id.isInteger()) continue;
      const SQLite::Column confidence = links->getColumn(1);
      const SQLite::Column is_manual = links->getColumn(2);
      LinkSource source;
      // Integers are accepted too but come out as floating point, so a stored 1 is sent as 1.0.
      if (confidence.isFloat() || confidence.isInteger()) source.confidence = confidence.getDouble();
      source.is_manual = is_manual.isInteger() && is_manual.getInt64() != 0;
      ids.push_back(tag_id.getInt64());
      // The last link read wins. If tag 7 were linked with 0.4 and then 0.9, ids would hold 7
      // twice, but IN still returns the tag once, shown with 0.9.
      sources.insert_or_assign(tag_id.getInt64(), std::move(source));
    }
  } catch (const SQLite::Exception&) {
    // A step that fails ends the list; the tags read so far are shown.
  }

  json tags = json::array();
  if (ids.empty()) return tags;
  std::optional<SQLite::Statement> names;
  try {
    // One JSON parameter, whatever the number of tags.
    names.emplace(library_db,
                  "SELECT id, name, category FROM tags WHERE id IN (SELECT value FROM json_each(?1)) "
                  "ORDER BY category, name");
    names->bind(1, json(ids).dump());
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  try {
    while (names->executeStep()) {
      const SQLite::Column id = names->getColumn(0);
      const SQLite::Column name = names->getColumn(1);
      const SQLite::Column category = names->getColumn(2);
      if (!id.isInteger() || !name.isText() || !category.isText()) continue;
      const auto source = sources.find(id.getInt64());
      // Guards the dereference below; a name without a link has no origin to show.
      if (source == sources.end()) continue;
      tags.push_back({{"category", category.getString()},
                      {"confidence", source->second.confidence},
                      {"is_manual", source->second.is_manual},
                      {"name", name.getString()}});
    }
  } catch (const SQLite::Exception&) {
    // As above: the tags read so far are shown.
  }
  return tags;
}

}  // namespace quillmarsh::services::images
