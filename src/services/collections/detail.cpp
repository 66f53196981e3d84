/*
 * Builds one page of a collection as JSON. The collection row and its ordered members come from
 * the primary library, the media type narrows the members, and only the slice for the page is
 * looked up in the directory databases. collection_detail relies on the offset worked out by
 * normalise_page and gives the text of member_image_sql to a PageResolver, which runs it per
 * directory and lets image_entry read the columns by index. Entries are kept by position on the
 * page, so lookups can run grouped by directory while the answer keeps collection order.
 */
#include "services/collections/detail.h"

#include "db/directory_db.h"
#include "services/catalog/libraries.h"
#include "services/catalog/record.h"
#include "services/collections/allowlist.h"
#include "services/collections/collections.h"
#include "services/directory_walk.h"
#include "util/domain_error.h"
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
#include <span>
#include <vector>

namespace quillmarsh::services::collections {
namespace {

using nlohmann::json;
using util::DomainError;

// Starts with AND, so it can only follow an existing condition; without a media type it is empty
// and the statement stays unfiltered.
std::string media_clause(const std::optional<std::string>& media_type) {
  if (!media_type) return {};
  return fmt::format("AND file_extension IN ({})", extension_list_sql(*media_type));
}

// Tests whether a value is present, not whether it is zero: a width of 0 stays 0, and only an
// empty optional becomes null.
json or_null(const auto& value) { return value ? json(*value) : json(nullptr); }

// The entry of one image row, or nothing when a column does not read as its type.
std::optional<json> image_entry(SQLite::Statement& row, const std::string& library_uuid, std::int64_t directory_id,
                                bool legacy) {
  // The indexes follow the SELECT list of member_image_sql; a column added or moved there must be
  // moved here too.
  const SQLite::Column id = row.getColumn(0);
  const SQLite::Column filename = row.getColumn(1);
  const SQLite::Column file_hash = row.getColumn(2);
  const SQLite::Column duration = row.getColumn(6);
  const SQLite::Column rating = row.getColumn(7);
  const SQLite::Column favorite = row.getColumn(8);
  const SQLite::Column path = row.getColumn(10);
  // SQLite lets a column hold any type and converts on reading, so text read as an integer would
  // quietly give 0. The types are therefore checked before any value is taken.
  if (!id.isInteger() || !filename.isText() || !file_hash.isText() || !rating.isText() || !favorite.isInteger())
    return std::nullopt;
  if (!(duration.isNull() || duration.isFloat() || duration.isInteger())) return std::nullopt;
  if (!(path.isNull() || path.isText())) return std::nullopt;
  if (!(row.getColumn(5).isNull() || row.getColumn(5).isInteger())) return std::nullopt;
  // One flag is shared by the three reads and tested once after them. A null width or height is
  // accepted, but a null view count drops the row.
  bool readable = true;
  const auto width = catalog::nullable_int32(row.getColumn(3), readable);
  const auto height = catalog::nullable_int32(row.getColumn(4), readable);
  const auto views = catalog::nullable_int32(row.getColumn(9), readable);
  if (!readable || !views) return std::nullopt;

  std::optional<std::string> file_path;
  json original_filename = nullptr;
  if (path.isText()) {
    file_path = path.getString();
    const std::string last = std::filesystem::path(*file_path).filename().string();
    if (util::is_valid_utf8(last)) original_filename = last;
  }
  std::optional<double> seconds;
  // An infinite duration is shown as null, since JSON has no number for it.
  if (!duration.isNull() && std::isfinite(duration.getDouble())) seconds = duration.getDouble();
  const std::int64_t image_id = id.getInt64();
  const std::string hash = file_hash.getString();
  // The directory is the one the row was found in, so a legacy member's links are exact as well:
  // image 12 found in directory 3 gives /api/images/12/file?directory_id=3 and so on.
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
  // `visible` without a value sets no limit; an empty set would hide every directory.
  db::library::LibraryHandle library;
  std::optional<visibility::DirectorySet> visible;
};

// Resolves one page of members. The page's exact members are grouped by
// directory, so that each directory database gives one connection and
// prepares the image statement once; the legacy members are then looked for
// across the primary library's directories, one directory at a time in
// ascending id, each taking the first that has it. No walk creates a
// database, and one that cannot be opened or asked is passed over.
class PageResolver {
 public:
  // Keeps references to the context and the viewer, so both must outlive the resolver. The
  // statement must take the image id as ?1 and return the columns image_entry expects.
  PageResolver(const ServiceContext& context, const visibility::Viewer& viewer, std::string sql)
      : context_(context), viewer_(viewer), sql_(std::move(sql)) {}

