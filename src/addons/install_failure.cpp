#include "addons/install_failure.h"

#include "util/text.h"

#include <array>

namespace quillmarsh::addons {
namespace {

// What pip (through urllib3) writes when it cannot talk to a server at all:
// a warning for each retry, and once the retries are spent either the
// resolver finding no version at all or the connection pool's last word.
constexpr std::string_view RETRIED = "after connection broken by";
constexpr std::string_view NOTHING_FOUND = "(from versions: none)";
constexpr std::array<std::string_view, 2> GAVE_UP = {"Max retries exceeded with url", "Could not fetch URL"};

constexpr std::string_view INDEX_LINE = "Looking in indexes: ";

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string> unreachable_index(std::string_view pip_stdout, std::string_view pip_stderr) {
  // A retry that was then answered does not count: a requirement the index
  // lacks after a passing hiccup is no unreachable index.
  const bool gave_up = holds(pip_stderr, GAVE_UP[0]) || holds(pip_stderr, GAVE_UP[1]);
  if (!gave_up && !(holds(pip_stderr, RETRIED) && holds(pip_stderr, NOTHING_FOUND))) return std::nullopt;

  for (std::size_t at = pip_stdout.find(INDEX_LINE); at != std::string_view::npos;
       at = pip_stdout.find(INDEX_LINE, at + 1)) {
    if (at != 0 && pip_stdout[at - 1] != '\n') continue;
    std::string_view line = pip_stdout.substr(at + INDEX_LINE.size());
    line = util::trim_unicode_whitespace(line.substr(0, line.find('\n')));
    if (!line.empty()) return std::string(line);
  }
  return std::string(PIP_DEFAULT_INDEX);
}

std::string pip_install_failure(std::string_view pip_stdout, std::string_view pip_stderr) {
  const std::string err = util::utf8_lossy(pip_stderr);
  const std::string text(util::trim_unicode_whitespace(err));
  if (auto index = unreachable_index(util::utf8_lossy(pip_stdout), text)) {
    std::string failure = "Cannot reach the package index at " + *index;
    if (!text.empty()) failure += "\n" + text;
    return failure;
  }
  return "pip install failed: " + text;
}

}  // namespace quillmarsh::addons
