/*
 * Turns an exit request without a code into a coroutine that stops the application state, sets the
 * quit flag and requests exit with code 0. That request carries a code, so handle_run_event() does
 * not start another stop.
 */
#include "app/shutdown.h"

#include "app/state.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quillmarsh::lib {

boost::asio::awaitable<void> shutdown_services(shell::Shell& shell) {
  if (auto state = shell.state().get<app::AppState>()) {
    try {
      co_await state->shutdown();
    } catch (const std::exception& e) {
      // The program still ends: a stop that failed half-way must not keep it running.
      util::log::get("quillmarsh_lib")->error("[Shutdown] Stopping services failed: {}", e.what());
    }
  }
  // Set after the stop work has ended or thrown, so second starts are still handled while it runs.
  if (auto quit = shell.state().get<QuitFlag>()) quit->quitting.store(true);
  shell.exit(0);
}

void handle_run_event(shell::Shell& shell, shell::RunEvent& event, const boost::asio::any_io_executor& runtime) {
  if (event.kind != shell::RunEvent::Kind::ExitRequested || event.exit_code) return;
  if (event.prevent_exit) event.prevent_exit();
  boost::asio::co_spawn(runtime, shutdown_services(shell), boost::asio::detached);
}

}  // namespace quillmarsh::lib
