/*
 * Groups the images of one library or of all by import source and returns the groups as pages of
 * folders with a count, a name and a cover. For each library, list_folders settles which
 * directories the viewer may see, resolves the tags and loads any watch history, then reads the
 * directory databases in parallel, each into a slot of its own. After the fan-out the slots are
 * merged into one map keyed by import source, so a folder can span directories and libraries.
 * Sorting and paging come last because counts and covers are final only then.
 */
#include "services/catalog/folders.h"

#include "db/directory_db.h"
#include "server/fan_out.h"
#include "services/catalog/libraries.h"
#include "services/catalog/record.h"
#include "services/catalog/sort.h"
#include "util/encoding.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

namespace quillmarsh::services::catalog {

namespace {

using db::library::LibraryHandle;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// The running sum of one folder over the directories merged so far. merge_groups sets the cover
// fields together, and they mean something only while cover_key holds a value; a count without a
// cover is a normal state.
struct FolderSummary {
  std::int64_t count = 0;
  std::optional<std::string> cover_key;  // time key, ':' and the id in 20 digits
  std::int64_t cover_image_id = 0;
  std::int64_t cover_directory_id = 0;
  std::string cover_library_id;
  std::optional<std::string> cover_file_hash;
  std::optional<std::int32_t> cover_width;
  std::optional<std::int32_t> cover_height;
};

using FolderMap = std::unordered_map<std::string, FolderSummary>;

// Directories are independent databases, so a few are read at once.
constexpr std::size_t DIRECTORY_QUERY_THREADS = 4;

// One group of one directory: its count and its own cover candidate.
struct GroupRow {
  // Import source of the group; empty when the column is NULL.
  std::string key;
  std::int64_t count = 0;
  std::string cover_key;
  // Stays 0 when the group's cover did not read as an integer; covers_readable is then false and
  // merge_groups ignores it.
  std::int64_t id = 0;
  std::optional<std::string> file_hash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
};

// Folders share the list's day boundaries, at the granularity of whole local
// days: "today" starts at local midnight, the others at the local midnight
// of the day 7, 30 or 365 days ago.
std::optional<std::string> folder_timeframe_cutoff(std::string_view timeframe, Clock::time_point now) {
  using std::chrono::hours;
  if (timeframe == "today") return local_day_start_utc(now);
  // With `now` at 15:30 on 10 May, 168 hours back is 15:30 on 3 May, and the cutoff is the
  // midnight that began 3 May, so that whole day counts.
  if (timeframe == "week") return local_day_start_utc(now - hours(24 * 7));
  if (timeframe == "month") return local_day_start_utc(now - hours(24 * 30));
  if (timeframe == "year") return local_day_start_utc(now - hours(24 * 365));
  // Any other text gives no cutoff, and folder_conditions then adds no time condition.
  return std::nullopt;
}

}  // namespace

// Builds the conditions for one directory database without running a statement. `tag_ids` must be
// distinct and come from the library that owns the directory; `history` matters only with a
// watched_status. Nothing is returned when the watched status rules out every image, and the
// caller then skips the directory.
std::optional<SqlConditions> folder_conditions(const FoldersRequest& request, const std::vector<std::int64_t>& tag_ids,
                                               const std::vector<std::int64_t>& history, Clock::time_point now) {
  SqlConditions out;
  out.add(DIRECTORY_LIVE_FILE_CONDITION);
  if (request.media_type)
    if (auto media = media_type_condition(*request.media_type == "image", *request.media_type == "video"))
      out.add(*media);
  if (request.filename) out.add("LOWER(i.filename) LIKE LOWER(?{}) ESCAPE '\\'", like_containing(*request.filename));
  // The shorter side is compared, so 1920x1080 and 1080x1920 both pass a minimum of 1000 and fail
  // one of 1200. SQLite's two-argument MIN is NULL when either side is NULL, which drops images of
  // unknown size.
  if (request.min_height) out.add("MIN(i.width, i.height) >= ?{}", std::int64_t{*request.min_height});
  if (request.orientation)
    if (auto orientation = orientation_condition(*request.orientation)) out.add(*orientation);
  // A NULL duration makes this comparison NULL, so images without a duration drop out as soon as
  // either bound is set.
  if (request.min_duration) out.add("i.duration >= ?{}", std::int64_t{*request.min_duration});
  if (request.max_duration) out.add("i.duration <= ?{}", std::int64_t{*request.max_duration});
  if (request.timeframe)
    if (auto cutoff = folder_timeframe_cutoff(*request.timeframe, now))
      out.add("julianday(i.created_at) >= julianday(?{})", std::move(*cutoff));
  if (request.watched_status && !add_watched_condition(out, *request.watched_status, history)) return std::nullopt;
  if (request.favorites_only) out.add("i.is_favorite = 1");
  if (auto rating = rating_condition(request.ratings)) out.add(*rating);
  // An image must carry all the tags: for ids 4 and 9 the inner rows are narrowed to those two and
  // the image needs a count of 2. A repeated id would raise the wanted count beyond what the rows
  // can reach, hence the distinct ids from folder_tag_ids.
  if (!tag_ids.empty())
    out.add(
        "i.id IN (SELECT image_id FROM image_tags WHERE tag_id IN (SELECT value FROM json_each(?{}))"
        " GROUP BY image_id HAVING COUNT(*) = ?{})",
        std::vector<SqlValue>{json_id_array(tag_ids), static_cast<std::int64_t>(tag_ids.size())});
  return out;
}

// The conditions appear twice, in the grouping and in the cover lookup. Their parameters are
// numbered, so both places share one set of bound values, and both queries must call the images
// table `i`. IS instead of = lets the group with a NULL import source find its cover too.
std::string folder_groups_sql(const SqlConditions& conditions) {
  // The newest image of a source is the last entry of its range in
  // idx_images_folder_cover that matches.
  return fmt::format(
      "SELECT g.import_source, g.n, (SELECT i.id FROM images i WHERE i.import_source IS g.import_source "
      "AND {0} ORDER BY {1} DESC, i.id DESC LIMIT 1) FROM (SELECT i.import_source, COUNT(*) AS n "
      "FROM images i WHERE {0} GROUP BY i.import_source) g",
      conditions.joined(), TIME_KEY_SQL);
}

std::string folder_covers_sql(std::string_view placeholders) {
  return fmt::format("SELECT i.id, {}, i.file_hash, i.width, i.height FROM images i WHERE i.id IN ({})", TIME_KEY_SQL,
                     placeholders);
}

namespace {

// The ids of the wanted tags in this library, distinct; nothing when one of
// them is missing or cannot be looked up.
std::optional<std::vector<std::int64_t>> folder_tag_ids(SQLite::Database& library_db,
                                                        const std::vector<std::string>& names) {
  std::vector<std::int64_t> ids;
  try {
    SQLite::Statement query(library_db, "SELECT id FROM tags WHERE name = ?1");
    for (const auto& name : names) {
      // The statement is reused for every name and has to be reset after a step before it takes a
      // new binding.
      query.reset();
      query.bind(1, name);
      if (!query.executeStep()) return std::nullopt;
      const SQLite::Column id = query.getColumn(0);
      if (!id.isInteger()) return std::nullopt;
      // Two names that resolve to the same id count once, which keeps the list's size equal to the
      // tag count the SQL asks for. No names at all gives an empty list, not nothing, and so no
      // tag condition.
      if (std::find(ids.begin(), ids.end(), id.getInt64()) == ids.end()) ids.push_back(id.getInt64());
    }
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
  return ids;
}

// The groups of one directory. A statement that fails gives none; a cover
// that does not read keeps all of the directory's covers out (not its
// counts).
struct DirectoryGroups {
  std::int64_t directory_id = 0;
  std::vector<GroupRow> groups;
  bool covers_readable = true;
};

// Works in two passes: the first gets each group's count and cover id, the second fetches the
// cover rows by id and copies them into the groups. Both must see the same state of the database,
// so the caller holds a transaction around the call.
void read_groups(SQLite::Database& directory_db, const SqlConditions& conditions, DirectoryGroups& out) {
  std::vector<std::int64_t> cover_ids;
  try {
    SQLite::Statement query(directory_db, folder_groups_sql(conditions));
    bind_values(query, conditions.values());
    while (query.executeStep()) {
      GroupRow row;
      const SQLite::Column source = query.getColumn(0);
      const SQLite::Column count = query.getColumn(1);
      // A source that is neither NULL nor text cannot name a folder, so its row is left out, count
      // included.
      if ((!source.isNull() && !source.isText()) || !count.isInteger()) continue;
      // A NULL source leaves the key empty, the same key an empty text gives; merge_groups adds
      // such groups together.
      if (source.isText()) row.key = source.getString();
      row.count = count.getInt64();
      if (const SQLite::Column cover = query.getColumn(2); cover.isInteger()) {
        row.id = cover.getInt64();
        cover_ids.push_back(row.id);
      } else {
        // The group is still kept below, since its count is good.
        out.covers_readable = false;
      }
      out.groups.push_back(std::move(row));
    }
  } catch (const SQLite::Exception&) {
    // Rows read before the failure are dropped as well, so a directory never adds a partial count.
    out.groups.clear();
    return;
  }

  // The covers' own columns; the key ranks covers across directories as the
  // newest image first, then the higher id.
  struct Cover {
    std::string key;
    std::optional<std::string> file_hash;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
  };
  std::unordered_map<std::int64_t, Cover> covers;
  try {
    // The ids go in chunks, each with its own placeholder text, so the statement is prepared anew
    // per chunk and binding starts again at 1.
    for_each_id_chunk(cover_ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
      SQLite::Statement query(directory_db, folder_covers_sql(placeholders));
      int position = 1;
      for (const std::int64_t id : chunk) query.bind(position++, static_cast<int64_t>(id));
      while (query.executeStep()) {
        const SQLite::Column id = query.getColumn(0);
        const SQLite::Column time = query.getColumn(1);
        const SQLite::Column hash = query.getColumn(2);
        bool readable = id.isInteger() && (time.isNull() || time.isText()) && (hash.isNull() || hash.isText());
        Cover cover;
        cover.width = nullable_int32(query.getColumn(3), readable);
        cover.height = nullable_int32(query.getColumn(4), readable);
        if (!readable) {
          out.covers_readable = false;
          continue;
        }
        // Twenty digits hold any 64-bit id, so ids that are not negative compare as text the way
        // they do as numbers: 9 becomes ...09 and sorts below 10, where plain "9" would sort above
        // "10". This decides between covers with the same time.
        cover.key = fmt::format("{}:{:020}", time.isText() ? time.getString() : std::string(), id.getInt64());
        if (hash.isText()) cover.file_hash = hash.getString();
        covers.emplace(id.getInt64(), std::move(cover));
      }
    });
  } catch (const SQLite::Exception&) {
    out.covers_readable = false;
  }
  // Hands each cover back to its group. An id without a readable row clears the flag for the whole
  // directory, so covers already copied go unused in merge_groups.
  for (auto& group : out.groups) {
    const auto found = covers.find(group.id);
    if (found == covers.end()) {
      out.covers_readable = false;
      continue;
    }
    group.cover_key = found->second.key;
    group.file_hash = found->second.file_hash;
    group.width = found->second.width;
    group.height = found->second.height;
  }
}

// Adds one directory to the folders. Counts are added even when the covers are not readable; in
// that case a folder met for the first time starts without a cover.
void merge_groups(const DirectoryGroups& directory, const std::string& library_uuid, FolderMap& folders) {
  for (const auto& group : directory.groups) {
    FolderSummary& folder = folders[group.key];
    folder.count += group.count;
    if (!directory.covers_readable) continue;
    // Keys end in the zero-padded id, so equal keys mean equal ids too; the
    // first one met stays.
    if (folder.cover_key && group.cover_key <= *folder.cover_key) continue;
    // All cover fields are replaced together, because an image id identifies a picture only along
    // with its directory and library.
    folder.cover_key = group.cover_key;
    folder.cover_image_id = group.id;
    folder.cover_directory_id = directory.directory_id;
    folder.cover_library_id = library_uuid;
    folder.cover_file_hash = group.file_hash;
    folder.cover_width = group.width;
    folder.cover_height = group.height;
  }
}

std::vector<LibraryHandle> folder_libraries(const db::library::LibraryRegistry& registry,
                                           const FoldersRequest& request) {
  if (!request.library_id) return registry.all_libraries();
  return {resolve_library(registry, *request.library_id)};
}

// Without a file hash the thumbnail is null, yet the cover's width and height are still given. The
// path is null for the folder with the empty key.
json folder_json(const std::string& key, const FolderSummary& folder) {
  json out = json::object();
  out["count"] = folder.count;
  out["name"] = folder_display_name(key);
  out["path"] = key.empty() ? json(nullptr) : json(key);
  if (folder.cover_key && folder.cover_file_hash)
    out["thumbnail_url"] =
        fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", folder.cover_image_id,
                    folder.cover_directory_id, util::encode_uri_component(folder.cover_library_id),
                    util::encode_uri_component(*folder.cover_file_hash));
  else
    out["thumbnail_url"] = nullptr;
  // Width and height can be missing on a cover that was found, so both the cover and the value are
  // checked.
  const bool covered = folder.cover_key.has_value();
  out["width"] = covered && folder.cover_width ? json(*folder.cover_width) : json(nullptr);
  out["height"] = covered && folder.cover_height ? json(*folder.cover_height) : json(nullptr);
  return out;
}

// The final component of `key` read as a '/'-separated path, or nothing when
// that is the root, "..", "." or there is none.
std::optional<std::string_view> final_name(std::string_view key) {
  // Empty and "." components are passed over: "/a/b/" and "a/b/." both give b. A ".." counts as a
  // component, so "a/.." gives nothing while "a/../b" gives b. The result is a view into `key` and
  // must not outlive it.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= key.size()) {
    auto end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view component = key.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

// A key without a usable final name is shown whole: "a/.." stays "a/..".
std::string folder_display_name(std::string_view key) {
  if (key.empty()) return "Unfiled";
  return std::string(final_name(key).value_or(key));
}

std::string folder_sort_key(std::string_view key) {
  if (key.empty()) return "\xF4\x8F\xBF\xBF";  // U+10FFFF, after every name
  return util::to_lower_unicode(final_name(key).value_or(key));
}

// Libraries are handled one after another, the directories within each in parallel. A library is
// skipped when the requested directory is not visible to the viewer or a wanted tag cannot be
// resolved in it.
FoldersPage list_folders(const ServiceContext& context, const visibility::Viewer& viewer,
                         const FoldersRequest& request, Clock::time_point now) {
  FolderMap folders;
  for (const auto& library : folder_libraries(context.libraries, request)) {
    const auto visible = visibility::load_visible_directory_ids(*library, viewer);
    const auto& folder = library->directory_dbs().base_dir();
    std::vector<std::int64_t> chosen;
    if (request.directory_id) {
      if (!visibility::allows(visible, *request.directory_id)) continue;
      chosen.push_back(*request.directory_id);
    } else {
      for (const std::int64_t id : db::directory_db::list_directory_db_ids(folder))
        if (visibility::allows(visible, id)) chosen.push_back(id);
    }

    // Tag ids belong to one library's tags table, so the names are resolved again for each
    // library.
    std::optional<std::vector<std::int64_t>> tag_ids;
    {
      auto library_db = connect(library->pool());
      tag_ids = folder_tag_ids(*library_db, request.tags);
    }
    if (!tag_ids) continue;
    WatchHistory history;
    if (request.watched_status) {
      // Positions of every library are kept by the primary one.
      auto primary_db = connect(context.libraries.primary()->pool());
      history = load_watch_history(*primary_db, library->uuid(), *request.watched_status);
    }

    // Sized before the fan-out so that each worker writes only to its own element; the vector
    // never grows while they run, and no lock is needed.
    std::vector<DirectoryGroups> directories(chosen.size());
    server::fan_out(*context.blocking_pool, chosen.size(), DIRECTORY_QUERY_THREADS, [&](std::size_t index) {
      const std::int64_t directory_id = chosen[index];
      directories[index].directory_id = directory_id;
      if (!db::directory_db::directory_db_exists(folder, directory_id)) return;
      static const std::vector<std::int64_t> no_history;
      // find rather than operator[], which would insert for a directory without history while
      // other workers read the same map.
      const auto watched = history.find(directory_id);
      const auto conditions =
          folder_conditions(request, *tag_ids, watched == history.end() ? no_history : watched->second, now);
      if (!conditions) return;
      try {
        auto directory_db = library->directory_dbs().get_pool(directory_id).get();
        // Keeps the group query and the cover query on one snapshot, so a cover id from the first
        // still has its row in the second when another connection writes in between. Nothing is
        // written, so it is never committed.
        SQLite::Transaction snapshot(*directory_db, SQLite::TransactionBehavior::DEFERRED);
        read_groups(*directory_db, *conditions, directories[index]);
      } catch (const std::exception&) {
        // A database that cannot be opened or read has nothing to show.
      }
    });
    // Merging runs after the workers are done and in the order of `chosen`, so the shared map has
    // one writer and the outcome does not depend on which directory finished first.
    for (const auto& directory : directories) merge_groups(directory, library->uuid(), folders);
  }

  // Holds each sort key so that it is worked out once per folder and not in every comparison. The
  // pointers lead into `folders`, which must not change from here on.
  struct Listed {
    std::string sort_key;
    const std::string* key;
    const FolderSummary* summary;
  };
  std::vector<Listed> listed;
  // Folders with a single image are not listed and not part of the total. The count is the merged
  // one, so one image in each of two directories is enough.
  for (const auto& [key, summary] : folders)
    if (summary.count > 1) listed.push_back({folder_sort_key(key), &key, &summary});
  // "a/Cats" and "b/cats" share the sort key cats, and the full key settles their order. Keys are
  // unique in the map, so the order is the same on every request and pages do not overlap.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return *a.key < *b.key;
  });

  FoldersPage page;
  page.total = static_cast<std::int64_t>(listed.size());
  std::int64_t start = 0;
  // Pages count from 1: page 3 of 20 starts at 40, and with 45 folders it holds 40 to 44. A
  // product that overflows or lies past the end becomes the total, which gives an empty page.
  if (__builtin_mul_overflow(request.page - 1, request.per_page, &start) || start > page.total) start = page.total;
  const std::int64_t end = std::min(start + request.per_page, page.total);
  for (std::int64_t i = start; i < end; ++i) page.folders.push_back(folder_json(*listed[i].key, *listed[i].summary));
  return page;
}

}  // namespace quillmarsh::services::catalog
