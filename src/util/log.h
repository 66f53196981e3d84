// Logging for every module: one named logger per module target (for example
// "quillmarsh_lib::db::migrations"), all writing to one shared set of sinks.
//
// Messages carry their bracketed component tag themselves ("[Migration] ...").
// Secrets never go through here.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quillmarsh::util::log {

// The logger for a module target; created on first use, shared afterwards.
// Its minimum level follows the process-wide level (information by default).
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Adds standard output and, when a path is given, a size-capped log file
// (at most `max_file_bytes`, one rotated copy kept, both owner-only: mode
// 0600, also when the file was left wider by an earlier run) to the shared
// sinks.
void install_default_sinks(const std::filesystem::path& log_file = {},
                           std::size_t max_file_bytes = 40000);

// Extra sinks, for example a test that captures what a module wrote.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

void set_level(spdlog::level::level_enum level);

}  // namespace quillmarsh::util::log
