/*
 * Starts the server harness with posix_spawn, learns its port from its output and ends it through
 * its standard input. Output goes to a file in the object's temporary folder rather than a pipe,
 * so the child cannot block on a full pipe and the text can be read at any time. The parent holds
 * the write end of the input pipe for the object's life; closing it is the request to stop.
 */
#include "support/server_process.h"

#include "support/eventually.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace quillmarsh::test {
namespace {

constexpr std::string_view PORT_LINE = "QUILLMARSH_TEST_PORT=";

}  // namespace

ServerProcess::ServerProcess(Options options) {
  std::vector<std::string> args{QUILLMARSH_SERVE_FOR_TESTS};
  if (options.settings_json) args.insert(args.end(), {"--settings", *options.settings_json});
  for (const auto& [source, peer] : options.peer_addresses) args.insert(args.end(), {"--peer", source + "=" + peer});
  if (options.open_files) args.insert(args.end(), {"--open-files", std::to_string(*options.open_files)});
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before the
  // spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2];
  // O_CLOEXEC keeps the child from inheriting the write end; holding it, the child would not see
  // its input end. The copy made by dup2 on descriptor 0 stays open across the exec.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  const std::string output_path = (dir_ / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Duplicating descriptor 1 shares its file offset, so the two streams do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    ::close(input[1]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn");
  }
  stdin_fd_ = input[1];

  const bool listening = eventually(
      [&] {
        const std::string text = output();
        const auto at = text.find(PORT_LINE);
        // Waits for the newline too: a half-written "80" of "8080" would otherwise be taken as the
        // port.
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + PORT_LINE.size())));
        return true;
      },
      std::chrono::seconds(30));
  if (!listening) throw std::runtime_error("the server process did not start: " + output());
}

ServerProcess::~ServerProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ <= 0) return;
  // WNOHANG lets the wait be given up after ten seconds; a successful call also reaps the child.
  // The temporary folder, being a member, is removed only after this body.
  const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::output() const {
  std::error_code missing;
  if (!std::filesystem::exists(dir_ / "output", missing)) return {};
  return read_file(dir_ / "output");
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // Gives 0 when the folder cannot be opened. For the caller's own pid, the descriptor used for
  // this listing is counted too.
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error))
    ++count;
  return count;
}

}  // namespace quillmarsh::test
