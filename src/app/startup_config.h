// Where the program keeps its data and which port it serves on, as the
// environment says at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmarsh::lib {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 8790;

// QUILLMARSH_PORTABLE_DATA when set (even empty; used as given), else
// $HOME/.quillmarsh (the account's home directory when HOME is unset or
// empty). The directory is created when missing, mode 0700 for the
// directory itself; an existing one with a wider mode is narrowed to 0700,
// with a warning that names it. Throws std::runtime_error: "User storage
// directory is unavailable" or "Cannot create application storage: <system
// text>".
std::filesystem::path resolve_storage_dir();

// QUILLMARSH_PORT as a decimal port: an optional "+" then digits only, 1 to
// 65535; anything else (absent, not UTF-8, blanks, signs, 0, overflow) gives
// 8790. Never fails.
std::uint16_t resolve_server_port();

// The port the server is started on: 0 (a free port the kernel chooses; the
// listener logs and reports the one it got) when QUILLMARSH_TEST_ANY_PORT is
// "1", so that test runs side by side never race for a port; otherwise
// resolve_server_port().
std::uint16_t resolve_startup_port();

// The home directory of the real user's account record; empty when there is
// none.
std::filesystem::path account_home_directory();

// The directory of the running executable, when it can be read.
std::optional<std::filesystem::path> executable_directory();

// The web UI files to serve over HTTP, first that qualifies:
// `resource_dir`/frontend/dist when it holds a regular file index.html;
// `executable_dir`/frontend/dist when it exists; the executable directory's
// parent joined with frontend/dist when it exists. Nothing otherwise.
std::optional<std::filesystem::path> resolve_frontend_dir(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir);

}  // namespace quillmarsh::lib
