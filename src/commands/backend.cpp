#include "commands/backend.h"

#include "commands/arguments.h"
#include "app/state.h"
#include "util/process.h"
#include "util/text.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quillmarsh::commands {

nlohmann::json backend_status(const app::AppState& state) {
  return {{"running", true},
          {"port", state.port.load()},
          {"healthy", true},
          {"mode", "embedded"},
          {"data_dir", util::utf8_lossy(state.data_dir().native())}};
}

bool backend_health_check(const app::AppState& state) { return state.server_running.load(); }

nlohmann::json backend_network_settings() {
  return {{"local_network_enabled", false}, {"public_network_enabled", false}};
}

std::string_view backend_local_ip() { return "127.0.0.1"; }

std::optional<std::filesystem::path> folder_of(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    // Repeated separators, a trailing one and inner "." name no component.
    if (!part.empty() && (part != "." || (parts.empty() && !absolute))) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string folder = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) folder += '/';
    folder += parts[i];
  }
  return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> existing_folder_of(std::string_view path) {
  auto folder = folder_of(path);
  if (!folder || folder->empty()) return std::nullopt;
  // Only a real directory, named by its resolved absolute path: a "folder"
  // that is really a file (a .desktop launcher, a document) would be opened
  // or run by xdg-open, and a name starting with "-" would read as an option.
  std::error_code error;
  auto canonical = std::filesystem::canonical(*folder, error);
  if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
  return canonical;
}

void show_in_folder(std::string_view path) {
  auto folder = existing_folder_of(path);
  if (!folder) return;
  util::process::Options options;
  options.argv = {"xdg-open", folder->string()};
  // The file manager has no business with the program's input.
  options.stdin_mode = util::process::Input::Null;
  options.stdout_mode = util::process::Output::Inherit;
  options.stderr_mode = util::process::Output::Inherit;
  try {
    util::process::spawn_and_forget(options);
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
  }
}

}  // namespace quillmarsh::commands
