// The page's questions about the program's own HTTP server (the "backend"):
// whether it runs, where, with which data directory; its restart; and
// opening a file's folder in the desktop's file manager.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::commands {

// {running: true, port, healthy: true, mode: "embedded", data_dir} with the
// data directory as text (invalid UTF-8 replaced).
nlohmann::json backend_status(const app::AppState& state);

// Whether the server has bound its socket (and is bound now).
bool backend_health_check(const app::AppState& state);

// {local_network_enabled: false, public_network_enabled: false}, always.
nlohmann::json backend_network_settings();

// "127.0.0.1", always.
std::string_view backend_local_ip();

// The path without its final component, taken from the text alone ("/a/b/"
// gives "/a", "a" gives ""); nothing for "/" and "".
std::optional<std::filesystem::path> folder_of(std::string_view path);

// The folder of `path` made canonical, when it is an existing directory;
// nothing otherwise (no folder, missing, a file, unresolvable).
std::optional<std::filesystem::path> existing_folder_of(std::string_view path);

// Starts xdg-open on the canonical folder of `path`, with /dev/null as its
// input, without waiting for it; nothing when `path` has no folder that is
// an existing directory. Throws CommandError with the system's text
// when xdg-open cannot be started.
void show_in_folder(std::string_view path);

}  // namespace quillmarsh::commands
