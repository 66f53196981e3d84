// Process entry. For now the program opens (and, where needed, creates and
// migrates) the primary library in its data directory and reports it ready;
// the HTTP server and the window are started here as they land.
#include "db/library.h"
#include "db/resilience.h"
#include "util/log.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

std::filesystem::path resolve_storage_dir() {
  if (const char* portable = std::getenv("QUILLMARSH_PORTABLE_DATA")) return portable;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("User storage directory is unavailable");
  return std::filesystem::path(home) / ".quillmarsh";
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  using namespace quillmarsh;
  try {
    auto data_dir = resolve_storage_dir();
    bool existed = std::filesystem::exists(data_dir);
    std::filesystem::create_directories(data_dir);
    // The data directory holds the signing secret and user accounts.
    if (!existed) ::chmod(data_dir.c_str(), 0700);
    util::log::install_default_sinks(data_dir / "logs" / "quillmarsh.log");
    auto log = util::log::get("quillmarsh_lib");

    if (db::resilience::check_library_database(data_dir / "library.db"))
      log->warn("[Startup] Main database sidecars were quarantined; SQLite will rebuild from the main file");
    auto library = db::library::Library::open(data_dir, "Local Library");
    log->info("[Startup] Data dir: {}", data_dir.string());
    log->info("[Startup] Library '{}' ({}) is ready", library->name(), library->uuid());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed to initialize app state: " << e.what() << std::endl;
    return 101;
  }
}
