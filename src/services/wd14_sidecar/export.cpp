/*
 * Writes the tags of a group of media files that share one sidecar path into that sidecar. The
 * paths are checked first, then the tag set of each target is read and all sets must agree, and
 * only after the text has been rendered is the file touched. Each stage hands back either its
 * result or a Refusal, and the first refusal ends the export as a report entry for the whole
 * group. The folder's device and inode, taken during the path check, are carried through to the
 * write.
 */
#include "services/wd14_sidecar/operation.h"

#include "db/directory_db.h"
#include "services/wd14_sidecar/file_safety.h"
#include "services/wd14_sidecar/text_format.h"
#include "util/text.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quillmarsh::services::wd14_sidecar {

using util::DomainError;

namespace {

// A media file with more tags than a tag file may hold is recognised by
// reading one id past the limit, never all of them.
constexpr std::size_t kExportTagLimit = kMaxTags;
// Bounds the number of placeholders in one name query, since SQLite limits the bound parameters of
// a statement. 501 ids would take two queries, one of 500 and one of 1.
constexpr std::size_t kNameChunk = 500;

// Carries everything a report entry needs when a stage stops early. tags_parsed stays 0 unless
// set, as the helpers below leave it.
struct Refusal {
  SidecarStatus status;
  std::string error;
  std::uint64_t tags_parsed = 0;
};

using TagSetOutcome = std::variant<TagSet, Refusal>;

Refusal database_failure(std::string text) { return {SidecarStatus::FailedDatabase, std::move(text)}; }
Refusal validation_failure(std::string text) { return {SidecarStatus::FailedValidation, std::move(text)}; }

// The sidecar is shared, so its path has to lie inside the root of every target, not just one of
// them. Callers pass canonical paths, in which links and ".." are already resolved.
bool within_every_root(const std::filesystem::path& path, const SidecarGroup& group) {
  return std::all_of(group.targets.begin(), group.targets.end(),
                     [&](const SidecarTarget& target) { return path_within(path, target.root); });
}

// Device and inode together identify a directory whatever its path, so a folder swapped in under
// the same name can be told from the one checked.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The sidecar and its folder may be written: neither a link nor a path
// that leaves a registered directory.
std::variant<FolderIdentity, Refusal> check_paths(const SidecarGroup& group) {
  const auto& sidecar = group.sidecar_path;
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it and report a link to a
  // regular file as regular. A sidecar that does not exist yet is acceptable, whether that shows
  // as the error code or as the file type.
  const auto status = std::filesystem::symlink_status(sidecar, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return validation_failure("Could not inspect sidecar: " + ec.message());
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    if (status.type() != std::filesystem::file_type::regular)
      return validation_failure("Sidecar must be a regular non-symlink file");
    const auto canonical = std::filesystem::canonical(sidecar, ec);
    if (ec) return validation_failure("Could not resolve sidecar: " + ec.message());
    if (!within_every_root(canonical, group)) return validation_failure("Sidecar path escapes a registered directory");
  }

  const auto parent = sidecar.parent_path();
  if (parent.empty() || !sidecar.has_filename()) return validation_failure("Sidecar path has no parent directory");
  // The folder is resolved even when the sidecar is absent, since a new file would be created
  // there. A missing folder fails here; none is created.
  const auto folder = std::filesystem::canonical(parent, ec);
  if (ec) return validation_failure("Could not resolve sidecar directory: " + ec.message());
  if (!within_every_root(folder, group)) return validation_failure("Sidecar directory escapes a registered directory");
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0)
    return validation_failure("Could not inspect sidecar directory: " +
                              std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(facts.st_mode)) return validation_failure("Sidecar parent is not a directory");
  return FolderIdentity{facts.st_dev, facts.st_ino};
}

