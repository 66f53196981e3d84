// The program's HTTP service: the router of every API area with its layers,
// and the resources and listener binding the server gets from the program's
// state. The server itself knows neither the routes nor the state.
#pragma once

#include "app/state.h"
#include "server/server.h"
#include "server/static_files.h"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmarsh::app {

// The router of the whole program, with its layers. `frontend_dir`, when it
// exists, is served as the single-page page; without it, `embedded_page`
// (the page compiled into the program) when given.
std::shared_ptr<const server::HttpService> build_service(
    std::shared_ptr<AppState> state, std::optional<std::filesystem::path> frontend_dir,
    std::shared_ptr<const server::EmbeddedFiles> embedded_page = nullptr);

// What a service gets from the state: the state itself (for handlers), its
// blocking pool, the data directory as the spool folder and the connection
// limits its settings.json asks for. A null state gives the defaults.
server::ServiceResources service_resources(const std::shared_ptr<AppState>& state);

// The program's listener over the state: its port and running flag, its data
// directory's settings, and build_service for each socket it binds.
std::shared_ptr<server::HttpListener> make_listener(
    boost::asio::any_io_executor runtime, std::shared_ptr<AppState> state,
    std::optional<std::filesystem::path> frontend_dir,
    std::shared_ptr<const server::EmbeddedFiles> embedded_page = nullptr);

}  // namespace quillmarsh::app
