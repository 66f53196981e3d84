#include "util/log.h"

#include "util/owner_only.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace quillmarsh::util::log {
namespace {

// All loggers write through one distributing sink, so sinks added later
// (the log file once the data directory is known, a test's capture) reach
// loggers that were made earlier.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
};

// Never destroyed: a thread that outlives main (the background hardware
// probe, say) may still log while the process exits.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.loggers.find(target);
  if (found != reg.loggers.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(target, reg.sinks);
  logger->set_level(reg.level);
  reg.loggers.emplace(target, logger);
  return logger;
}

void install_default_sinks(const std::filesystem::path& log_file, std::size_t max_file_bytes) {
  auto& reg = registry();
  reg.sinks->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  if (!log_file.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(log_file.parent_path(), ignored);
    // The log names the user's files and folders: the owner's alone, the
    // file made with mode 0600 before the sink opens it (also each fresh
    // file after a rotation), and one left wider by an earlier run narrowed.
    spdlog::file_event_handlers owner_only;
    owner_only.before_open = [](const spdlog::filename_t& name) { ensure_owner_only_file(name); };
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      ::fchmod(::fileno(file), OWNER_ONLY_FILE_MODE);
    };
    reg.sinks->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file.string(), max_file_bytes, 1,
                                                                               false, owner_only));
    narrow_mode(spdlog::sinks::rotating_file_sink_mt::calc_filename(log_file.string(), 1), OWNER_ONLY_FILE_MODE);
  }
}

void add_sink(const spdlog::sink_ptr& sink) { registry().sinks->add_sink(sink); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.level = level;
  for (auto& [name, logger] : reg.loggers) logger->set_level(level);
}

}  // namespace quillmarsh::util::log
