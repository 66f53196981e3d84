// The library's event stream as the page reads it, and the short watcher and
// queue timings under which the integration tests see a change reach it.
#pragma once

#include "services/directory_watcher/event_handling.h"
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "support/test_server.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quillmarsh::test {

// Opens /api/library/events (as this machine unless `extra_head` carries
// other header lines, each ending in "\r\n") and reads up to the first frame,
// so that events sent from now on reach the connection.
ClientConnection open_event_stream(TestServer& server, const std::string& extra_head = "");

// Opens /api/settings/migration/events the same way: events of the
// migration channel sent from now on reach the connection.
ClientConnection open_migration_event_stream(TestServer& server, const std::string& extra_head = "");

// The data of the first event of `type` the stream brings within ten seconds
// (null, and a failed test, without one).
nlohmann::json next_event(ClientConnection& stream, const std::string& type);

// Starts the directory watcher and waits (up to 30 s) until its background
// start has finished, so that folders a test adds afterwards are not also
// picked up by the start's own pass over the stored folders.
std::shared_ptr<services::directory_watcher::DirectoryWatcher> start_watcher(
    const std::shared_ptr<services::ServiceContext>& state, boost::asio::any_io_executor runtime,
    services::directory_watcher::WatcherTimings timings = {});

// Delays short enough that a test waits well under a second for an import.
inline services::directory_watcher::WatcherTimings quick_watcher_timings() {
  using namespace std::chrono_literals;
  services::directory_watcher::WatcherTimings timings;
  timings.import_delay = 100ms;
  timings.size_check_interval = 50ms;
  timings.unsettled_wait = 100ms;
  timings.busy_retry_step = 50ms;
  timings.music_delay = 100ms;
  return timings;
}

// One worker that looks for new tasks often.
inline services::task_queue::QueueOptions quick_queue_options() {
  using namespace std::chrono_literals;
  services::task_queue::QueueOptions options;
  options.worker_count = 1;
  options.timings.idle_wait = 50ms;
  return options;
}

}  // namespace quillmarsh::test