  // The entry of each member, or nothing where it resolves nowhere the caller may look.
  std::vector<std::optional<json>> resolve(std::span<const CollectionMember> members) {
    std::vector<std::optional<json>> entries(members.size());
    std::map<std::pair<std::string, std::int64_t>, std::vector<std::size_t>> directories;
    std::vector<std::size_t> legacy;
    for (std::size_t at = 0; at < members.size(); ++at) {
      const CollectionMember& member = members[at];
      if (!member.exact()) {
        legacy.push_back(at);
        continue;
      }
      const ResolvedLibrary* library = library_of(*member.library_id);
      if (library == nullptr) continue;  // not mounted: counted, not shown
      if (library->visible && !library->visible->contains(*member.directory_id)) continue;
      // Keyed by the library's own uuid, not the member's text, so members saying "primary" and
      // members giving the primary's uuid share one group and one connection.
      directories[{library->library->uuid(), *member.directory_id}].push_back(at);
    }
    // The at() cannot miss: each key was made from a library that library_of had already put in
    // libraries_.
    for (const auto& [key, places] : directories)
      look_up(libraries_.at(key.first), key.second, members, places, false, entries);
    if (legacy.empty()) return entries;

    const ResolvedLibrary& primary = *library_of("primary");
    auto candidates = db::directory_db::list_directory_db_ids(primary.library->directory_dbs().base_dir());
    // The order decides which image a bare id means: if directories 2 and 5 both have image 7, the
    // entry comes from 2.
    std::sort(candidates.begin(), candidates.end());
    for (const std::int64_t candidate : candidates) {
      if (legacy.empty()) break;
      if (primary.visible && !primary.visible->contains(candidate)) continue;
      look_up(primary, candidate, members, legacy, true, entries);
      // Done only after look_up returns, because look_up iterates over this same vector. Dropping
      // the found positions also keeps a later directory from overwriting them.
      std::erase_if(legacy, [&](std::size_t at) { return entries[at].has_value(); });
    }
    return entries;
  }

 private:
  // Remembers failures too, so a library that does not resolve is tried once per resolver. The
  // pointers in named_ stay valid because inserting into a std::map does not move its elements.
  // Only resolving is guarded: an exception from connecting or from reading the visible
  // directories reaches the caller.
  const ResolvedLibrary* library_of(const std::string& library_id) {
    if (const auto named = named_.find(library_id); named != named_.end()) return named->second;
    const ResolvedLibrary* resolved = nullptr;
    db::library::LibraryHandle library;
    try {
      library = catalog::resolve_library(context_.libraries, library_id);
    } catch (const std::exception&) {
    }
    if (library) {
      auto found = libraries_.find(library->uuid());
      if (found == libraries_.end()) {
        auto connection = catalog::connect(library->pool());
        auto visible = visibility::load_visible_directory_ids(*connection, viewer_);
        found = libraries_.emplace(library->uuid(), ResolvedLibrary{library, std::move(visible)}).first;
      }
      resolved = &found->second;
    }
    named_.emplace(library_id, resolved);
    return resolved;
  }

  // Fills the entries at `places` that directory `directory_id` has.
  void look_up(const ResolvedLibrary& library, std::int64_t directory_id, std::span<const CollectionMember> members,
               const std::vector<std::size_t>& places, bool legacy, std::vector<std::optional<json>>& entries) {
    const std::string& uuid = library.library->uuid();
    // A set of one id narrows the walk to this directory; if the callback is not run, the places
    // stay empty.
    for_each_directory(
        library.library->directory_dbs(), visibility::DirectorySet{directory_id},
        [&](std::int64_t, SQLite::Database& db) {
          // Held in an optional so that it can be built inside the try and still be used after it,
          // once for each place.
          std::optional<SQLite::Statement> row;
          try {
            row.emplace(db, sql_);
          } catch (const SQLite::Exception&) {
            return;  // a directory that cannot be asked is passed over
          }
          for (const std::size_t at : places)
            entries[at] = lookup(*row, uuid, directory_id, members[at].image_id, legacy);
        });
  }

  static std::optional<json> lookup(SQLite::Statement& row, const std::string& uuid, std::int64_t directory_id,
                                    std::int64_t image_id, bool legacy) {
    // The statement is reused, and SQLite refuses to bind to one that has been stepped and not
    // reset. tryReset returns an error left by the previous step instead of throwing it, so one
    // failed member does not stop the next.
    row.tryReset();
    // Covers reading the columns as well as the step, so a failure empties this position only.
    try {
      row.bind(1, image_id);
      if (!row.executeStep()) return std::nullopt;
      return image_entry(row, uuid, directory_id, legacy);
    } catch (const SQLite::Exception&) {
      return std::nullopt;
    }
  }

