// The background services that come up after the setup step, strictly one
// after the other: the library auto-mount pass, the asset-scope pass, the
// task queue (stuck tasks reset, workers started). A failing stage is logged
// and the next one runs. The directory watcher (after the asset scope) and
// the resume of previously enabled addons (after the task queue) join this
// sequence when those services exist.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quillmarsh::server {
struct AppState;
}

namespace quillmarsh::lib {

// Spawned once by the setup step on the async runtime and never awaited.
boost::asio::awaitable<void> run_startup_services(std::shared_ptr<server::AppState> state);

}  // namespace quillmarsh::lib
