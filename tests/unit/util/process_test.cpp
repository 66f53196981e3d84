/*
 * Runs real shell commands to check the process helpers: run(), which collects a finished result,
 * Child, which is a handle on a running process, and spawn_and_forget(), which returns no handle.
 * Start failures are reported in the result by run() but thrown as std::system_error by the other
 * two. Timing checks poll with an upper limit well below the child's own sleep, so a child that
 * merely ran to its end cannot pass them. The tests need /bin/sh and the usual command-line tools.
 */
#include "util/process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace quillmarsh;
using util::process::Options;
using util::process::Output;

namespace {

Options shell(std::string script) { return Options{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// Signal 0 delivers nothing and only tests whether the pid exists. A process that has ended but
// has not been reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto result = util::process::run(shell("printf out; printf err >&2; exit 3"));
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.success());

  // A bare name, without a slash, is looked up in PATH.
  auto found_in_path = util::process::run(Options{.argv = {"true"}});
  EXPECT_TRUE(found_in_path.success());
}

TEST(Process, AMissingProgramIsNotStartedAndSaysWhy) {
  auto result = util::process::run(Options{.argv = {"quillmarsh-no-such-tool"}});
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.start_error.empty());

  test::TempDir dir;
  auto not_executable = dir / "tool";
  // The stream is a temporary, so the file is written and closed at the end of this statement. It
  // has no execute bit, which makes starting it fail.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  auto refused = util::process::run(Options{.argv = {not_executable.string()}});
  EXPECT_FALSE(refused.started);
  // The first letter is left out so that either capitalisation matches.
  EXPECT_NE(refused.start_error.find("ermission"), std::string::npos) << refused.start_error;
}

TEST(Process, EnvironmentWorkingDirectoryAndInput) {
  test::TempDir dir;
  ::setenv("QUILLMARSH_PROCESS_TEST_REMOVED", "x", 1);
  // ${NAME-unset} prints "unset" only for a variable that does not exist; one set to an empty
  // string would print nothing. The final cat returns only at end of input, so the default input
  // has to end by itself.
  auto options = shell("pwd; echo \"$QUILLMARSH_PROCESS_TEST_SET|${QUILLMARSH_PROCESS_TEST_REMOVED-unset}\"; cat");
  options.cwd = dir.path();
  options.env = {{"QUILLMARSH_PROCESS_TEST_SET", "yes"}, {"QUILLMARSH_PROCESS_TEST_REMOVED", std::nullopt}};
  auto result = util::process::run(options);
  ::unsetenv("QUILLMARSH_PROCESS_TEST_REMOVED");
  // pwd prints the resolved folder, hence canonical() in case the temporary path goes through a
  // symbolic link.
  EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "\nyes|unset\n");
  EXPECT_TRUE(result.success());
}

TEST(Process, DataForTheChildsInput) {
  // Several megabytes: more than any socket buffer holds, while the child
  // answers with as much, so writing and reading must go on together.
  const std::string big(4 * 1024 * 1024 + 7, 'q');
  struct Case {
    const char* script;
    std::string input;
    std::string out;
    // True when the child stops reading before all input is delivered, as with head taking 5 bytes
    // of over 4 MiB. Such a run is no success even though its exit code is 0.
    bool input_failed;
    bool success;
  };
  const std::vector<Case> cases{
      {"cat", big, big, false, true},
      {"cat", "", "", false, true},
      {"wc -c", "abc", "3\n", false, true},
      {"exec 0<&-; exit 0", big, "", true, false},
      {"head -c 5", big, "qqqqq", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto options = shell(c.script);
    options.stdin_mode = util::process::Input::Data;
    options.input = c.input;
    auto result = util::process::run(options);
    EXPECT_EQ(result.out.size(), c.out.size());
    // Not EXPECT_EQ, which would print megabytes on a mismatch.
    EXPECT_TRUE(result.out == c.out);
    EXPECT_EQ(result.input_failed, c.input_failed);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.success(), c.success);
  }
}

