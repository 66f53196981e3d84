// The parent-folder poller: every registered parent folder is looked into at
// a fixed interval (30 s by default), and each direct subfolder that no open
// library knows yet becomes a watched directory of the parent's library: a
// `watch_directories` row with the parent's settings, its directory
// database, a first `scan_directory` task, a live watch and the
// `directory_added` event. Visibility is never widened by this: the new row
// takes the most restrictive `family_safe`, `lan_visible` and
// `public_access` of the parent's existing children (all off when it has
// none).
#pragma once

#include "services/directory_watcher/watcher.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace quillmarsh::services::directory_watcher {

// The poller's stop: its timer lives on its own strand, so stop() can cancel
// the wait from any thread.
struct PollerControl : std::enable_shared_from_this<PollerControl> {
  explicit PollerControl(const boost::asio::any_io_executor& runtime)
      : strand(boost::asio::make_strand(runtime)), timer(strand) {}
  void stop();

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

// Runs on `control->strand` until stopped or the state is gone.
boost::asio::awaitable<void> poll_parent_directories(std::weak_ptr<server::AppState> state,
                                                     std::shared_ptr<WatchTable> watches,
                                                     std::shared_ptr<ParentTable> parent_dirs,
                                                     std::shared_ptr<PollerControl> control);

// Whether any open library has a watched directory with exactly this path text. Blocking.
bool is_directory_registered(const server::AppState& state, const std::string& path);

// Registers `path` under `parent_path` in `settings.library` and queues its
// first scan; the new directory id. Throws std::exception whose text says
// what failed (the row may then exist without its scan). Blocking.
std::int64_t auto_add_directory(const server::AppState& state, const std::string& path, const std::string& name,
                                const std::string& parent_path, const ParentWatchSettings& settings);

}  // namespace quillmarsh::services::directory_watcher
