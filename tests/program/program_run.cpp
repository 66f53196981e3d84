/*
 * Starts the real program in a throwaway home and watches it from outside through its output file,
 * its exit status and /proc. A ProgramHome gathers environment entries and turns them into spawn
 * options; a ProgramRun spawns from these and afterwards reads the output file afresh for each
 * question about it. Settings must therefore be in the home before the run is built. The port is
 * learnt from the output, and ProgramApi then talks to it. Descendants have to be collected while
 * the program lives, so that all_ended can check them after it has gone.
 */
#include "program/program_run.h"

#include "shell/reports.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillmarsh::test {

const std::filesystem::path& program_binary() {
  static const std::filesystem::path path = QUILLMARSH_PROGRAM;
  return path;
}

const std::filesystem::path& frontend_dist() {
  static const std::filesystem::path path = QUILLMARSH_FRONTEND_DIST;
  return path;
}

const std::filesystem::path& test_output_dir() {
  static const std::filesystem::path path = QUILLMARSH_TEST_OUTPUT;
  return path;
}

namespace {

// Shared by all homes in the test process, so two starts from one home still get separate output
// files.
std::atomic<unsigned> output_serial = 0;

// Makes one shell word of any text: a single quote closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name in parentheses (which may hold blanks).
  const auto close = line.rfind(')');
  // The last parenthesis is searched because the name may contain some itself: in "42 (a) b) S 1"
  // the state S stands two characters after it. Z is a zombie and X a dead process.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The kernel lists children per thread, so every task of the process is read. Only newly inserted
// pids are descended into. With the error code, a process that has already gone gives an empty
// listing instead of an exception.
void collect_children(pid_t pid, std::set<pid_t>& found) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child)
      if (found.insert(child).second) collect_children(child, found);
  }
}

}  // namespace

ProgramHome::ProgramHome() {
  for (const char* dir : {"home", "config", "share", "cache", "data", "tmp"})
    std::filesystem::create_directories(home_ / dir);
  std::filesystem::create_directories(home_ / "runtime");
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  // A start from a desktop launcher: none of the program's own variables but
  // the ones set here.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // Entries without a value stand for removal. They go in first, so the values the constructor
    // sets itself come later in the list.
    if (text.starts_with("QUILLMARSH_")) env_.emplace_back(std::string(text.substr(0, text.find('='))), std::nullopt);
  }
  env_.emplace_back("HOME", (home_ / "home").string());
  env_.emplace_back("XDG_CONFIG_HOME", (home_ / "config").string());
  env_.emplace_back("XDG_DATA_HOME", (home_ / "share").string());
  env_.emplace_back("XDG_CACHE_HOME", (home_ / "cache").string());
  env_.emplace_back("XDG_RUNTIME_DIR", (home_ / "runtime").string());
  // Where each start puts its per-process directories.
  env_.emplace_back("TMPDIR", (home_ / "tmp").string());
  env_.emplace_back("QUILLMARSH_PORTABLE_DATA", data_dir().string());
  // A port probed free here could be taken by another test before the
  // program binds it: the program binds whatever port the kernel gives it.
  env_.emplace_back("QUILLMARSH_TEST_ANY_PORT", "1");
  env_.emplace_back("QUILLMARSH_TASK_QUEUE_WORKERS", "1");
}

// Appends without replacing, so a name may occur twice in the list, with the newest entry last.
void ProgramHome::set(std::string name, std::optional<std::string> value) {
  env_.emplace_back(std::move(name), std::move(value));
}

util::process::Options ProgramHome::options(std::vector<std::string> arguments,
                                            const std::filesystem::path& output) const {
  util::process::Options options;
  // The shell puts the program's output into the file and then becomes the
  // program, so the child is the program itself.
  options.argv = {"/bin/sh", "-c", "exec \"$@\" >>" + quoted(output.string()) + " 2>&1", "sh", program_.string()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  options.env = env_;
  return options;
}

// The spawn uses output_, which is ready by then because it is declared before child_.
ProgramRun::ProgramRun(const ProgramHome& home, std::vector<std::string> arguments)
    : output_(home.root() / ("output-" + std::to_string(++output_serial) + ".log")),
      child_(util::process::Child::spawn(home.options(std::move(arguments), output_))) {}

// A test is expected to have ended its program by now, so one still running counts as a failure.
ProgramRun::~ProgramRun() {
  if (child_.running()) {
    ADD_FAILURE() << "the program was still running; its output:\n" << output();
    child_.kill_group();
    child_.wait();
  }
}

std::string ProgramRun::output() const { return read_all(output_); }

bool ProgramRun::wait_output(const std::string& fragment, std::chrono::milliseconds limit) const {
  if (eventually([&] { return output().find(fragment) != std::string::npos; }, limit)) return true;
  ADD_FAILURE() << "the program never wrote \"" << fragment << "\"; its output:\n" << output();
  return false;
}

std::uint16_t ProgramRun::port() const {
  static constexpr std::string_view LISTENING = "[Server] Listening on ";
  std::uint16_t port = 0;
  const bool listening = eventually([&] {
    const auto text = output();
    const auto at = text.find(LISTENING);
    // Waits for the line's end as well: a half-written line could yield 431 for port 43125.
    const auto end = at == std::string::npos ? at : text.find('\n', at);
    if (end == std::string::npos) return false;
    const auto line = text.substr(at, end - at);
    port = static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
    return true;
  }, 60s);
  if (!listening) ADD_FAILURE() << "the program never listened; its output:\n" << output();
  return port;
}

std::size_t ProgramRun::count_output(const std::string& fragment) const {
  const auto text = output();
  std::size_t count = 0;
  // Counts matches that don't overlap: "aa" occurs twice in "aaaa". The fragment must not be
  // empty, or the search would never advance.
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
  return count;
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
  if (!child_.wait_for(limit)) return std::nullopt;
  return child_.exit_code();
}

std::set<pid_t> ProgramRun::descendants() const {
  std::set<pid_t> found;
  collect_children(child_.pid(), found);
  return found;
}

util::process::Result start_again(const ProgramHome& home, std::vector<std::string> arguments,
                                  const std::filesystem::path& working_directory) {
  // All second starts of a home append to this one log, apart from the first start's output.
  auto options = home.options(std::move(arguments), home.root() / "second-starts.log");
  options.cwd = working_directory;
  options.timeout = 30s;
  return util::process::run(options);
}

// Polls the whole set each time; an empty set counts as ended.
bool all_ended(const std::set<pid_t>& processes, std::chrono::milliseconds limit) {
  return eventually(
      [&] { return std::none_of(processes.begin(), processes.end(), [](pid_t pid) { return process_alive(pid); }); },
      limit);
}

nlohmann::json ProgramApi::call(const std::string& method, const std::string& path,
                                const nlohmann::json& body) const {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "-X", method};
  // A null body sends neither data nor content type, as for a plain GET.
  if (!body.is_null()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
  argv.push_back(base_ + path);
  // Parsing with exceptions off turns an empty or non-JSON answer into a discarded value.
  return nlohmann::json::parse(command_output(argv), nullptr, false);
}

}  // namespace quillmarsh::test