TEST(Process, OutputBeyondTheLimitIsDroppedAndMarked) {
  auto options = shell("head -c 100000 /dev/zero");
  // Only 1000 of the 100000 bytes are kept, yet the child still finishes successfully, so the rest
  // has to be drained rather than left in the pipe.
  options.capture_limit = 1000;
  auto result = util::process::run(options);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.out.size(), 1000u);
  EXPECT_TRUE(result.truncated);

  options.stdout_mode = Output::Discard;
  auto discarded = util::process::run(options);
  EXPECT_TRUE(discarded.out.empty());
  EXPECT_FALSE(discarded.truncated);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  test::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  // Under Capture the grandchild inherits the output pipes and could hold them open for its 30
  // seconds; under Discard there is no such pipe to wait on.
  for (auto mode : {Output::Capture, Output::Discard}) {
    // The grandchild keeps running in the background; the group kill must
    // take it along.
    auto options = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    options.stdout_mode = mode;
    options.stderr_mode = mode;
    options.timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto result = util::process::run(options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    pid_t grandchild = std::stoi(test::read_file(pid_file));
    // Allows up to 2 seconds (100 times 20 ms): the killed grandchild is not this process's child,
    // so its pid stays visible until some other process reaps it.
    for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(grandchild));
  }
}

TEST(Process, SpawnedChildCanBeWaitedForAndKilled) {
  auto quick = util::process::Child::spawn(shell("exit 4"));
  EXPECT_TRUE(quick.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(quick.exit_code(), 4);
  EXPECT_FALSE(quick.running());

  auto slow = util::process::Child::spawn(shell("sleep 30"));
  EXPECT_TRUE(slow.running());
  EXPECT_FALSE(slow.wait_for(std::chrono::milliseconds(50)));
  slow.kill_group();
  EXPECT_TRUE(slow.wait_for(std::chrono::seconds(10)));
  // A child ended by a signal has no exit code, unlike the quick one above.
  EXPECT_FALSE(slow.exit_code().has_value());

  EXPECT_THROW(util::process::Child::spawn(Options{.argv = {"quillmarsh-no-such-tool"}}), std::system_error);
}

TEST(Process, ChildrenDieWithTheThreadThatStartedThem) {
  pid_t pid = -1;
  std::thread starter([&] {
    auto options = shell("sleep 30");
    options.stdout_mode = Output::Discard;
    // The Child is a temporary that is gone after this statement; only the pid number outlives the
    // thread.
    pid = util::process::Child::spawn(options).pid();
  });
  starter.join();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    int status;
    // waitpid returns 0 while the child runs and its pid once it has ended, which also reaps it.
    // That works only if nothing else has reaped it before.
    gone = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, ForgottenChildrenAreReaped) {
  test::TempDir dir;
  auto marker = dir / "ran";
  util::process::spawn_and_forget(shell("touch '" + marker.string() + "'"));
  // The marker file is the only sign of the child's work, as there is no handle to wait on.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_THROW(util::process::spawn_and_forget(Options{.argv = {"quillmarsh-no-such-tool"}}), std::system_error);
}

TEST(Process, ALongLivedChildKeepsOnlyTheLastOfItsErrorOutput) {
  // Far more than a pipe holds: the child finishes only because the tail is
  // drained while it runs.
  auto options = shell(
      "i=0; while [ $i -lt 3000 ]; do printf '%099d\\n' $i >&2; i=$((i+1)); done; printf 'last words' >&2; exit 3");
  auto child = util::process::Child::spawn(options);
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(child.exit_code(), 3);
  const auto tail = child.stderr_tail();
  // The child writes 3000 lines of 100 bytes plus 10 bytes, 300010 in all, and the tail is filled
  // exactly to its limit.
  ASSERT_EQ(tail.size(), util::process::STDERR_TAIL_BYTES);
  EXPECT_TRUE(tail.ends_with("0002999\nlast words")) << tail.substr(tail.size() - 40);

  // Short output is kept whole; a child whose error output is not captured has none.
  auto brief = util::process::Child::spawn(shell("echo oops >&2"));
  brief.wait();
  EXPECT_EQ(brief.stderr_tail(), "oops\n");
  auto quiet_options = shell("echo oops >&2");
  quiet_options.stderr_mode = Output::Discard;
  auto quiet = util::process::Child::spawn(quiet_options);
  quiet.wait();
  EXPECT_EQ(quiet.stderr_tail(), "");
}
