// Tells open pages that a library's music index changed: the event
// `music_updated` {"library_id": <uuid>} on the library channel.
//
// The watcher, rescans and directory changes may change the index once per
// file, hundreds of times a second, and a page refetches on every event. So
// the events of one library are coalesced: a change with no event sent in
// the last window and none scheduled is announced at once; a change inside
// the window schedules one event at the window's end, and a change while
// one is scheduled adds nothing. The last change is thus always announced,
// at most one window late.
//
// Thread-safe: changed() may be called from any thread and never waits for
// the event's receivers. Scheduled sends run on `executor`, whose pending
// work must be dropped or run before it goes (a joined thread pool does
// that); a send due after this object is gone is skipped. Make it with
// std::make_shared: scheduled sends hold it weakly.
#pragma once

#include "services/events.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillmarsh::services {

class MusicUpdates : public std::enable_shared_from_this<MusicUpdates> {
 public:
  static constexpr std::chrono::milliseconds kDefaultWindow{1000};

  MusicUpdates(events::EventSender sender, boost::asio::any_io_executor executor,
               std::chrono::milliseconds window = kDefaultWindow);

  // The music index of the library with `library_uuid` changed.
  void changed(const std::string& library_uuid);

 private:
  struct LibraryState {
    bool ever_sent = false;
    std::chrono::steady_clock::time_point last_sent;
    bool scheduled = false;
  };

  void send(const std::string& library_uuid) const;
  void send_scheduled(const std::string& library_uuid);

  events::EventSender sender_;
  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, LibraryState> libraries_;
};

}  // namespace quillmarsh::services
