// The orderly stop: the one way the program ends. The tray's "quit", the
// page's quit_app and an exit request of the shell that carries no code (the
// window manager's, SIGTERM, SIGINT) all run it: the stop work of the
// application state (at most once per process), then the quit flag, then an
// exit request with code 0, which the run-event handler lets through.
#pragma once

#include "shell/shell.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>

namespace quillmarsh::lib {

// Registered with the shell by the setup step, false at start. Once true,
// windows really close and a second start is ignored.
struct QuitFlag {
  std::atomic<bool> quitting{false};
};

// Runs the stop work of the registered application state (when there is
// one), sets the quit flag (when registered) and asks the shell to exit with
// code 0. Reports nothing; any number may run at once.
boost::asio::awaitable<void> shutdown_services(shell::Shell& shell);

// An exit request without a code is refused and the orderly stop started on
// `runtime` instead; a request with a code (the stop's own) passes; other run
// events are ignored.
void handle_run_event(shell::Shell& shell, shell::RunEvent& event, const boost::asio::any_io_executor& runtime);

}  // namespace quillmarsh::lib
