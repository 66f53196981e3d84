#include "util/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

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

Registry& registry() {
  static Registry instance;
  return instance;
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
    reg.sinks->add_sink(
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file.string(), max_file_bytes, 1));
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
