/*
 * Builds the shared context, supplying a settings store and a thread count where the caller gives
 * none.
 */
#include "services/context.h"

#include <algorithm>
#include <thread>

namespace quillmarsh::services {
namespace {

// hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that.
std::size_t blocking_thread_count(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

// Members initialise in their declared order: the settings need the libraries, and music_updates
// needs the events and the pool.
ServiceContext::ServiceContext(db::library::LibraryHandle primary, std::shared_ptr<config::SettingsStore> store,
                               std::size_t blocking_threads)
    : libraries(std::move(primary)),
      settings(store ? std::move(store) : std::make_shared<config::SettingsStore>(libraries.primary()->root())),
      events(events::make_event_channels()),
      blocking_pool(std::make_shared<boost::asio::thread_pool>(blocking_thread_count(blocking_threads))),
      music_updates(std::make_shared<MusicUpdates>(events.library, blocking_pool->get_executor())) {}

void ServiceContext::allow_asset_directory(std::string_view) const {}

}  // namespace quillmarsh::services
