#include "services/file_tracker/repair.h"

#include "db/directory_db.h"
#include "services/context.h"
#include "services/directories/rows.h"
#include "services/file_tracker/other_directories.h"
#include "services/file_tracker/presence.h"
#include "services/file_tracker/record_changes.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/file_tracker/tree_walk.h"
#include "services/importer/cleanup.h"
#include "services/importer/hashing.h"
#include "services/importer/media_kinds.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::file_tracker {
namespace {

using util::DomainError;

constexpr std::string_view DUMPSTER = "dumpster";

struct StoredDirectory {
  std::string path;
  bool recursive = true;
};

StoredDirectory read_directory(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = importer::library_connection(library);
  auto target = directories::read_scan_target(*connection, directory_id);  // unreadable counts as absent
  if (!target) throw DomainError::not_found("Directory not found");
  return {std::move(target->path), target->recursive};
}

struct FileRecord {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string original_path;
  bool discarded = false;  // curation put it in a dumpster
  bool available = false;  // file_exists 1 and file_status 'available': nothing to write when present
  bool marked_available = false;  // file_status 'available'
};

std::vector<FileRecord> read_records(SQLite::Database& db) {
  std::vector<FileRecord> records;
  try {
    SQLite::Statement query(
        db, "SELECT id, image_id, original_path, curation_discarded_at, file_status, file_exists FROM image_files");
    while (query.executeStep()) {
      const auto discarded = query.getColumn(3);
      if (!query.getColumn(0).isInteger() || !query.getColumn(1).isInteger() || !query.getColumn(2).isText() ||
          !(discarded.isNull() || discarded.isText()))
        continue;
      const auto status = query.getColumn(4);
      const bool marked_available = status.isText() && status.getString() == "available";
      records.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getInt64(), query.getColumn(2).getString(),
                         !discarded.isNull(), marked_available && query.getColumn(5).getInt64() == 1,
                         marked_available});
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  return records;
}

// The media files of the tree by file name: the path of each name found
// exactly once; names found more often are no match for anything. Each path
// is stored once; its name is a view of its tail.
class NameIndex {
 public:
  explicit NameIndex(std::size_t expected) { entries_.reserve(expected); }

  void add(std::size_t name_length, std::string path) {
    const std::string& stored = paths_.emplace_back(std::move(path));
    const std::string_view name = std::string_view(stored).substr(stored.size() - name_length);
    auto [entry, added] = entries_.try_emplace(name, Entry{&stored, true});
    if (!added) entry->second.once = false;
  }
  const std::string* unique(std::string_view name) const {
    const auto found = entries_.find(name);
    return found == entries_.end() || !found->second.once ? nullptr : found->second.path;
  }
  std::int64_t unique_count() const {
    std::int64_t count = 0;
    for (const auto& [name, entry] : entries_)
      if (entry.once) ++count;
    return count;
  }

