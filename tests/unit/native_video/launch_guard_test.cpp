// The helper's confinement, seen from a shell started the way the session starts the helper.
#include "native_video/launch_guard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "util/process.h"
#include "util/unique_fd.h"

using namespace quillmarsh;
namespace hp = native_video::helper_process;

namespace {

// What the shell says about itself, one value a line, after echoing the line it was given.
constexpr const char* REPORT_SCRIPT =
    "read line; echo \"$line\"; ulimit -Sn; ulimit -Hn; ulimit -Sc; ulimit -Hc; "
    "grep NoNewPrivs /proc/self/status | tr -d ' \\t'; "
    "if [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ]; then echo leader; else echo member; fi; "
    "printf via-3 >&3; "
    "n=0; for fd in /proc/$$/fd/*; do n=$((n+1)); done; echo \"fds=$n\"";

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

struct Launched {
  std::string out;
  std::string on_3;
  int exit_code = -1;
};

Launched launch_with(int child_end, int parent_end) {
  util::process::Options options;
  options.argv = {"/bin/sh", "-c", REPORT_SCRIPT};
  options.stdin_mode = util::process::Input::Pipe;
  options.stdout_mode = util::process::Output::Pipe;
  options.stderr_mode = util::process::Output::Inherit;
  hp::prepare_helper_child(options, child_end);
  auto child = util::process::Child::spawn(options);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  const std::string line = "hello over the pipe\n";
  EXPECT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  in.reset();
  Launched launched;
  launched.out = read_all(out.get());
  child.wait();
  launched.exit_code = child.exit_code().value_or(-1);
  char packet[64];
  const ssize_t got = ::recv(parent_end, packet, sizeof packet, MSG_DONTWAIT);
  if (got > 0) launched.on_3.assign(packet, static_cast<std::size_t>(got));
  return launched;
}

void expect_confined(const Launched& launched) {
  EXPECT_EQ(launched.exit_code, 0);
  // Standard input, output, error, descriptor 3 and the directory being listed.
  EXPECT_EQ(launched.out, "hello over the pipe\n256\n256\n0\n0\nNoNewPrivs:1\nleader\nfds=5\n");
  EXPECT_EQ(launched.on_3, "via-3");
}

}  // namespace

TEST(LaunchGuard, TheChildIsConfinedAndFindsItsSocketOnThree) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  util::UniqueFd parent_end(pair[0]), child_end(pair[1]);
  expect_confined(launch_with(child_end.get(), parent_end.get()));
}

TEST(LaunchGuard, ASocketAlreadyOnThreeLosesItsCloseOnExecFlag) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends away from 3, which may have been free and taken by one of them.
  util::UniqueFd parent_end(::fcntl(pair[0], F_DUPFD_CLOEXEC, 10)), child_end(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  ::close(pair[0]);
  ::close(pair[1]);
  // Whatever this process holds on 3 is set aside for the launch and put back afterwards.
  util::UniqueFd saved(::fcntl(3, F_DUPFD_CLOEXEC, 10));
  ASSERT_EQ(::dup3(child_end.get(), 3, O_CLOEXEC), 3);
  const auto launched = launch_with(3, parent_end.get());
  if (saved)
    ::dup3(saved.get(), 3, O_CLOEXEC);
  else
    ::close(3);
  expect_confined(launched);
}

TEST(LaunchGuard, APipedStandardInputIsTheCallersToClose) {
  util::process::Options options;
  options.argv = {"/bin/sh", "-c", "cat; echo done"};
  options.stdin_mode = util::process::Input::Pipe;
  options.stdout_mode = util::process::Output::Pipe;
  auto child = util::process::Child::spawn(options);
  auto in = child.take_stdin();
  ASSERT_TRUE(in);
  EXPECT_FALSE(child.take_stdin());
  ASSERT_EQ(::write(in.get(), "abc", 3), 3);
  in.reset();
  auto out = child.take_stdout();
  EXPECT_EQ(read_all(out.get()), "abcdone\n");
  child.wait();
  EXPECT_EQ(child.exit_code(), 0);
}
