/*
 * Opens folders first and judges them afterwards: a path becomes a descriptor, and the place that
 * descriptor really has is compared with the WritePlaces. hold_folder does this for folders and
 * can make missing ones, hold_file builds on it for one name in a folder, and hold_real_file runs
 * hold_file again on a link's target. Folder failures travel through errno, so it has to be read
 * before another call can change it.
 */
#include "services/file_tracker/contained_ops.h"

#include "services/file_tracker/dumpster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillmarsh::services::file_tracker {
namespace {

namespace fs = std::filesystem;

// Absolute, "." and ".." folded, no trailing separator.
fs::path normal_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "/a/b/" normalises with an empty file name, so its parent "/a/b" is taken; "/" has no relative
  // part and stays as it is.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

bool is_plain_name(const fs::path& component) {
  return !component.empty() && component != "." && component != ".." && component != "/";
}

// Takes ownership of `fd`, which is closed again on refusal. `must_be_allowed` is false only for
// the starting folder of a creation, which may merely be on the way to a dumpster.
std::optional<HeldFolder> held(util::UniqueFd fd, const WritePlaces& places, bool must_be_allowed) {
  auto where = containment::descriptor_path(fd.get());
  if (!where) {
    errno = ENOENT;
    return std::nullopt;
  }
  if (must_be_allowed && !places.allows_folder(*where)) {
    errno = EACCES;
    return std::nullopt;
  }
  return HeldFolder{std::move(fd), std::move(*where)};
}

}  // namespace

WritePlaces WritePlaces::of_library(const db::library::Library& library) {
  return WritePlaces(containment::load_watched_folders(library));
}

void WritePlaces::allow_dumpster(const fs::path& dumpster) {
  const fs::path normal = normal_form(dumpster);
  // The root is dropped without an error, since every absolute path lies within it and all folders
  // would become writable.
  if (!normal.is_absolute() || !normal.has_relative_path()) return;
  const auto parent = containment::resolve_fully(normal.parent_path());
  // With /pics a link to /mnt/p, "/pics/dumpster" is kept as "/mnt/p/dumpster". If the parent does
  // not resolve, the normalised text is kept.
  dumpsters_.push_back(parent ? fs::path(*parent) / normal.filename() : normal);
}

bool WritePlaces::allows_folder(std::string_view folder) const {
  if (folders_.covers_folder(folder)) return true;
  const fs::path path(folder);
  return std::any_of(dumpsters_.begin(), dumpsters_.end(),
                     [&](const fs::path& dumpster) { return lies_within(dumpster, path); });
}

bool WritePlaces::leads_to_dumpster(std::string_view folder) const {
  const fs::path path(folder);
  // The arguments are the reverse of those in allows_folder: for a dumpster /mnt/d/x, both /mnt
  // and /mnt/d lead to it, while /mnt/e does not.
  return std::any_of(dumpsters_.begin(), dumpsters_.end(),
                     [&](const fs::path& dumpster) { return lies_within(path, dumpster); });
}

fs::path HeldFolder::via(std::string_view name) const {
  // Descriptor 7 and "a.png" give "/proc/self/fd/7/a.png", which works only in this process and
  // while `fd` stays open.
  return fs::path("/proc/self/fd") / std::to_string(fd.get()) / std::string(name);
}

