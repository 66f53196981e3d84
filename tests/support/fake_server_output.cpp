/*
 * Reads what child servers print and log, using only text that a newline has completed. Waiting
 * for the first line runs against one fixed deadline, while a log is read again from its start on
 * each call.
 */
#include "support/fake_server_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace quillmarsh::test {

using namespace std::chrono_literals;

std::string first_output_line(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    // Worked out again each round, so output that trickles in without a newline cannot stretch the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {};
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof when the last text has no newline, so a half-written line is never parsed.
    // A missing file gives an empty list.
    if (in.eof()) break;
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace quillmarsh::test
