// The parent-folder poller: every registered parent folder is looked into at
// a fixed interval (30 s by default), and each direct subfolder that no open
// library knows yet becomes a watched directory of the parent's library: a
// `watch_directories` row with the parent's settings, its directory
// database, a first `scan_directory` task, a live watch and the
// `directory_added` event. Program-owned folders (the data directory among
// them, db/owned_paths.h) are never added, nor is a subfolder that overlaps
// a watched directory (db/watched_roots.h: inside a recursive one, or
// recursive itself and holding one). Visibility is never widened by
// this: the new row takes the most restrictive `family_safe`, `lan_visible`
// and `public_access` of the parent's existing children (all off when it has
// none).
#pragma once

#include "services/directory_watcher/watcher.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::directory_watcher {

// The poller's stop. Only a flag: the poller's timer lives in its own frame,
// so nothing here outlives the async runtime it ran on.
struct PollerControl {
  std::atomic<bool> stopped{false};
  // Set once the background start has run to its end.
  std::atomic<bool> started{false};
};

// Passes every `parent_poll_interval` until stopped (seen at its next wake)
// or the state is gone.
boost::asio::awaitable<void> poll_parent_directories(std::weak_ptr<services::ServiceContext> state,
                                                     std::shared_ptr<WatchTable> watches,
                                                     std::shared_ptr<ParentTable> parent_dirs,
                                                     std::shared_ptr<PollerControl> control);

// The watched directories of every open library, by their stored path text
// and by the place it resolves to, so that a folder registered through a
// symbolic link (or with a trailing slash) is known under its real path too.
class RegisteredDirectories {
 public:
  // Reads every library; a library that cannot answer is passed over. Blocking.
  static RegisteredDirectories load(const services::ServiceContext& state);
  // `path` as stored, or resolved. Blocking (resolves `path`).
  bool contains(const std::string& path) const;
  void add(const std::string& path);

 private:
  std::set<std::string> paths_;
};

// Registers `path` under `parent_path` in `settings.library`, rereads the
// watched roots and queues its first scan; the new directory id. Throws std::exception whose text says
// what failed (the row may then exist without its scan). Blocking.
std::int64_t auto_add_directory(const services::ServiceContext& state, const std::string& path, const std::string& name,
                                const std::string& parent_path, const ParentWatchSettings& settings);

}  // namespace quillmarsh::services::directory_watcher
