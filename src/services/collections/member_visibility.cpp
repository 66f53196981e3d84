/*
 * Decides what a caller may see by joining two facts: the viewer's visible directories in a
 * library, and whether a directory's database holds the image row. The first is loaded once per
 * library id and kept in libraries_, so one object's answers rest on the set it first read. The
 * second is queried afresh on each call.
 */
#include "services/collections/member_visibility.h"

#include "db/directory_db.h"
#include "services/directory_walk.h"

#include <SQLiteCpp/Statement.h>

namespace quillmarsh::services::collections {
namespace {

bool holds_image(SQLite::Database& db, std::int64_t image_id) {
  SQLite::Statement query(db, "SELECT 1 FROM images WHERE id = ?1");
  query.bind(1, image_id);
  return query.executeStep();
}

}  // namespace

// Keeps three outcomes apart: nullptr for an unmounted library, an empty optional for no
// restriction, and a set for a restricted one. An unmounted library is remembered too. The pointer
// survives later loads because std::map nodes do not move.
const std::optional<visibility::DirectorySet>* MemberVisibility::visible_of(std::string_view library_id,
                                                                            std::string* uuid) {
  auto found = libraries_.find(library_id);
  if (found == libraries_.end()) {
    std::optional<Known> known;
    if (const auto library = context_.libraries.get_library(library_id))
      known = Known{library->uuid(), visibility::load_visible_directory_ids(*library, viewer_)};
    found = libraries_.emplace(std::string(library_id), std::move(known)).first;
  }
  if (!found->second) return nullptr;
  if (uuid) *uuid = found->second->uuid;
  return &found->second->visible;
}

bool MemberVisibility::directory_visible(std::string_view library_id, std::int64_t directory_id) {
  const auto* visible = visible_of(library_id);
  return visible && visibility::allows(*visible, directory_id);
}

// Tests visibility before the image query, so a hidden directory's rows are not read here.
bool MemberVisibility::exact_visible(std::string_view library_id, std::int64_t directory_id, std::int64_t image_id) {
  if (!directory_visible(library_id, directory_id)) return false;
  const auto library = context_.libraries.get_library(library_id);
  if (!library) return false;
  bool found = false;
  for_each_directory(library->directory_dbs(), visibility::DirectorySet{directory_id},
                                    [&](std::int64_t, SQLite::Database& db) {
                                      try {
                                        // A database that cannot be queried leaves found false,
                                        // the same answer as a missing record.
                                        found = holds_image(db, image_id);
                                      } catch (const std::exception&) {
                                      }
                                    });
  return found;
}

bool MemberVisibility::image_visible(std::int64_t image_id) {
  const auto* visible = visible_of("primary");
  if (!visible) return false;
  const auto& library = context_.libraries.primary();
  bool found = false;
  for_each_directory(library->directory_dbs(), *visible, [&](std::int64_t, SQLite::Database& db) {
    // Once a record is found, later calls return without a query.
    if (found) return;
    try {
      found = holds_image(db, image_id);
    } catch (const std::exception&) {
    }
  });
  return found;
}

void MemberVisibility::restrict(MediaTypeAllowlist& allowlist) {
  // erase gives the next iterator, so only a kept library advances the loop. A library whose
  // directories are all hidden stays, with an empty list.
  for (auto library = allowlist.libraries.begin(); library != allowlist.libraries.end();) {
    const auto* visible = visible_of(library->first);
    if (visible == nullptr) {
      library = allowlist.libraries.erase(library);
      continue;
    }
    if (*visible)
      std::erase_if(library->second, [&](const auto& directory) { return !(*visible)->contains(directory.first); });
    ++library;
  }
}

}  // namespace quillmarsh::services::collections
