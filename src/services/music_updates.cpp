/*
 * Spaces out the music events of each library so that a burst of changes gives few sends.
 * changed() decides under the mutex whether to send now, start a timer or do nothing, and the
 * timer's handler ends in send_scheduled(), which updates the same per-library state and sends.
 * The mutex guards that state only; both paths release it before send().
 */
#include "services/music_updates.h"

#include <boost/asio/steady_timer.hpp>

namespace quillmarsh::services {

MusicUpdates::MusicUpdates(events::EventSender sender, boost::asio::any_io_executor executor,
                           std::chrono::milliseconds window)
    : sender_(std::move(sender)), executor_(std::move(executor)), window_(window) {}

void MusicUpdates::changed(const std::string& library_uuid) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    std::lock_guard lock(mutex_);
    LibraryState& library = libraries_[library_uuid];
    if (library.scheduled) return;
    if (library.ever_sent && now - library.last_sent < window_) {
      library.scheduled = true;
      // With a 1000 ms window and a send at 0 ms, a change at 300 ms sets the due time to 1000 ms,
      // not 1300 ms.
      due = library.last_sent + window_;
    } else {
      library.ever_sent = true;
      library.last_sent = now;
    }
  }
  if (!due) {
    // Outside the lock: a send takes the channel's own lock.
    send(library_uuid);
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, *due);
  std::weak_ptr<MusicUpdates> self = weak_from_this();
  // The handler holds its own copy of the timer pointer, since a timer destroyed when this method
  // returns would cancel its wait.
  timer->async_wait([timer, self, library_uuid](const boost::system::error_code& error) {
    if (error) return;
    if (auto updates = self.lock()) updates->send_scheduled(library_uuid);
  });
}

void MusicUpdates::send_scheduled(const std::string& library_uuid) {
  {
    std::lock_guard lock(mutex_);
    LibraryState& library = libraries_[library_uuid];
    // Cleared before the send, so a change that arrives during it schedules another event instead
    // of being taken as covered.
    library.scheduled = false;
    library.last_sent = std::chrono::steady_clock::now();
  }
  send(library_uuid);
}

void MusicUpdates::send(const std::string& library_uuid) const {
  events::broadcast_event(sender_, events::kMusicUpdated, nlohmann::json{{"library_id", library_uuid}});
}

}  // namespace quillmarsh::services
