/*
 * Turns paths into resolved text and answers from that text whether a walk or watch leaves a
 * folder out. Constructors resolve their folders once, so later checks on already resolved text
 * are plain string comparisons. The slot publishes immutable snapshots: each change builds a new
 * copy under the lock, and readers keep whichever one they fetched.
 */
#include "db/owned_paths.h"

#include <system_error>

namespace quillmarsh::db {

std::vector<std::filesystem::path> library_program_folders(const std::filesystem::path& root) {
  return {root / "thumbnails", root / "previews", root / "directories", root / "music-artwork"};
}

std::string resolve_existing_part(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  auto resolved = std::filesystem::weakly_canonical(absolute, error);
  // Fallback when links cannot be followed: "." and ".." are removed by text alone.
  if (error) resolved = absolute.lexically_normal();
  // Matching is textual, so "/a/b/" must become "/a/b"; the size check keeps "/" whole.
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string resolve_parent_part(const std::filesystem::path& folder) {
  const auto name = folder.filename();
  std::string parent = resolve_existing_part(folder.parent_path());
  if (parent != "/") parent += '/';
  return parent + name.string();
}

namespace {

// Whether `resolved` is `folder` or lies below it, by whole components.
bool within(std::string_view folder, std::string_view resolved) {
  if (!resolved.starts_with(folder)) return false;
  // The next character must be a separator: "/a/b" holds "/a/b/c" but not "/a/bc".
  return resolved.size() == folder.size() || resolved[folder.size()] == '/';
}

}  // namespace

WatchedRoots::WatchedRoots(const std::vector<Root>& roots) {
  for (const auto& root : roots) {
    if (root.folder.empty()) continue;
    auto [at, added] = roots_.try_emplace(resolve_existing_part(root.folder), root.recursive);
    // Two entries can resolve to one folder through a link, so the flags are merged whatever their
    // order.
    if (!added) at->second = at->second || root.recursive;
  }
}

bool WatchedRoots::covers_resolved(std::string_view resolved) const {
  if (roots_.empty() || resolved.empty()) return false;
  // An exact match counts even for a flat root; the flag matters only for folders above.
  if (roots_.find(resolved) != roots_.end()) return true;
  // Every folder above, nearest first: "/a/b/c" asks "/a/b", "/a" and "/".
  for (std::size_t end = resolved.rfind('/'); end != std::string_view::npos; end = resolved.rfind('/', end - 1)) {
    const std::string_view above = end == 0 ? resolved.substr(0, 1) : resolved.substr(0, end);
    if (auto found = roots_.find(above); found != roots_.end() && found->second) return true;
    // Without this stop, end - 1 would wrap around and the search would restart from the last
    // separator forever.
    if (end == 0) break;
  }
  return false;
}

ProgramOwnedPaths::ProgramOwnedPaths(const std::vector<std::filesystem::path>& folders,
                                     const std::vector<std::filesystem::path>& admitted) {
  for (const auto& folder : folders) {
    auto resolved = resolve_existing_part(folder);
    // The file-system root is nobody's data directory; owning it would hide everything.
    if (resolved.empty() || resolved == "/") continue;
    folders_.push_back(std::move(resolved));
  }
  for (const auto& folder : admitted) {
    // A path ending in a separator has no last component to admit, so it is skipped.
    if (folder.filename().empty()) continue;
    admitted_.push_back(resolve_parent_part(folder));
  }
}

bool ProgramOwnedPaths::owns_resolved(std::string_view resolved) const {
  // Admitted folders lie inside owned ones, so they must be tested first.
  for (const auto& folder : admitted_)
    if (within(folder, resolved)) return false;
  for (const auto& folder : folders_)
    if (within(folder, resolved)) return true;
  return false;
}

bool ProgramOwnedPaths::owns(const std::filesystem::path& path) const {
  if (folders_.empty()) return false;
  return owns_resolved(resolve_existing_part(path));
}

bool ProgramOwnedPaths::leaves_out(std::string_view resolved, bool through_link) const {
  return owns_resolved(resolved) || (through_link && watched_->covers_resolved(resolved));
}

std::shared_ptr<const ProgramOwnedPaths> ProgramOwnedPaths::with_watched_roots(
    std::shared_ptr<const WatchedRoots> roots) const {
  auto copy = std::make_shared<ProgramOwnedPaths>(*this);
  // Null becomes an empty set, because leaves_out dereferences watched_ unchecked.
  copy->watched_ = roots ? std::move(roots) : std::make_shared<const WatchedRoots>();
  return copy;
}

std::shared_ptr<const ProgramOwnedPaths> ProgramOwnedSlot::get() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void ProgramOwnedSlot::set(std::shared_ptr<const ProgramOwnedPaths> paths) {
  std::lock_guard lock(mutex_);
  // Roots carried by `paths` itself are replaced by the slot's; `paths` must not be null.
  paths_ = paths->with_watched_roots(roots_);
}

void ProgramOwnedSlot::refresh_watched_roots(const std::function<std::vector<WatchedRoots::Root>()>& read) {
  // Taken before mutex_ and held during `read`, which therefore must not call this method again.
  std::lock_guard refreshing(refreshing_);
  auto roots = std::make_shared<const WatchedRoots>(read());
  std::lock_guard lock(mutex_);
  roots_ = roots;
  // Uses paths_ as it is now, so a set() made during `read` is kept.
  paths_ = paths_->with_watched_roots(std::move(roots));
}

}  // namespace quillmarsh::db
