/*
 * Builds one page of a collection together with the image data of its members. collection_detail
 * reads the collection and its member list from the primary library, narrows the list by media
 * type, counts it, and only then resolves the slice that the page covers. Resolver does that step:
 * it finds the member's library, keeps the directories the viewer may see, and asks their
 * databases with the SQL from member_image_sql until one yields an entry. Because counting comes
 * before resolving, members that cannot be shown still count in item_count and hold their place in
 * the paging.
 */
#include "routes/collections/detail.h"

#include "db/directory_db.h"
#include "routes/collections/allowlist.h"
#include "routes/collections/collections.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "services/catalog/record.h"
#include "util/encoding.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

namespace quillmarsh::routes::collections {
namespace {

using nlohmann::json;
using server::AppError;

// Starts with AND so that it can be appended to an existing WHERE condition. Without a media type
// it is empty and leaves the query unfiltered.
std::string media_clause(const std::optional<std::string>& media_type) {
  if (!media_type) return {};
  return fmt::format("AND file_extension IN ({})", extension_list_sql(*media_type));
}

// Tests presence, not the value: an optional holding 0 gives 0, and only an empty one gives null.
json or_null(const auto& value) { return value ? json(*value) : json(nullptr); }

// The entry of one image row, or nothing when a column does not read as its type.
std::optional<json> image_entry(SQLite::Statement& row, const std::string& library_uuid, std::int64_t directory_id,
                                bool legacy) {
  // The indexes follow the SELECT list of member_image_sql, from id at 0 to the path subquery at
  // 10. Changing the order there means changing it here.
  const SQLite::Column id = row.getColumn(0);
  const SQLite::Column filename = row.getColumn(1);
  const SQLite::Column file_hash = row.getColumn(2);
  const SQLite::Column duration = row.getColumn(6);
  const SQLite::Column rating = row.getColumn(7);
  const SQLite::Column favorite = row.getColumn(8);
  const SQLite::Column path = row.getColumn(10);
  // SQLite lets a column hold values of other types than the declared one, so the types are
  // checked before the getters could silently convert them.
  if (!id.isInteger() || !filename.isText() || !file_hash.isText() || !rating.isText() || !favorite.isInteger())
    return std::nullopt;
  if (!(duration.isNull() || duration.isFloat() || duration.isInteger())) return std::nullopt;
  if (!(path.isNull() || path.isText())) return std::nullopt;
  if (!(row.getColumn(5).isNull() || row.getColumn(5).isInteger())) return std::nullopt;
  // One flag is shared by the three reads below and tested once after them. Width and height may
  // be null, but a null view_count rejects the row.
  bool readable = true;
  const auto width = services::catalog::nullable_int32(row.getColumn(3), readable);
  const auto height = services::catalog::nullable_int32(row.getColumn(4), readable);
  const auto views = services::catalog::nullable_int32(row.getColumn(9), readable);
  if (!readable || !views) return std::nullopt;

  std::optional<std::string> file_path;
  json original_filename = nullptr;
  if (path.isText()) {
    file_path = path.getString();
    const std::string last = std::filesystem::path(*file_path).filename().string();
    // Stays null without a path, or when the last component is not valid UTF-8.
    if (util::is_valid_utf8(last)) original_filename = last;
  }
  std::optional<double> seconds;
  // JSON has no NaN or infinity, so a duration that is not finite is reported as null.
  if (!duration.isNull() && std::isfinite(duration.getDouble())) seconds = duration.getDouble();
  const std::int64_t image_id = id.getInt64();
  const std::string hash = file_hash.getString();
  // Both URLs carry directory and library because the image id alone is not enough to find the
  // row. Image 7 in directory 3 gets "/api/images/7/file?directory_id=3&library_id=...".
  const std::string query = fmt::format("directory_id={}&library_id={}&file_hash={}", directory_id,
                                        util::encode_uri_component(library_uuid), hash);
  return json{{"collection_legacy_member", legacy},
              {"directory_id", directory_id},
              {"duration", or_null(seconds)},
              {"file_hash", hash},
              {"file_path", or_null(file_path)},
              {"file_size", row.getColumn(5).isNull() ? json(nullptr) : json(row.getColumn(5).getInt64())},
              {"filename", filename.getString()},
              {"height", or_null(height)},
              {"id", image_id},
              {"is_favorite", favorite.getInt64() != 0},
              {"library_id", library_uuid},
              {"original_filename", original_filename},
              {"rating", rating.getString()},
              {"thumbnail_url", fmt::format("/api/images/{}/thumbnail?{}", image_id, query)},
              {"url", fmt::format("/api/images/{}/file?{}", image_id, query)},
              {"view_count", *views},
              {"width", or_null(width)}};
}

// What the page needs of one library: its directories the caller may see.
struct ResolvedLibrary {
  db::library::LibraryHandle library;
  // Empty means no restriction. A set that is present but holds nothing hides all directories.
  std::optional<visibility::DirectorySet> visible;
};

// Lives for one page. It keeps references to the state and viewer, so it must not outlive the call
// that made it, and it remembers each library's visible directories so that later members of the
// same library do not work them out again.
class Resolver {
 public:
  Resolver(const app::AppState& state, const visibility::Viewer& viewer, std::string sql)
      : state_(state), viewer_(viewer), sql_(std::move(sql)) {}