std::optional<HeldFolder> hold_folder(const WritePlaces& places, const fs::path& folder, bool create) {
  const fs::path normal = normal_form(folder);
  if (!normal.is_absolute()) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (!create) {
    util::UniqueFd fd(::open(normal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return held(std::move(fd), places, true);
  }
  // The deepest folder that exists is opened (links above it followed, as
  // the places are judged by where it really is); what is missing below it
  // is made one component at a time, never through a link.
  std::vector<fs::path> missing;
  // For /w/dumpster/a with only /w present, the loop collects "a", then "dumpster", and stops at
  // /w; the names are later walked in reverse.
  fs::path existing = normal;
  util::UniqueFd fd;
  for (;;) {
    fd.reset(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) break;
    // Only a missing folder sends the search upwards. Any other error, or reaching the root, ends
    // it with errno as open left it.
    if (errno != ENOENT || !existing.has_relative_path()) return std::nullopt;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto base = held(std::move(fd), places, false);
  if (!base) return std::nullopt;
  // Judged before the first mkdirat, so a refusal here leaves no new folder behind.
  if (!missing.empty() && !places.allows_folder(base->where) && !places.leads_to_dumpster(base->where)) {
    errno = EACCES;
    return std::nullopt;
  }
  util::UniqueFd current = std::move(base->fd);
  for (auto component = missing.rbegin(); component != missing.rend(); ++component) {
    if (!is_plain_name(*component)) {
      errno = EINVAL;
      return std::nullopt;
    }
    // EEXIST is accepted because another process may have made the folder meanwhile; if the name
    // is a link instead, the O_NOFOLLOW open below fails.
    if (::mkdirat(current.get(), component->c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    util::UniqueFd next(
        ::openat(current.get(), component->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    current = std::move(next);
  }
  // The folder reached is judged once more, now strictly: one that only leads to a dumpster is
  // refused.
  return held(std::move(current), places, true);
}

HeldFile hold_file(const WritePlaces& places, const fs::path& file) {
  HeldFile out;
  const fs::path normal = normal_form(file);
  // The result stays Missing with no folder, so via() and real() must not be called on it.
  if (!normal.is_absolute() || !is_plain_name(normal.filename())) return out;
  out.name = normal.filename().string();
  auto folder = hold_folder(places, normal.parent_path(), false);
  if (!folder) {
    out.state = errno == EACCES ? HeldFileState::Outside : HeldFileState::Missing;
    return out;
  }
  struct stat info {};
  if (::fstatat(folder->fd.get(), out.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // The folder is handed over although the name is absent, which separates this case from a
    // missing folder.
    out.folder = std::move(folder);
    return out;
  }
  out.state = HeldFileState::Present;
  if (S_ISLNK(info.st_mode)) {
    // A link counts only when what it names, resolved, lies in the places.
    util::UniqueFd target(::openat(folder->fd.get(), out.name.c_str(), O_PATH | O_CLOEXEC));
    // O_PATH follows the link without opening the file's content. A dangling link gives no
    // descriptor and ends as Missing.
    const auto where = target ? containment::descriptor_path(target.get()) : std::nullopt;
    if (!where) {
      out.state = HeldFileState::Missing;
    } else {
      const fs::path real(*where);
      if (!places.allows_folder(real.parent_path().string())) out.state = HeldFileState::Outside;
    }
  }
  out.folder = std::move(folder);
  return out;
}

HeldFile hold_real_file(const WritePlaces& places, const fs::path& file) {
  auto first = hold_file(places, file);
  if (!first.present()) return first;
  struct stat info {};
  if (::fstatat(first.folder->fd.get(), first.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    first.state = HeldFileState::Missing;
    return first;
  }
  if (!S_ISLNK(info.st_mode)) return first;
  // Resolved through the held descriptor, so renaming the folder meanwhile does not change which
  // link is read.
  const auto target = containment::resolve_fully(first.via());
  if (!target) {
    first.state = HeldFileState::Missing;
    return first;
  }
  auto second = hold_file(places, *target);
  // A link to a link is not followed twice.
  if (second.present() && ::fstatat(second.folder->fd.get(), second.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode))
    second.state = HeldFileState::Outside;
  return second;
}

int remove_held_file(const HeldFile& file) {
  if (!file.folder) return ENOENT;
  // With flags 0, unlinkat removes a file or link but not a directory. `state` is not consulted,
  // only whether a folder is held.
  return ::unlinkat(file.folder->fd.get(), file.name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace quillmarsh::services::file_tracker
