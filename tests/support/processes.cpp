#include "support/processes.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quillmarsh::test {

namespace {

bool ended(const std::filesystem::path& process) {
  std::ifstream stat(process / "stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state follows the command name in parentheses (which may hold blanks).
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace

std::vector<pid_t> processes_mentioning(const std::string& fragment) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const auto name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry->path() / "cmdline", std::ios::binary);
    const std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (words.find(fragment) != std::string::npos && !ended(entry->path())) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace quillmarsh::test
