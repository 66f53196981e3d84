/*
 * Judges processes by what /proc holds at the moment of asking. Numeric directory names give the
 * pids, the cmdline file decides a match and the stat file decides whether the process still
 * lives. Both files go through one reader that returns empty text on failure, so a process
 * vanishing midway counts as ended instead of raising an error.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <filesystem>

namespace quillmarsh::test {

namespace {

bool ended(const std::filesystem::path& process) {
  const std::string line = read_proc_file(process / "stat");
  if (line.empty()) return true;
  // The state follows the command name in parentheses (which may hold blanks).
  const auto close = line.rfind(')');
  // In "77 (a) b) Z 1" the last ')' is the one before " Z", so close + 2 lands on the state even
  // when the name holds a parenthesis.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace

std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An error midway drops what was already read, so callers do not take half a file for the
      // whole.
      if (n < 0) text.clear();
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool process_running(pid_t pid) { return !ended(std::filesystem::path("/proc") / std::to_string(pid)); }

std::vector<pid_t> processes_mentioning(const std::string& fragment) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const auto name = entry->path().filename().string();
    // Skips entries such as "self", which would list the calling process twice.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string words = read_proc_file(entry->path() / "cmdline");
    if (words.find(fragment) != std::string::npos && !ended(entry->path())) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace quillmarsh::test
