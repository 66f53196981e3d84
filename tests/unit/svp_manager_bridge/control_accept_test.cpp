// The listener out of descriptors: the bridge runs in a process of its own
// under a low open-file limit (the test's clients do not count against it),
// with the test process as its video host. The process takes its last free
// descriptors on request, so the very next accept is the call that fails.
#include "control_rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

using namespace quillmarsh;
using namespace quillmarsh::test::svp;

namespace {

class BridgeProcess {
 public:
  BridgeProcess(const fs::path& root, int spare) {
    std::vector<std::string> args{QUILLMARSH_SVP_BRIDGE_FOR_TESTS, root.string(), std::to_string(::getpid()),
                                  std::to_string(spare)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const auto output = (dir_ / "output").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    stdin_ = input[1];
  }
  ~BridgeProcess() {
    ::close(stdin_);
    if (pid_ <= 0) return;
    if (!test::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void tell(const std::string& command) {
    const auto line = command + "\n";
    EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string output() const {
    std::error_code missing;
    return fs::exists(dir_ / "output", missing) ? test::read_file(dir_ / "output") : std::string();
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(SvpBridgeAcceptErrors, OutOfDescriptorsTheListenerGoesOn) {
  const auto root = make_short_root();
  const auto control = root / "s" / "video-hosts" / "mpv-control";
  {
    BridgeProcess bridge(root, 16);
    ASSERT_TRUE(test::eventually([&] { return bridge.output().find("control backend listening on") != std::string::npos; }))
        << bridge.output();

    const std::string ask = "{\"command\":[\"client_name\"],\"request_id\":1}";
    const std::string answer = R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":1})";
    ControlClient before(control);
    EXPECT_EQ(before.request(ask), answer);

    // No descriptor left: accept fails, and the listener waits and tries again.
    bridge.tell("fill");
    ASSERT_TRUE(test::eventually([&] { return bridge.output().find("FILLED") != std::string::npos; }))
        << bridge.output();
    ControlClient queued(control);
    ASSERT_TRUE(queued.send(ask + "\n"));
    const std::string warning = "[SVPManager] accepting a control connection failed: Too many open files; trying again";
    ASSERT_TRUE(test::eventually([&] { return bridge.output().find(warning) != std::string::npos; }))
        << bridge.output();

    // Once descriptors are free again the queued client is admitted and
    // answered, and so is a new one; the first one was served throughout.
    bridge.tell("release");
    EXPECT_EQ(queued.read_line(std::chrono::seconds(20)).value_or("(no answer)"), answer);
    ControlClient fresh(control);
    EXPECT_EQ(fresh.request(ask), answer);
    EXPECT_EQ(before.request(ask), answer);
    EXPECT_EQ(bridge.output().find("bridge unavailable"), std::string::npos) << bridge.output();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