// Tags are read in two steps: the ids from the target's directory database, then their names from
// the library's own database. The inner block gives the first connection back before the second is
// asked for, so this never holds both.
TagSetOutcome target_tags(const ServiceContext& context, const SidecarTarget& target) {
  const auto library = context.libraries.get_library(target.library_id);
  if (!library)
    return database_failure(
        DomainError::not_found("Library '" + util::clip_for_echo(target.library_id) + "' not found or not mounted").text());

  std::vector<std::int64_t> ids;
  {
    std::optional<db::DbPool> pool;
    try {
      pool = library->directory_dbs().get_pool(target.directory_id);
    } catch (const std::exception& error) {
      return database_failure(DomainError::internal(error.what()).text());
    }
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(pool->get());
    } catch (const std::exception& error) {
      return database_failure(DomainError::from_pool(error).text());
    }
    try {
      SQLite::Statement query(**connection,
                              "SELECT tag_id FROM image_tags WHERE image_id = ?1 ORDER BY tag_id LIMIT ?2");
      query.bind(1, target.image_id);
      query.bind(2, static_cast<std::int64_t>(kExportTagLimit + 1));
      while (query.executeStep()) {
        const std::int64_t id = query.getColumn(0).getInt64();
        // The query sorts by tag_id, so repeated ids arrive next to each other and comparing with
        // the last one kept is enough. Ids 4, 4, 9 become 4, 9, which the count check against the
        // names relies on.
        if (ids.empty() || ids.back() != id) ids.push_back(id);
      }
    } catch (const SQLite::Exception& error) {
      return database_failure(DomainError::from_sqlite(error).text());
    }
  }
  if (ids.size() > kExportTagLimit)
    return database_failure(
        DomainError::invalid("Tag set exceeds the " + std::to_string(kExportTagLimit) + "-tag export limit").text());
  TagSet names;
  // An image without tags is a valid result, not a refusal; it also needs no name query, and the
  // list of placeholders is never empty.
  if (ids.empty()) return names;

  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library->pool().get());
  } catch (const std::exception& error) {
    return database_failure(DomainError::from_pool(error).text());
  }
  try {
    for (std::size_t start = 0; start < ids.size(); start += kNameChunk) {
      const std::size_t end = std::min(ids.size(), start + kNameChunk);
      std::string sql = "SELECT name FROM tags WHERE id IN (";
      for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
      sql += ") ORDER BY name";
      SQLite::Statement query(**connection, sql);
      // Parameters count from 1 within each chunk: in a second chunk starting at 500, ids[500] is
      // bound as parameter 1.
      for (std::size_t i = start; i < end; ++i) query.bind(static_cast<int>(i - start + 1), ids[i]);
      while (query.executeStep()) names.insert(query.getColumn(0).getString());
    }
  } catch (const SQLite::Exception& error) {
    return database_failure(DomainError::from_sqlite(error).text());
  }
  // An id without a row in tags simply returns no name, so a shortfall in the count is how it is
  // noticed. Refusing keeps an incomplete tag list out of the sidecar.
  if (names.size() != ids.size())
    return database_failure(DomainError::internal("Image references a missing global tag definition").text());
  return names;
}

SidecarReportEntry entry_for(const SidecarGroup& group, SidecarStatus status, std::uint64_t tags_parsed,
                             std::optional<std::string> error) {
  return SidecarReportEntry{sidecar_path_text(group.sidecar_path), group.targets, status, tags_parsed, 0,
                            std::move(error)};
}

SidecarReportEntry refused(const SidecarGroup& group, Refusal refusal) {
  return entry_for(group, refusal.status, refusal.tags_parsed, std::move(refusal.error));
}

}  // namespace

SidecarReportEntry export_sidecar_group(const ServiceContext& context, const SidecarGroup& group, bool overwrite) {
  auto checked = check_paths(group);
  if (auto* refusal = std::get_if<Refusal>(&checked)) return refused(group, std::move(*refusal));
  const auto folder = std::get<FolderIdentity>(checked);

  std::vector<TagSet> sets;
  sets.reserve(group.targets.size());
  // A single unreadable target refuses the whole group, as agreement between the sets cannot be
  // judged without it.
  for (const auto& target : group.targets) {
    auto outcome = target_tags(context, target);
    if (auto* refusal = std::get_if<Refusal>(&outcome)) return refused(group, std::move(*refusal));
    sets.push_back(std::move(std::get<TagSet>(outcome)));
  }
  // Looks for neighbours that differ; if there are none, all sets are equal. An untagged file
  // beside a tagged one counts as a conflict too. One target has no neighbour and passes.
  if (std::adjacent_find(sets.begin(), sets.end(), std::not_equal_to<>()) != sets.end())
    return entry_for(group, SidecarStatus::ConflictingMediaStem, 0,
                     "Media sharing this sidecar stem have different tag sets");
  const TagSet names = sets.empty() ? TagSet{} : std::move(sets.front());
  const std::uint64_t tag_count = names.size();

  // Rendering comes before the write, so names that cannot be put into the text format leave an
  // existing sidecar untouched. Index 1 of the result holds the error text, index 0 the bytes.
  auto rendered = render_sidecar_text(names);
  if (rendered.index() == 1) return entry_for(group, SidecarStatus::FailedValidation, tag_count, std::get<1>(rendered));
  const auto& bytes = std::get<0>(rendered);

  try {
    // An existing sidecar is reported as skipped, not as a failure, and still with the number of
    // tags found. A SidecarFileError becomes a report entry; other exceptions pass to the caller.
    switch (write_sidecar_safely(group.sidecar_path, bytes, overwrite, folder.device, folder.inode)) {
      case SidecarWriteOutcome::Written:
        return entry_for(group, SidecarStatus::Exported, tag_count, std::nullopt);
      case SidecarWriteOutcome::Exists:
        return entry_for(group, SidecarStatus::SkippedExists, tag_count, std::nullopt);
    }
  } catch (const SidecarFileError& error) {
    return entry_for(group, SidecarStatus::FailedWrite, tag_count, error.what());
  }
  return entry_for(group, SidecarStatus::FailedWrite, tag_count, "Unknown write outcome");
}

}  // namespace quillmarsh::services::wd14_sidecar