  const ServiceContext& context_;
  const visibility::Viewer& viewer_;
  std::string sql_;
  // By uuid; each library's visible directories are read once.
  std::map<std::string, ResolvedLibrary> libraries_;
  // By the text a member names its library with (nothing: not mounted).
  std::map<std::string, const ResolvedLibrary*> named_;
};

// A failed statement and an unreadable row look the same as a missing one, and collection_detail
// answers NotFound for all three.
std::optional<Collection> read_collection(SQLite::Database& db, std::int64_t collection_id) {
  try {
    SQLite::Statement row(db, COLLECTION_ROW_SQL);
    row.bind(1, collection_id);
    if (row.executeStep()) return read_collection_row(row);
  } catch (const SQLite::Exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Page 0 or below becomes 1, and per_page is held between 1 and MAX_PER_PAGE. Page 3 with 20 per
// page gives offset 40. When the product overflows, the offset is not assigned, and
// collection_detail treats a missing offset as a page past the end.
DetailPage normalise_page(std::optional<std::int64_t> page, std::optional<std::int64_t> per_page) {
  DetailPage out;
  out.page = std::max<std::int64_t>(page.value_or(1), 1);
  out.per_page = std::clamp<std::int64_t>(per_page.value_or(DEFAULT_PER_PAGE), 1, MAX_PER_PAGE);
  std::int64_t offset = 0;
  if (!__builtin_mul_overflow(out.page - 1, out.per_page, &offset)) out.offset = offset;
  return out;
}

// The same file condition appears twice: EXISTS drops an image with no fitting file, and the
// subquery takes the path of one that fits. With several fitting files, no order fixes which path
// is returned.
std::string member_image_sql(const std::optional<std::string>& media_type) {
  const std::string clause = media_clause(media_type);
  return fmt::format(
      "SELECT id, filename, file_hash, width, height, file_size, duration, rating, is_favorite, view_count, "
      "(SELECT original_path FROM image_files WHERE image_id = images.id AND file_status != 'missing' {0} LIMIT 1) "
      "FROM images WHERE id = ?1 AND EXISTS (SELECT 1 FROM image_files WHERE image_id = images.id AND "
      "file_status != 'missing' {0})",
      clause);
}

json collection_detail(const ServiceContext& context, std::int64_t collection_id, const DetailPage& page,
                       const std::optional<std::string>& media_type, const visibility::Viewer& viewer) {
  auto connection = catalog::connect(context.libraries.primary()->pool());
  const auto collection = read_collection(*connection, collection_id);
  if (!collection) throw DomainError::not_found("Collection not found");
  std::optional<MediaTypeAllowlist> allowlist;
  if (media_type) {
    // Only a collection typed otherwise is refused here; an untyped one goes on and is narrowed
    // member by member.
    if (collection->media_type && *collection->media_type != *media_type)
      throw DomainError::not_found("Collection not found in this library");
    allowlist = load_media_type_allowlist(context, *media_type);
  }
  std::vector<CollectionMember> members = load_collection_members(*connection, collection_id);
  // Must come before the total and the slice, so that offsets count members of the asked type
  // only.
  if (allowlist)
    std::erase_if(members, [&](const CollectionMember& member) { return !member_in_allowlist(*allowlist, member); });
  const auto total = static_cast<std::int64_t>(members.size());

  json images = json::array();
  std::int64_t taken = 0;
  // Checking the offset against the total first keeps the sum below small and the span non-empty
  // and inside `members`, which must not change while the span is in use.
  if (page.offset && *page.offset < total) {
    const std::int64_t end = std::min(total, *page.offset + page.per_page);
    const std::span<const CollectionMember> on_page(members.data() + *page.offset,
                                                    static_cast<std::size_t>(end - *page.offset));
    PageResolver resolver(context, viewer, member_image_sql(media_type));
    auto entries = resolver.resolve(on_page);
    // `taken` advances for members without an entry too, so `images` may be shorter than the page
    // while has_more stays right.
    for (std::size_t at = 0; at < on_page.size(); ++at, ++taken) {
      if (entries[at])
        images.push_back(std::move(*entries[at]));
      else if (!on_page[at].exact() && !media_type)
        images.push_back({{"collection_legacy_member", true}, {"id", on_page[at].image_id}});
    }
  }
  json answer = collection->to_json();
  answer.erase("cover_thumbnail_url");
  // Replaces the stored count with the number of member rows read, after narrowing by type.
  answer["item_count"] = total;
  answer["images"] = std::move(images);
  answer["page"] = page.page;
  answer["per_page"] = page.per_page;
  // With 45 members and 20 per page, page 2 gives 20 + 20 < 45, so more follow; page 3 takes 5 and
  // 40 + 5 is not below 45. Without an offset it is false.
  answer["has_more"] = page.offset.has_value() && *page.offset + taken < total;
  return answer;
}

}  // namespace quillmarsh::services::collections
