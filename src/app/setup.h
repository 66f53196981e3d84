// The setup step: what turns the bare window shell into the running program.
// Called once by the shell, on its main thread, after the main window exists:
// logging, data directory, port, database check, application state, the
// state registrations, the HTTP server and the start-up services on the async
// runtime, the start-up media file, the main web view's policy and the tray.
// Nothing here waits for an outside program: the start-up media file is
// checked (and a video probed) on the blocking pool, and the request to load
// the desktop's status-notifier watcher runs there too.
#pragma once

#include "server/static_files.h"
#include "shell/shell.h"
#include "svp_manager_bridge/host_context.h"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::lib {

struct SetupInput {
  svp_manager_bridge::SvpHostContext svp_host;
  // The process arguments without the program path.
  std::vector<std::string> arguments;
  boost::asio::any_io_executor runtime;
  // The page compiled into the program, which the HTTP server answers when
  // no page folder is found beside it (a copied or installed program).
  std::shared_ptr<const server::EmbeddedFiles> embedded_page{};
};

// Registers with the shell's state registry, in this order: the
// app::AppState, the SvpHostContext, the direct_file::StartupMediaState,
// the native_video::NativeVideoState, the server::HttpListener and the
// QuitFlag. Throws std::runtime_error (the shell stops with "Failed to setup
// app: " + what()) when the data directory cannot be had ("User storage
// directory is unavailable", "Cannot create application storage: ..."), the
// state cannot be built ("Failed to initialize app state: ...") or the tray
// cannot be made. A busy port is not an error: the window opens and the
// server stays down.
void setup_app(shell::Shell& shell, SetupInput input);

// Rust-style debug text of an optional path, for the start-up log line:
// None, or Some("...") with backslash escapes.
std::string describe_optional_path(const std::optional<std::filesystem::path>& path);

}  // namespace quillmarsh::lib
