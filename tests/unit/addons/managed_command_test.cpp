/*
 * Runs real /bin/sh scripts through run_managed_command and checks what comes back: captured
 * output, exit code or signal, timeouts and spawn failures, and that processes the command leaves
 * behind are killed. The fixture drives an io_context on a second thread, so a test can block on a
 * future while the coroutine makes progress. Where a test has to find a process later, the script
 * writes its pid to a file and /proc then tells whether it still runs. The last two tests start no
 * process and check error messages and the clipping of diagnostic text.
 */
#include "addons/managed_command.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace quillmarsh::addons {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// Runs one command on a runtime thread of its own, as the program would.
class ManagedCommands : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while nothing is queued yet. The thread starts after
  // the members it uses because runtime_ is declared last.
  ManagedCommands() : work_(asio::make_work_guard(io_)), runtime_([this] { io_.run(); }) {}
  ~ManagedCommands() override {
    // The join has to come before the members go: destroying a std::thread that is still joinable
    // ends the program.
    work_.reset();
    io_.stop();
    runtime_.join();
    pool_.join();
  }

  ManagedCommandResult run(ManagedCommand command) {
    auto job = [this, command]() { return run_managed_command(command, pool_); };
    // use_future turns the coroutine's end into a future, and get() rethrows an exception that
    // leaves the coroutine. Blocking here works only because another thread runs io_.
    return asio::co_spawn(io_, job, asio::use_future).get();
  }

  // The output limit counts bytes for stdout and stderr separately, so the default lets each of
  // them return up to 65536.
  static ManagedCommand shell(const std::string& script, std::chrono::milliseconds limit = 20s,
                              std::size_t output_limit = 65536) {
    return {"/bin/sh", {"-c", script}, fs::temp_directory_path(), limit, output_limit};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{1};
  std::thread runtime_;
};

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
  // For a pid that is gone the file does not open, the text stays empty and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may hold brackets or spaces itself, so the state
  // letter is looked for after the last ") ": in "42 (a) b) S 1" that is S.
  auto end = text.rfind(") ");
  return end != std::string::npos && text.compare(end + 2, 1, "Z") != 0;
}

// How many running processes the group has.
int group_running(pid_t group) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto end = text.rfind(") ");
    // A process may end between the listing and this read; its empty text is passed over.
    if (end == std::string::npos) continue;
    std::istringstream fields(text.substr(end + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    // After the name come state, parent and process group: "7 (sh) S 1 5" gives S, 1 and 5.
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") ++count;
  }
  return count;
}

// Returns a reference into the result, so callers keep the result in a variable of their own. A
// failed run is reported as a test failure and yields an empty output, so the caller's comparisons
// go on without a null pointer.
const ManagedCommandOutput& output_of(const ManagedCommandResult& result) {
  if (const auto* error = std::get_if<ManagedCommandError>(&result)) ADD_FAILURE() << error->message();
  static const ManagedCommandOutput none;
  const auto* output = std::get_if<ManagedCommandOutput>(&result);
  return output ? *output : none;
}

TEST_F(ManagedCommands, OutputAndStatus) {
  struct Case {
    const char* script;
    std::size_t limit;
    // A command ends either with an exit code or by a signal; the other one stays empty.
    std::optional<int> code;
    std::optional<int> signal;
    std::string out;
    std::string err;
  };
  const std::string mib(1024 * 1024, 'x');
  // Byte \377 is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD; the literal is
  // split there so that "b" is not read as another hex digit. The folder for pwd is made canonical
  // because the temporary directory may be a symlink.
  const Case cases[] = {
      {"printf 'hello'; printf 'oops' >&2", 65536, 0, std::nullopt, "hello", "oops"},
      {"exit 7", 65536, 7, std::nullopt, "", ""},
      {"kill -9 $$", 65536, std::nullopt, SIGKILL, "", ""},
      // 1 MiB of output with a limit of 64 KiB: the first 65536 bytes, and a normal end.
      {"head -c 1048576 /dev/zero | tr '\\0' x; head -c 100000 /dev/zero | tr '\\0' y >&2", 65536, 0,
       std::nullopt, std::string(65536, 'x'), std::string(65536, 'y')},
      {"printf 'a\\377b'", 65536, 0, std::nullopt, "a\xEF\xBF\xBD" "b", ""},
      {"printf 'abcdef'", 3, 0, std::nullopt, "abc", ""},
      {"echo \"$OMP_NUM_THREADS$MKL_NUM_THREADS$OPENBLAS_NUM_THREADS$NUMEXPR_NUM_THREADS\"", 65536, 0, std::nullopt,
       "1111\n", ""},
      // Standard input is /dev/null, never the program's terminal.
      {"if read line; then echo read; else echo eof; fi", 65536, 0, std::nullopt, "eof\n", ""},
      {"pwd", 65536, 0, std::nullopt, fs::canonical(fs::temp_directory_path()).string() + "\n", ""},
  };
  for (const Case& c : cases) {
    auto result = run(shell(c.script, 20s, c.limit));
    const ManagedCommandOutput& output = output_of(result);
    EXPECT_EQ(output.exit_code, c.code) << c.script;
    EXPECT_EQ(output.exit_signal, c.signal) << c.script;
    EXPECT_EQ(output.stdout_text, c.out) << c.script;
    EXPECT_EQ(output.stderr_text, c.err) << c.script;
  }
}

