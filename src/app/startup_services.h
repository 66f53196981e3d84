// The background services that come up after the setup step, strictly one
// after the other: the library auto-mount pass, the removal of temporary
// files that a killed process left among the thumbnails and preview frames
// of every open library (and the unfinished online-import downloads of the
// data directory), the asset-scope pass, the directory watcher (which
// sets itself up in the background), the task queue (duplicate open tasks
// folded, stuck tasks reset, workers started). A failing stage is logged and
// the next one runs. The resume of previously enabled addons (after the task
// queue) joins this sequence when that service exists.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::lib {

// Spawned once by the setup step on the async runtime and never awaited.
boost::asio::awaitable<void> run_startup_services(std::shared_ptr<app::AppState> state);

}  // namespace quillmarsh::lib