  // The member's entry, or nothing when it resolves nowhere the caller may look.
  std::optional<json> resolve(const CollectionMember& member) {
    if (member.exact()) {
      const ResolvedLibrary* library = library_of(*member.library_id);
      if (library == nullptr) return std::nullopt;  // not mounted: counted, not shown
      return find(*library, {*member.directory_id}, member.image_id, false);
    }
    const ResolvedLibrary* primary = library_of("primary");
    // A member without a stored location is searched for in the primary library's directories.
    return find(*primary,
                db::directory_db::list_directory_db_ids(primary->library->directory_dbs().base_dir()),
                member.image_id, true);
  }

 private:
  const ResolvedLibrary* library_of(const std::string& library_id) {
    db::library::LibraryHandle library;
    try {
      // Only a failure to resolve the library becomes null. Errors from the connection or scope
      // steps below pass through and end the whole request.
      library = request_steps::resolve_library(state_, library_id);
    } catch (const std::exception&) {
      return nullptr;
    }
    // Keyed by the library's own uuid, so "primary" and that library's uuid share one entry.
    auto found = libraries_.find(library->uuid());
    if (found == libraries_.end()) {
      auto connection = request_steps::library_connection(*library);
      auto scope = request_steps::content_scope(*connection, viewer_);
      found = libraries_.emplace(library->uuid(), ResolvedLibrary{library, std::move(scope.directories)}).first;
    }
    // A std::map does not move its elements on insertion, so this pointer stays valid while
    // further libraries are added.
    return &found->second;
  }

  std::optional<json> find(const ResolvedLibrary& library, std::vector<std::int64_t> candidates,
                           std::int64_t image_id, bool legacy) {
    // Sorting makes the result independent of the listing order: 9, 2, 5 is walked as 2, 5, 9, and
    // an image present in both 5 and 9 is taken from 5.
    std::sort(candidates.begin(), candidates.end());
    // This also applies to exact members: a hidden directory leaves no candidates, which gives the
    // same result as a missing image.
    if (library.visible) std::erase_if(candidates, [&](std::int64_t id) { return !library.visible->contains(id); });
    std::optional<json> entry;
    // One at a time, in ascending id, until one has the image; the walk never
    // creates a database and passes over one it cannot open.
    for (const std::int64_t candidate : candidates) {
      // The set holds a single directory, so a later miss cannot overwrite a hit and the loop can
      // stop between directories.
      request_steps::for_each_directory(library.library->directory_dbs(), visibility::DirectorySet{candidate},
                                        [&](std::int64_t directory_id, SQLite::Database& db) {
                                          entry = lookup(db, library.library->uuid(), directory_id, image_id, legacy);
                                        });
      if (entry) break;
    }
    return entry;
  }

  std::optional<json> lookup(SQLite::Database& db, const std::string& uuid, std::int64_t directory_id,
                             std::int64_t image_id, bool legacy) {
    try {
      SQLite::Statement row(db, sql_);
      row.bind(1, image_id);
      if (!row.executeStep()) return std::nullopt;
      // A row rejected by image_entry counts as a miss too, so the walk goes on to the next
      // candidate.
      return image_entry(row, uuid, directory_id, legacy);
    } catch (const SQLite::Exception&) {
      return std::nullopt;  // a directory that cannot be asked is passed over
    }
  }

