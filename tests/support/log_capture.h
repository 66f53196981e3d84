// Captures what the program logs while a test runs, with level and target,
// so tests can check the exact lines a behaviour must (or must not) write.
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarsh::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines whose message contains `fragment`.
  std::vector<LogLine> matching(const std::string& fragment) const;
  bool contains(const std::string& fragment) const { return !matching(fragment).empty(); }
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quillmarsh::test
