// Start on login: an XDG autostart entry ("<config dir>/autostart/<name>.desktop")
// that runs the current executable. Enabled means the entry exists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::shell::autostart {

// The entry of application `name` under `config_dir` ($XDG_CONFIG_HOME).
std::filesystem::path entry_path(const std::filesystem::path& config_dir, std::string_view name);

// The entry's text: a desktop entry whose Exec line runs `executable`
// (quoted as the desktop-entry rules ask, so any path works).
std::string entry_text(std::string_view name, const std::filesystem::path& executable);

bool is_enabled(const std::filesystem::path& entry);
// Both throw std::runtime_error with the system's text.
void enable(const std::filesystem::path& entry, std::string_view name, const std::filesystem::path& executable);
void disable(const std::filesystem::path& entry);

}  // namespace quillmarsh::shell::autostart