 private:
  struct Entry {
    const std::string* path;
    bool once = true;
  };
  std::deque<std::string> paths_;  // never moves what it holds
  std::unordered_map<std::string_view, Entry> entries_;
};

// importer::is_supported_media_file of a file name, asked once per kind of
// name: for a name in ASCII the answer depends only on its extension,
// lower-cased, and on whether the name holds a second dot, so one question
// per such pair answers a whole tree (the full test costs Unicode
// lower-casing on every call).
class MediaNameTest {
 public:
  bool operator()(std::string_view name) {
    if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return importer::is_supported_media_file(name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const bool more_dots = std::count(name.begin(), name.end(), '.') >= 2;
    std::string like = more_dots ? "x.x." : "x.";
    for (const char c : name.substr(dot + 1))
      like += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto known = answers_.find(like);
    if (known != answers_.end()) return known->second;
    const bool answer = importer::is_supported_media_file(like);
    answers_.emplace(std::move(like), answer);
    return answer;
  }

 private:
  std::unordered_map<std::string, bool> answers_;
};

NameIndex index_tree(const ServiceContext& context, const StoredDirectory& directory, const std::string& below,
                     std::size_t expected, const containment::WatchedFolders& watched_folders) {
  NameIndex index(expected);
  // Held for the whole walk: a library unmounted meanwhile changes nothing here.
  const auto program_owned = context.libraries.program_owned();
  WalkOptions options;
  options.recursive = directory.recursive;
  // The walk would refuse a start that runs through a dumpster itself; such
  // a directory's own dumpsters are left out below, by the relative path.
  if (!has_path_component(directory.path, DUMPSTER)) options.skip_directory_name = DUMPSTER;
  options.skip_owned = program_owned.get();
  // A record is never moved onto a link that leads out of the library.
  options.file_links_inside = &watched_folders;
  MediaNameTest is_media;
  walk_files(directory.path, options, [&](const WalkEntry& entry) {
    const std::string& file = entry.path();
    const std::string_view relative = std::string_view(file).substr(std::min(below.size(), file.size()));
    if (has_path_component(relative, DUMPSTER)) return;
    if (!is_media(entry.name())) return;
    if (util::is_valid_utf8(file)) {
      index.add(entry.name().size(), file);
    } else {
      std::string path = util::utf8_lossy(file);
      const auto slash = path.rfind('/');
      index.add(path.size() - (slash == std::string::npos ? 0 : slash + 1), std::move(path));
    }
  });
  return index;
}

// Each record's file looked up, in record order. A large directory's
// lookups are shared among a few threads: each costs a walk of the path's
// components in the kernel, and nothing orders them.
std::vector<FileLookup> look_up_files(const std::vector<FileRecord>& records) {
  constexpr std::size_t SHARE = 16384;
  constexpr std::size_t MOST_THREADS = 4;
  std::vector<FileLookup> lookups(records.size(), FileLookup::Unknown);
  const auto look_up = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) lookups[i] = look_up_file(records[i].original_path);
  };
  const std::size_t threads = std::clamp<std::size_t>(records.size() / SHARE, 1, MOST_THREADS);
  const std::size_t share = (records.size() + threads - 1) / threads;
  std::vector<std::future<void>> helpers;
  for (std::size_t t = 1; t < threads; ++t)
    helpers.push_back(std::async(std::launch::async, look_up, t * share, std::min(records.size(), (t + 1) * share)));
  look_up(0, std::min(records.size(), share));
  for (auto& helper : helpers) helper.get();
  return lookups;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class Repair {
 public:
  Repair(const ServiceContext& context, const db::library::Library& library, SQLite::Database& db,
         RecordChanges& changes)
      : context_(context),
        library_(library),
        db_(db),
        changes_(changes),
        confirm_(db, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1"),
        relink_(db,
                "UPDATE image_files SET original_path = ?1, file_exists = 1, file_status = 'available'"
                " WHERE id = ?2 AND original_path = ?3"),
        mark_offline_(db, "UPDATE image_files SET file_status = 'drive_offline' WHERE id = ?1"),
        remove_file_(db, "DELETE FROM image_files WHERE id = ?1 AND original_path = ?2"),
        remove_image_(db, "DELETE FROM images WHERE id = ?1"),
        watched_(library) {}

  // `lookups`: each record's file looked up, in the same order.
  void run(const std::vector<FileRecord>& records, const std::vector<FileLookup>& lookups, const std::string& below,
           const NameIndex& index, RepairCounts& counts) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const FileRecord& record = records[i];
      if (context_.suppressed_paths && context_.suppressed_paths->is_suppressed(record.original_path)) continue;
      const bool inside = record.original_path.starts_with(below);
      // Only the part below the directory tells a dumpster of its own.
      const std::string_view judged = inside ? std::string_view(record.original_path).substr(below.size())
                                             : std::string_view(record.original_path);
      if (!record.discarded && has_path_component(judged, DUMPSTER)) {
        if (remove(record, true)) ++counts.removed;
        continue;
      }

      const FileLookup lookup = lookups[i];
      if (lookup == FileLookup::Present) {
        if (!record.available) run_once(confirm_, [&] { confirm_.bind(1, record.id); });
        ++counts.valid;
        continue;
      }
      if (lookup == FileLookup::Unknown) continue;  // cannot tell: left as it is

      // The root is online, so a file missing below it is gone; outside it,
      // only a path whose drive is there says so.
      const bool deleted = inside || watched_.classify(record.original_path) == PathAvailability::Missing;
      if (const std::string* candidate = matching_file(record, index)) {
        const auto others = importer::count_other_files_at_path(db_, *candidate, record.id);
        if (others && *others > 0) {
          // Another record has that file already: this one is a duplicate.
          if (remove(record, false)) ++counts.removed;
        } else if (run_once(relink_, [&] {
                     relink_.bind(1, *candidate);
                     relink_.bind(2, record.id);
                     relink_.bind(3, record.original_path);
                   }) > 0) {
          ++counts.repaired;
        }
        continue;
      }
      if (!deleted) {
        if (record.marked_available) run_once(mark_offline_, [&] { mark_offline_.bind(1, record.id); });
        continue;
      }
      if (remove(record, true)) ++counts.removed;
    }
  }

