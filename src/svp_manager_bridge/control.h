// SVP Manager's way in: an mpv-compatible JSON line protocol on a Unix
// socket that only the process playing the active video may use.
#pragma once

#include "svp_manager_bridge/host_context.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace quillmarsh::shell {
class Shell;
}

namespace quillmarsh::svp_manager_bridge {

// Serves the control socket until an error ends it (thrown); returns when
// another process already answers on the path. Connections get tasks of
// their own on the same executor; admissions and filter changes run their
// locked step on `blocking` (they read PID files, snapshots and sync files).
boost::asio::awaitable<void> run_control_listener(SvpHostContext context, shell::Shell& shell,
                                                  boost::asio::thread_pool& blocking);

// Starts run_control_listener on `executor` and returns at once; its error is
// logged as "[SVPManager] bridge unavailable: <error>" and the bridge is not
// started again.
void spawn_svp_manager_bridge(SvpHostContext context, shell::Shell& shell, boost::asio::any_io_executor executor,
                              boost::asio::thread_pool& blocking);

}  // namespace quillmarsh::svp_manager_bridge
