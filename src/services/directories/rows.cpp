/*
 * Reads and writes `watch_directories` rows on a library connection the caller supplies, without
 * opening a transaction. The functions differ mainly in what a failure means. Readers of a single
 * row mostly answer it like a missing row, while the writes and the lookup of children throw the
 * database error. The two listings that filter by visibility keep the rows read before a failure
 * part-way.
 */
#include "services/directories/rows.h"

#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace quillmarsh::services::directories {
namespace {

using util::DomainError;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

// Column names are put into the SQL text, where a placeholder cannot stand for them. Taking them
// from this fixed list keeps caller text out of the statement.
const char* column_name(Setting setting) {
  switch (setting) {
    case Setting::Name: return "name";
    case Setting::Enabled: return "enabled";
    case Setting::Recursive: return "recursive";
    case Setting::AutoTag: return "auto_tag";
    case Setting::AutoAgeDetect: return "auto_age_detect";
    case Setting::PublicAccess: return "public_access";
    case Setting::ShowImages: return "show_images";
    case Setting::ShowVideos: return "show_videos";
    case Setting::ShowMusic: return "show_music";
    case Setting::FamilySafe: return "family_safe";
    case Setting::LanVisible: return "lan_visible";
    case Setting::ComfyuiPromptNodeIds: return "comfyui_prompt_node_ids";
    case Setting::ComfyuiNegativeNodeIds: return "comfyui_negative_node_ids";
    case Setting::MetadataFormat: return "metadata_format";
  }
  // Reached only by a value that matches no case above, such as a number cast to the enum.
  throw DomainError::internal("Unknown directory setting");
}

}  // namespace