  const app::AppState& state_;
  const visibility::Viewer& viewer_;
  std::string sql_;
  std::map<std::string, ResolvedLibrary> libraries_;
};

// A missing row and a failed query both come back empty, which collection_detail answers with 404.
std::optional<Collection> read_collection(SQLite::Database& db, std::int64_t collection_id) {
  try {
    SQLite::Statement row(db,
                          "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at, "
                          "media_type FROM collections WHERE id = ?1");
    row.bind(1, collection_id);
    if (row.executeStep()) return read_collection_row(row);
  } catch (const SQLite::Exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Page 3 with 20 per page gives offset 40. When the product does not fit in 64 bits the offset
// stays unset, and collection_detail answers with an empty page and has_more false.
DetailPage normalise_page(std::optional<std::int64_t> page, std::optional<std::int64_t> per_page) {
  DetailPage out;
  out.page = std::max<std::int64_t>(page.value_or(1), 1);
  out.per_page = std::clamp<std::int64_t>(per_page.value_or(DEFAULT_PER_PAGE), 1, MAX_PER_PAGE);
  std::int64_t offset = 0;
  if (!__builtin_mul_overflow(out.page - 1, out.per_page, &offset)) out.offset = offset;
  return out;
}

// The media clause goes into both subqueries, so the path shown and the existence test follow the
// same rule. An image whose files are all missing, or all of another type, yields no row.
std::string member_image_sql(const std::optional<std::string>& media_type) {
  const std::string clause = media_clause(media_type);
  return fmt::format(
      "SELECT id, filename, file_hash, width, height, file_size, duration, rating, is_favorite, view_count, "
      "(SELECT original_path FROM image_files WHERE image_id = images.id AND file_status != 'missing' {0} LIMIT 1) "
      "FROM images WHERE id = ?1 AND EXISTS (SELECT 1 FROM image_files WHERE image_id = images.id AND "
      "file_status != 'missing' {0})",
      clause);
}

json collection_detail(const app::AppState& state, std::int64_t collection_id, const DetailPage& page,
                       const std::optional<std::string>& media_type, const visibility::Viewer& viewer) {
  auto connection = request_steps::library_connection(*state.libraries.primary());
  const auto collection = read_collection(*connection, collection_id);
  if (!collection) throw AppError::not_found("Collection not found");
  std::optional<MediaTypeAllowlist> allowlist;
  if (media_type) {
    // A collection without a type of its own accepts either filter; one with a different type is
    // answered as not found.
    if (collection->media_type && *collection->media_type != *media_type)
      throw AppError::not_found("Collection not found in this library");
    allowlist = load_media_type_allowlist(state, *media_type);
  }
  std::vector<CollectionMember> members = load_collection_members(*connection, collection_id);
  if (allowlist)
    std::erase_if(members, [&](const CollectionMember& member) { return !member_in_allowlist(*allowlist, member); });
  // Counted after the type filter, so item_count and the paging describe the filtered list.
  const auto total = static_cast<std::int64_t>(members.size());

  json images = json::array();
  // Counts positions walked, not entries added, so unresolved members do not distort has_more.
  // With 45 members and offset 40, five are taken and 45 < 45 is false.
  std::int64_t taken = 0;
  if (page.offset && *page.offset < total) {
    Resolver resolver(state, viewer, member_image_sql(media_type));
    const std::int64_t end = std::min(total, *page.offset + page.per_page);
    for (std::int64_t at = *page.offset; at < end; ++at, ++taken) {
      const CollectionMember& member = members[static_cast<std::size_t>(at)];
      // An unresolved exact member is dropped. One without a stored location leaves a stub with
      // its id, but only when no type filter is set.
      if (auto entry = resolver.resolve(member))
        images.push_back(std::move(*entry));
      else if (!member.exact() && !media_type)
        images.push_back({{"collection_legacy_member", true}, {"id", member.image_id}});
    }
  }
  json answer = collection->to_json();
  answer.erase("cover_thumbnail_url");
  answer["item_count"] = total;
  answer["images"] = std::move(images);
  answer["page"] = page.page;
  answer["per_page"] = page.per_page;
  answer["has_more"] = page.offset.has_value() && *page.offset + taken < total;
  return answer;
}

}  // namespace quillmarsh::routes::collections