 private:
  template <class Bind>
  int run_once(SQLite::Statement& statement, Bind bind) {
    statement.reset();
    bind();
    return statement.exec();
  }

  // The one same-named file of the tree, when it holds the image's content.
  const std::string* matching_file(const FileRecord& record, const NameIndex& index) {
    const std::string* candidate = index.unique(file_name(record.original_path));
    if (!candidate) return nullptr;
    const auto hash = importer::stored_image_hash(db_, record.image_id);
    if (!hash || !importer::file_matches_image_hash(*candidate, *hash)) return nullptr;
    return candidate;
  }

  // Deletes the record, and its image when no other file of it remains.
  // False when nothing was deleted: the record changed meanwhile, or the
  // image's other files cannot be counted (deleting its row would take them
  // along).
  bool remove(const FileRecord& record, bool release_thumbnail) {
    const auto others = importer::count_other_files_of_image(db_, record.image_id, record.id);
    if (!others) return false;
    std::optional<std::string> hash;
    if (*others == 0) hash = importer::stored_image_hash(db_, record.image_id);
    if (run_once(remove_file_, [&] {
          remove_file_.bind(1, record.id);
          remove_file_.bind(2, record.original_path);
        }) == 0)
      return false;
    if (*others == 0) {
      if (run_once(remove_image_, [&] { remove_image_.bind(1, record.image_id); }) > 0)
        changes_.removed(record.image_id);
      if (release_thumbnail && hash) importer::release_thumbnail(library_, *hash);
    }
    return true;
  }

  const ServiceContext& context_;
  const db::library::Library& library_;
  SQLite::Database& db_;
  RecordChanges& changes_;
  SQLite::Statement confirm_;
  SQLite::Statement relink_;
  SQLite::Statement mark_offline_;
  SQLite::Statement remove_file_;
  SQLite::Statement remove_image_;
  // Records outside the directory (files moved into another watched
  // directory) are vouched for by the root that holds them.
  HoldingRoots watched_;
};

}  // namespace

RepairCounts repair_directory_files(const ServiceContext& context, const db::library::Library& library,
                                    std::int64_t directory_id) {
  const StoredDirectory directory = read_directory(library, directory_id);
  // Read before any connection is held: one small query of the library.
  const auto watched_folders = containment::load_watched_folders(library);
  const std::string below = directory.path.ends_with('/') ? directory.path : directory.path + '/';

  // Before the directory connection, so that its recount does not wait for a second one.
  RecordChanges changes(context.events.library, library, directory_id);
  std::optional<db::DbPool> pool;
  try {
    pool = library.directory_dbs().get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    // A directory that never had a database has no records, and gets none here.
  } catch (const std::exception& error) {
    throw DomainError::internal(error.what());
  }
  std::optional<db::DbPool::Connection> connection;
  if (pool) {
    try {
      connection.emplace(pool->get());
    } catch (const std::exception& error) {
      throw DomainError::from_pool(error);
    }
  }
  std::vector<FileRecord> records;
  if (connection) records = read_records(**connection);

  // Only records below the root make an emptied root look unplugged.
  const bool held_files = std::any_of(records.begin(), records.end(), [&](const FileRecord& record) {
    return lies_under(directory.path, record.original_path);
  });
  if (check_root(directory.path, held_files) != RootState::Online)
    throw DomainError::invalid("Directory path does not exist");

  // The tree is walked while the records' own files are looked up: only the
  // records found missing need the index.
  auto walking = std::async(std::launch::async,
                            [&] { return index_tree(context, directory, below, records.size(), watched_folders); });
  const std::vector<FileLookup> lookups = look_up_files(records);
  const NameIndex index = walking.get();

  RepairCounts counts;
  counts.directory_id = directory_id;
  counts.files_on_disk = index.unique_count();
  if (records.empty()) return counts;
  try {
    Repair repair(context, library, **connection, changes);
    repair.run(records, lookups, below, index, counts);
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  return counts;
}

}  // namespace quillmarsh::services::file_tracker
