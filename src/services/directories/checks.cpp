#include "services/directories/checks.h"

#include "db/owned_paths.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <fmt/format.h>

namespace quillmarsh::services::directories {

using util::DomainError;

void check_directory_name(std::string_view name) {
  if (util::trim_unicode_whitespace(name).empty()) throw DomainError::invalid("Name must not be empty");
  // Code points: every byte that does not continue a UTF-8 sequence begins one.
  std::size_t characters = 0;
  for (const char byte : name)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++characters;
  if (characters > NAME_MAX_CHARACTERS)
    throw DomainError::invalid(fmt::format("Name is too long (at most {} characters)", NAME_MAX_CHARACTERS));
}

void refuse_overlapping_folder(const services::ServiceContext& state, const std::filesystem::path& canonical, bool recursive,
                               const std::optional<db::WatchedFolderKey>& except) {
  const auto watched = db::read_watched_folders(state.libraries);
  const auto data_dir = db::resolve_existing_part(state.data_dir());
  const auto overlap =
      db::find_overlap(watched, util::utf8_lossy(canonical.native()), canonical.native(), recursive, except, data_dir);
  if (!overlap) return;
  switch (overlap->kind) {
    case db::OverlapKind::Same:
      throw DomainError::invalid("Directory already added");
    case db::OverlapKind::Inside:
      throw DomainError::invalid(
          fmt::format("Folder is inside the watched folder: {}", util::clip_for_echo(overlap->other.path)));
    case db::OverlapKind::Contains:
      throw DomainError::invalid(
          fmt::format("Folder contains the watched folder: {}", util::clip_for_echo(overlap->other.path)));
  }
}

std::unique_lock<std::mutex> hold_placement() {
  static std::mutex placement;
  return std::unique_lock(placement);
}

}  // namespace quillmarsh::services::directories