// With `text_path` the row must also hold a path stored as text; without it, a row whose path is
// NULL still counts.
bool has_row(SQLite::Database& library_db, std::int64_t directory_id, bool text_path) {
  try {
    SQLite::Statement query(library_db, "SELECT path FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    return query.executeStep() && (!text_path || query.getColumn(0).isText());
  } catch (const SQLite::Exception&) {
    return false;  // a row that cannot be read is no row to work on
  }
}

// An empty result covers three cases alike: no such row, a path that is not text, and a failed
// read.
std::optional<std::string> read_path(SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(library_db, "SELECT path FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (query.executeStep() && query.getColumn(0).isText()) return query.getColumn(0).getString();
  } catch (const std::exception&) {
    // A row that cannot be read names no directory.
  }
  return std::nullopt;
}

// Since has_row() answers false on a database error, such an error also ends here as NotFound.
void require_row(SQLite::Database& library_db, std::int64_t directory_id, bool text_path) {
  if (!has_row(library_db, directory_id, text_path)) throw DomainError::not_found("Directory not found");
}

// Stricter than read_watch_state(): `recursive` must be stored as an integer, otherwise the row
// gives no target at all.
std::optional<ScanTarget> read_scan_target(SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(library_db, "SELECT path, recursive FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (!query.executeStep() || !query.getColumn(0).isText() || !query.getColumn(1).isInteger())
      return std::nullopt;
    return ScanTarget{query.getColumn(0).getString(), query.getColumn(1).getInt64() != 0};
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

// Only the path's type is checked. The flags are converted by SQLite, so a NULL in `recursive` or
// `enabled` reads as 0 and becomes false.
std::optional<WatchState> read_watch_state(SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(library_db, "SELECT path, recursive, enabled FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (query.executeStep() && query.getColumn(0).isText())
      return WatchState{query.getColumn(0).getString(), query.getColumn(1).getInt64() != 0,
                        query.getColumn(2).getInt64() != 0};
  } catch (const SQLite::Exception&) {
  }
  return std::nullopt;
}

// Builds one UPDATE for all changes, so they take effect together or not at all. `changes` must
// not be empty: the SET list would be blank, SQLite would refuse the statement, and the caller
// would get a database error.
void write_settings(SQLite::Database& library_db, std::int64_t directory_id, const SettingChanges& changes) {
  std::string set;
  for (const auto& [setting, value] : changes) {
    if (!set.empty()) set += ", ";
    // The placeholders carry no number and are counted from left to right. Changing the name and
    // the enabled flag gives "SET name = ?, enabled = ? WHERE id = ?", with the values at 1 and 2
    // and the id at 3.
    set += fmt::format("{} = ?", column_name(setting));
  }
  try {
    SQLite::Statement statement(library_db, "UPDATE watch_directories SET " + set + " WHERE id = ?");
    int index = 1;
    // Must walk `changes` in the same order as the loop that built the text, or values would land
    // in the wrong columns.
    for (const auto& [setting, value] : changes) {
      if (const auto* text = std::get_if<std::string>(&value))
        statement.bind(index++, *text);
      else
        statement.bind(index++, std::get<bool>(value) ? 1 : 0);
    }
    // After the loop `index` is one past the last value, which is the placeholder of the id.
    statement.bind(index, directory_id);
    // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
    // this id.
    if (statement.exec() == 0) throw DomainError::not_found("Directory not found");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

// Every way to fail ends in the same NotFound: no row, a column of the wrong type, or an error
// from SQLite.
ComfyUISettings read_comfyui_settings(SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(library_db,
                            "SELECT path, recursive, comfyui_prompt_node_ids, comfyui_negative_node_ids "
                            "FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (!query.executeStep()) throw DomainError::not_found("Directory not found");
    // NULL means that nothing is stored and gives an empty optional, while an empty text is
    // returned as a text. Any other type makes the whole row unusable.
    auto optional_text = [&](int index) -> std::optional<std::string> {
      const auto column = query.getColumn(index);
      if (column.isNull()) return std::nullopt;
      if (!column.isText()) throw DomainError::not_found("Directory not found");
      return column.getString();
    };
    if (!query.getColumn(0).isText() || !query.getColumn(1).isInteger())
      throw DomainError::not_found("Directory not found");
    ComfyUISettings settings;
    settings.path = query.getColumn(0).getString();
    settings.recursive = query.getColumn(1).getInt64() != 0;
    settings.prompt_node_ids = optional_text(2);
    settings.negative_node_ids = optional_text(3);
    return settings;
  } catch (const SQLite::Exception&) {
    throw DomainError::not_found("Directory not found");
  }
}

// Reports errors as text next to the rows instead of throwing. With `query_error` the statement
// could not be prepared and there are no rows; with `read_error` a step failed and the rows before
// it are kept.
DirectoryPaths read_directory_paths(SQLite::Database& library_db,
                                    const std::optional<visibility::DirectorySet>& visible) {
  DirectoryPaths paths;
  // Optional so that the statement can be prepared in one try block and stepped in another, which
  // tells the two errors apart.
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(library_db, "SELECT id, path FROM watch_directories");
  } catch (const SQLite::Exception& e) {
    paths.query_error = e.what();
    return paths;
  }
  try {
    while (query->executeStep()) {
      const SQLite::Column id = query->getColumn(0);
      const SQLite::Column path = query->getColumn(1);
      if (!id.isInteger() || !path.isText()) continue;
      if (visibility::allows(visible, id.getInt64())) paths.rows.emplace_back(id.getInt64(), path.getString());
    }
  } catch (const SQLite::Exception& e) {
    paths.read_error = e.what();
  }
  return paths;
}

// Groups the child rows by parent path. A flag of the summary is true when at least one visible
// child has it: two children with `recursive` 0 and 1 give a child count of 2 and recursive true.
std::map<std::string, ParentSummary> read_parents(SQLite::Database& library_db,
                                                  const std::optional<visibility::DirectorySet>& visible,
                                                  const std::string& library_uuid) {
  std::map<std::string, ParentSummary> parents;
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(library_db,
                  "SELECT id, parent_path, recursive, auto_tag, auto_age_detect FROM watch_directories "
                  "WHERE parent_path IS NOT NULL AND parent_path != ''");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  try {
    while (query->executeStep()) {
      if (!query->getColumn(0).isInteger() || !query->getColumn(1).isText()) continue;
      // Checked before the map is touched, so hidden children affect neither count nor flags, and
      // a parent with only hidden children does not appear.
      if (!visibility::allows(visible, query->getColumn(0).getInt64())) continue;
      auto& parent = parents[query->getColumn(1).getString()];
      parent.child_count += 1;
      parent.recursive = parent.recursive || query->getColumn(2).getInt64() != 0;
      parent.auto_tag = parent.auto_tag || query->getColumn(3).getInt64() != 0;
      parent.auto_age_detect = parent.auto_age_detect || query->getColumn(4).getInt64() != 0;
    }
  } catch (const SQLite::Exception& e) {
    // A failure part-way ends this library's rows; what was read stands.
    log()->warn("[ParentDir] Stopped reading the parents of library {}: {}", library_uuid, e.what());
  }
  return parents;
}

// Returns the children without regard to visibility and in no promised order; a parent path that
// no row names gives an empty list.
std::vector<std::int64_t> child_ids(SQLite::Database& library_db, const std::string& parent_path) {
  std::vector<std::int64_t> ids;
  try {
    SQLite::Statement query(library_db, "SELECT id FROM watch_directories WHERE parent_path = ?1");
    query.bind(1, parent_path);
    while (query.executeStep())
      if (query.getColumn(0).isInteger()) ids.push_back(query.getColumn(0).getInt64());
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return ids;
}

// The children keep their rows and lose only the link. Afterwards child_ids() finds none for this
// path, and read_parents() passes over them because it skips NULL. Returns the number of rows
// changed, 0 when there were no children.
std::int64_t clear_parent(SQLite::Database& library_db, const std::string& parent_path) {
  try {
    SQLite::Statement clear(library_db, "UPDATE watch_directories SET parent_path = NULL WHERE parent_path = ?1");
    clear.bind(1, parent_path);
    return clear.exec();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

}  // namespace quillmarsh::services::directories
