/*
 * Judges a name or a folder before it becomes a watched directory, and reports each refusal by
 * throwing. The name check works on the text alone. The folder check reads the watched folders,
 * has them searched for an overlap, then picks its message by the kind of overlap and by what the
 * viewer may see. A caller takes the lock from hold_placement before the folder check and keeps it
 * through the write.
 */
#include "services/directories/checks.h"

#include "db/owned_paths.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <fmt/format.h>

namespace quillmarsh::services::directories {

using util::DomainError;

void check_directory_name(std::string_view name) {
  // Trimming decides emptiness alone: 250 letters with 6 spaces around them count as 256
  // characters below and are refused.
  if (util::trim_unicode_whitespace(name).empty()) throw DomainError::invalid("Name must not be empty");
  // Code points: every byte that does not continue a UTF-8 sequence begins one.
  std::size_t characters = 0;
  // "é" is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so 255 of them
  // pass at 510 bytes.
  for (const char byte : name)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++characters;
  if (characters > NAME_MAX_CHARACTERS)
    throw DomainError::invalid(fmt::format("Name is too long (at most {} characters)", NAME_MAX_CHARACTERS));
}

void refuse_overlapping_folder(const services::ServiceContext& state, const std::filesystem::path& canonical, bool recursive,
                               const std::optional<db::WatchedFolderKey>& except,
                               const std::optional<visibility::Viewer>& viewer) {
  const auto watched = db::read_watched_folders(state.libraries);
  const auto data_dir = db::resolve_existing_part(state.data_dir());
  // The folder goes in as text and as native bytes, because the lossy conversion can alter a name
  // that is not valid UTF-8.
  const auto overlap =
      db::find_overlap(watched, util::utf8_lossy(canonical.native()), canonical.native(), recursive, except, data_dir);
  if (!overlap) return;
  // A folder the caller may not see is not named.
  const auto named = [&]() -> std::string {
    // Empty text means "do not name it". A library that can no longer be found counts as not
    // visible.
    if (viewer && !viewer->unrestricted()) {
      const auto library = state.libraries.get_library(overlap->other.library_id);
      if (!library || !visibility::is_directory_visible(*library, overlap->other.id, *viewer)) return {};
    }
    return util::clip_for_echo(overlap->other.path);
  };
  switch (overlap->kind) {
    case db::OverlapKind::Same:
      throw DomainError::invalid("Directory already added");
    case db::OverlapKind::Inside: {
      const auto other = named();
      throw DomainError::invalid(other.empty() ? std::string("Folder is inside a watched folder")
                                               : fmt::format("Folder is inside the watched folder: {}", other));
    }
    case db::OverlapKind::Contains: {
      const auto other = named();
      throw DomainError::invalid(other.empty() ? std::string("Folder contains a watched folder")
                                               : fmt::format("Folder contains the watched folder: {}", other));
    }
  }
}

std::unique_lock<std::mutex> hold_placement() {
  // One mutex for the whole process. It is not recursive, so a thread already holding the lock
  // must not call this again.
  static std::mutex placement;
  return std::unique_lock(placement);
}

}  // namespace quillmarsh::services::directories
