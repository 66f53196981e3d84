// Process entry. Until the desktop window lands, the program runs headless:
// it checks and opens the library in its data directory and serves the HTTP
// API on loopback (port 8790 unless QUILLMARSH_PORT says otherwise) until it
// is interrupted.
#include "app/startup_config.h"
#include "db/resilience.h"
#include "server/server.h"
#include "server/state.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  using namespace quillmarsh;

  std::shared_ptr<server::AppState> state;
  try {
    auto data_dir = lib::resolve_storage_dir();
    util::log::install_default_sinks(data_dir / "logs" / "quillmarsh.log");
    auto port = lib::resolve_server_port();
    if (db::resilience::check_library_database(data_dir / "library.db"))
      util::log::get("quillmarsh_lib")
          ->warn("[Startup] Main database sidecars were quarantined; SQLite will rebuild from the main file");
    state = server::AppState::create(data_dir, port);
    util::log::get("quillmarsh_lib")->info("[Startup] Data dir: {}", data_dir.string());
    services::task_queue::start_task_queue(state);
  } catch (const std::exception& e) {
    std::cerr << "Failed to initialize app state: " << e.what() << std::endl;
    return 101;
  }

  boost::asio::io_context runtime;
  boost::asio::signal_set stop_signals(runtime, SIGINT, SIGTERM);
  stop_signals.async_wait([&](const boost::system::error_code&, int) { runtime.stop(); });
  boost::asio::co_spawn(runtime, server::server_task(state, std::nullopt), boost::asio::detached);

  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { runtime.run(); });
  runtime.run();
  for (auto& worker : workers) worker.join();
  services::task_queue::stop_task_queue(*state);
  return 0;
}