TEST_F(ManagedCommands, BackgroundChildIsKilledWhenTheCommandExits) {
  test::TempDir temp;
  const fs::path pid_file = temp / "pid";
  // The background child closes the pipes, so the command's end is all
  // that ends the run; the child must not survive it.
  auto result = run(shell("sleep 100 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; echo started", 20s));
  EXPECT_EQ(output_of(result).stdout_text, "started\n");
  // Stays 0 if the file cannot be read, and the assertion below then stops the test before a wrong
  // pid is looked up.
  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ASSERT_GT(background, 0);
  EXPECT_TRUE(eventually([&] { return !running(background); }));
}

TEST_F(ManagedCommands, GroupMemberHoldingThePipeDoesNotHoldTheRun) {
  const auto started = std::chrono::steady_clock::now();
  // The background subshell inherits stdout, so the pipe would reach end of file only after 100
  // seconds. The run has to end with the shell instead.
  auto result = run(shell("(sleep 100; echo never) & echo done", 30s));
  // Ten seconds is far below both the 30 s limit and the sleep, so passing means that neither was
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const ManagedCommandOutput& output = output_of(result);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stdout_text, "done\n");
}

TEST_F(ManagedCommands, CommandThatNeverEndsTimesOut) {
  test::TempDir temp;
  const fs::path pid_file = temp / "pid";
  const auto started = std::chrono::steady_clock::now();
  // $$ is the shell's own pid, used below as the id of the process group it leads.
  auto result = run(shell("echo $$ > " + pid_file.string() + "; sleep 100", 1s));
  const auto took = std::chrono::steady_clock::now() - started;
  const auto* error = std::get_if<ManagedCommandError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ManagedCommandError::Kind::Timeout);
  EXPECT_EQ(error->message(), "managed command timed out after 1.0 seconds");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 6s);  // the limit plus a bounded clean-up
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // The whole group is gone: the shell and its sleep.
  EXPECT_TRUE(eventually([&] { return group_running(pid) == 0; }));
}

TEST_F(ManagedCommands, MissingExecutableFailsToSpawn) {
  const auto started = std::chrono::steady_clock::now();
  auto result = run({"/nonexistent/managed-tool", {"probe"}, fs::temp_directory_path(), 30s, 65536});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const auto* error = std::get_if<ManagedCommandError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ManagedCommandError::Kind::Spawn);
  EXPECT_EQ(error->message(), "failed to spawn managed command: No such file or directory");
}

TEST(ManagedCommandAbandoned, GivingUpKillsTheGroup) {
  test::TempDir temp;
  const fs::path pid_file = temp / "pid";
  // The pool and the group id live outside the block because both are needed after the io_context
  // is gone.
  asio::thread_pool pool(1);
  pid_t group = 0;
  {
    asio::io_context io;
    ManagedCommand command{"/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; sleep 100 & sleep 100"},
                           temp.path(), 60s, 65536};
    auto job = [&pool, command]() { return run_managed_command(command, pool); };
    asio::co_spawn(io, job, asio::detached);
    std::thread runtime([&io] { io.run(); });
    const bool started = eventually([&] {
      // The file may be absent or empty on the first tries, so it is opened anew each time.
      std::ifstream(pid_file) >> group;
      return group > 0 && group_running(group) == 3;  // the shell and both sleeps
    });
    // stop() lets run() return although the coroutine has not finished. The join precedes the
    // assertion because a failing ASSERT returns at once and would destroy a joinable thread.
    io.stop();
    runtime.join();
    ASSERT_TRUE(started);
    // The run is abandoned: its runtime goes away with the run still waiting.
  }
  EXPECT_TRUE(eventually([&] { return group_running(group) == 0; }));
  // Comes after the check, since join() waits for work still in the pool.
  pool.join();
}

// The last field is the time limit, which shows up in the timeout text alone, in seconds with one
// decimal: 1500 ms reads 1.5.
TEST(ManagedCommandErrors, Messages) {
  EXPECT_EQ((ManagedCommandError{ManagedCommandError::Kind::Spawn, "Permission denied", 1s}.message()),
            "failed to spawn managed command: Permission denied");
  EXPECT_EQ((ManagedCommandError{ManagedCommandError::Kind::Wait, "Bad file descriptor", 1s}.message()),
            "failed to wait for managed command: Bad file descriptor");
  EXPECT_EQ((ManagedCommandError{ManagedCommandError::Kind::Timeout, "", 30s}.message()),
            "managed command timed out after 30.0 seconds");
  EXPECT_EQ((ManagedCommandError{ManagedCommandError::Kind::Timeout, "", 1500ms}.message()),
            "managed command timed out after 1.5 seconds");
}

// The limit is 512 characters, not bytes: 600 two-byte "é" become 512 of them plus an ellipsis.
// Space at the ends, U+3000 and U+00A0 included, does not count, so 512 characters with blanks
// around them get no ellipsis.
TEST(ClipDiagnosticText, Cases) {
  std::string e600;
  for (int i = 0; i < 600; ++i) e600 += "é";
  std::string e512;
  for (int i = 0; i < 512; ++i) e512 += "é";
  struct Case {
    std::string text;
    std::string clipped;
  };
  const Case cases[] = {
      {e600, e512 + "…"},
      {"  " + e512 + " \n", e512},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(512, 'a') + "…"},
      {"", ""},
      {" \t\n ", ""},
      {"\u3000 text \u00a0", "text"},
      {"one\ntwo", "one\ntwo"},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_diagnostic_text(c.text), c.clipped) << c.text.size();
}

}  // namespace
}  // namespace quillmarsh::addons
