// The SVP Manager bridge in a process of its own under a low open-file
// limit, for the test of what the listener does when accept runs out of
// descriptors. The process named by argument 2 is registered as the video
// host, so its connections are admitted. Logs go to standard output. Lines
// on standard input take ("fill") and give back ("release") every
// descriptor left; the process ends when its standard input closes.
//
//   quillmarsh_svp_bridge_for_tests <root> <host pid> <spare descriptors>
#include "app/environment.h"
#include "app/runtime.h"
#include "commands/svp_host.h"
#include "svp_manager_bridge/control.h"
#include "support/fake_shell.h"
#include "util/log.h"

#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace fs = std::filesystem;

namespace {

int highest_descriptor() {
  int highest = 2;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    try {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  return highest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <root> <host pid> <spare descriptors>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::string host_pid = argv[2];
  const int spare = std::stoi(argv[3]);
  const std::string host = "quillmarsh-svp-host-a";
  // Descriptors the parent let through would leave holes below the limit.
  std::vector<int> inherited;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    try {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd > 2) inherited.push_back(fd);
    } catch (const std::exception&) {
    }
  }
  for (const int fd : inherited) ::close(fd);

  util::log::install_default_sinks();
  auto context = lib::build_svp_host_context(root / "s");
  const auto hosts = context.video_hosts->hosts_directory;
  fs::create_directories(hosts);
  fs::permissions(hosts, fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ofstream pid_file(hosts / host);
    pid_file << host_pid << "\n";
  }
  fs::permissions(hosts / host, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  test::FakeShell shell;
  commands::acquire_svp_video_host_epoch(context, shell);
  commands::SvpPlaybackUpdate update;
  update.enabled = true;
  update.host_id = host;
  update.host_epoch = 1;
  update.host_revision = 1;
  update.path = "/v/clip.mp4";
  commands::update_svp_manager_playback(context, shell, update);

  lib::AsyncRuntime runtime{2};
  boost::asio::thread_pool blocking{2};
  // Descriptors are numbered from the lowest free one: the limit leaves
  // room for `spare` more above the highest one open now.
  const rlim_t limit = static_cast<rlim_t>(highest_descriptor() + 1 + spare);
  const rlimit lowered{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  std::cout << "QUILLMARSH_TEST_OPEN_FILES=" << limit << std::endl;
  svp_manager_bridge::spawn_svp_manager_bridge(context, shell, runtime.executor(), blocking);

  // "fill": every descriptor left is taken, so the next accept fails;
  // "release": they are given back. End of input ends the process.
  std::vector<int> held;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "fill") {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
      std::cout << "FILLED " << held.size() << std::endl;
    } else if (command == "release") {
      for (const int fd : held) ::close(fd);
      held.clear();
      std::cout << "RELEASED" << std::endl;
    }
  }
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(0);
}
