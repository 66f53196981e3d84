/*
 * Collects log messages in memory while a LogCapture exists: its sink is registered on
 * construction and removed on destruction. Readers get a copy of the list taken under the sink's
 * mutex, so other threads may go on logging meanwhile.
 */
#include "support/log_capture.h"

#include "util/log.h"

namespace quillmarsh::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // The base class calls this with mutex_ held, so locking it here would deadlock. The strings are
  // copied because the message only views text owned by the log call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { util::log::add_sink(sink_); }

LogCapture::~LogCapture() { util::log::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<LogLine> LogCapture::matching(const std::string& fragment) const {
  std::vector<LogLine> out;
  for (auto& line : sink_->snapshot())
    if (line.message.find(fragment) != std::string::npos) out.push_back(line);
  return out;
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace quillmarsh::test
