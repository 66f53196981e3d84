// Port recovery against real processes: the stale listeners come from
// support/stale_listener.h, forked away from the test so that their parent
// is alive and is not this program.
#include "addons/files.h"
#include "addons/port_recovery.h"
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/stale_listener.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace quillmarsh::addons::port_recovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::free_port;
using test::python_binary;
using test::StaleListener;
using test::TempDir;

bool alive(pid_t pid) { return test::process_running(pid); }

// The command line that recovery accepts as the add-on's own sidecar. The port is part of it, so a
// listener started for another port is refused.
std::vector<std::string> sidecar_argv(const fs::path& python, std::uint16_t port) {
  return {python.string(), "-m", "uvicorn", "app:app", "--port", std::to_string(port), "--host", "127.0.0.1"};
}

// The defaults describe a sidecar that leads its own group, runs in the add-on's folder with the
// add-on's Python and is still alive afterwards. A case sets just the fields in which it differs.
struct RecoveryCase {
  const char* name = "";
  nlohmann::json fixture = nlohmann::json::object();  // fixture.json of the add-on
  bool own_group = true;
  bool other_folder = false;    // the listener runs in another folder
  bool other_interpreter = false;  // the request names another Python
  bool inherit_other_port = false;  // listens on the port but its command line names another
  bool shared = false;           // one socket, two processes
  bool grab_after_exit = false;  // another process takes the port once it is free
  int parent_name = 0;           // 1: the program has the launcher's file name; 2: its very path
  std::optional<std::string> expected = std::nullopt;  // nothing: recovered
  bool listener_survives = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class PortRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// Builds an add-on folder and a stale listener as the case's flags say, calls recover_addon_port
// once, then checks the message, what became of the listener, the state of the port and the time
// taken.
TEST_P(PortRecovery, Case) {
  const RecoveryCase& c = GetParam();
  TempDir temp;
  // Another process takes the port the moment the stale listener lets go of
  // it: the sidecar itself hands it over on SIGTERM, so no timing decides.
  nlohmann::json behaviour = c.fixture;
  if (c.grab_after_exit) behaviour["hand_port_on_sigterm"] = true;
  const fs::path addon = test::make_fixture_addon(temp.path(), "cast", behaviour);
  const fs::path python = venv_python(addon_venv_dir(temp.path(), "cast"));
  const std::uint16_t port = free_port();

  nlohmann::json config{{"argv", sidecar_argv(python, port)}, {"cwd", addon.string()}, {"own_group", c.own_group}};
  // Only the listener's working directory moves; the request goes on naming the add-on's folder,
  // so the two disagree.
  if (c.other_folder) {
    fs::create_directories(temp / "elsewhere");
    config["cwd"] = (temp / "elsewhere").string();
  }
  // The socket listens on the port under test while the command line names a second free one.
  // Holding the right socket is thus not enough: the arguments have to agree as well.
  if (c.inherit_other_port) {
    config["inherit_port"] = port;
    config["argv"] = sidecar_argv(python, free_port());
  }
  if (c.shared) config["shared_port"] = port;

  // The program's path here is not that of the launcher, so the listener's parent does not count
  // as a running instance of the program unless parent_name changes the path below.
  RecoveryRequest request{python.string(), addon.string(), "/opt/quillmarsh/bin/quillmarsh", port};
  if (c.other_interpreter) {
    // A copy has a path and an inode of its own, so it is another executable even though its bytes
    // are the same.
    fs::copy_file(python_binary(), temp / "python3-copy");
    request.interpreter = (temp / "python3-copy").string();
  }
  // The same file name in another folder is enough for a refusal: this case expects the same
  // message as the one with the exact path.
  if (c.parent_name == 1) request.executable = "/opt/elsewhere/" + fs::path(python_binary()).filename().string();
  if (c.parent_name == 2) request.executable = python_binary();

  // Declared after temp, so it is destroyed first, while the folder with its pid files still
  // exists.
  StaleListener stale(config, temp / "pids");
  auto listener = stale.pid_of("listener");
  ASSERT_TRUE(listener.has_value());
  // A known pid does not mean that the socket is listening yet. Without this wait recovery could
  // find the port free and succeed without looking at the listener.
  ASSERT_TRUE(eventually([&] { return !port_refuses_connections(port); }, 20s)) << "the listener never listened";

  const auto started = std::chrono::steady_clock::now();
  auto result = recover_addon_port(request);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, c.expected);

  // A refusal must leave the listener untouched: still alive and still accepting connections.
  if (c.listener_survives) {
    EXPECT_TRUE(alive(*listener));
    EXPECT_FALSE(port_refuses_connections(port));
  } else {
    EXPECT_TRUE(eventually([&] { return !alive(*listener); }));
  }
  if (!c.expected) {
    // Checked without waiting, because success means that the port is already free when recovery
    // returns.
    EXPECT_TRUE(port_refuses_connections(port));
  }
  if (c.fixture.value("ignore_sigterm", false)) {
    EXPECT_GE(took, 15s);  // SIGTERM was ignored; SIGKILL came after the grace
  } else if (!c.grab_after_exit) {
    // Neither a refusal nor a listener that heeds SIGTERM may use up the grace period.
    EXPECT_LT(took, 10s);
  }
  if (c.grab_after_exit) {
    // Recovery may stop only the listener it verified, so the process that took over the port must
    // still be alive, and the test ends it itself.
    pid_t grabber = 0;
    std::ifstream(addon / "grabber.pid") >> grabber;
    ASSERT_GT(grabber, 0);
    EXPECT_TRUE(alive(grabber));
    ::kill(grabber, SIGKILL);
    // At least two seconds pass before recovery gives up on the port.
    EXPECT_GE(took, 2s);
  }
}

// Shared by two cases, since a wrong folder and a wrong interpreter give the same message.
const std::string NOT_MATCHING = "Listener executable or directory does not match this installed add-on";

// Each case departs from OwnStaleSidecar in one point, so a failure shows which check let go. The
// lambda makes the names part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Listeners, PortRecovery,
    ::testing::Values(
        RecoveryCase{.name = "OwnStaleSidecar", .expected = std::nullopt, .listener_survives = false},
        RecoveryCase{.name = "IgnoresSigterm",
                     .fixture = {{"ignore_sigterm", true}},
                     .expected = std::nullopt,
                     .listener_survives = false},
        RecoveryCase{.name = "AnotherFolder", .other_folder = true, .expected = NOT_MATCHING},
        RecoveryCase{.name = "AnotherInterpreter", .other_interpreter = true, .expected = NOT_MATCHING},
        RecoveryCase{.name = "AnotherPort",
                     .inherit_other_port = true,
                     .expected = "Listener command does not match this installed add-on"},
        RecoveryCase{.name = "NotGroupLeader",
                     .own_group = false,
                     .expected = "Listener is not an isolated installed add-on process"},
        RecoveryCase{.name = "SharedSocket",
                     .shared = true,
                     .expected = "Listener ownership is missing or ambiguous; refusing recovery"},
        RecoveryCase{.name = "ParentHasTheProgramsName",
                     .parent_name = 1,
                     .expected = "Listener belongs to another running QRV instance"},
        RecoveryCase{.name = "ParentIsTheProgram",
                     .parent_name = 2,
                     .expected = "Listener belongs to another running QRV instance"},
        RecoveryCase{.name = "PortTakenAfterExit",
                     .grab_after_exit = true,
                     .expected = "Verified listener stopped but its port did not become available",
                     .listener_survives = false}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

TEST(PortRecoveryChecks, FreePortSucceedsAtOnce) {
  const std::uint16_t port = free_port();
  // Makes sure that nothing listens on the port before the call, since the result below depends on
  // it.
  EXPECT_TRUE(port_refuses_connections(port));
  // Nothing there to verify: even a request naming nothing real succeeds.
  EXPECT_EQ(recover_addon_port({"/nonexistent/python", "/nonexistent", "/nonexistent/program", port}), std::nullopt);
}

// Root could signal any user's process, so the refusal has to come from recovery's own check of
// the owner and not from the kernel denying the signal.
TEST(PortRecoveryChecks, AnotherUsersListenerIsNeverTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as nobody";
  // An interpreter that nobody may run (not one below root's home).
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
  const std::uint16_t port = free_port();
  // Unique to this run: test pid 1234 and port 40001 give "stale-listener-1234-40001". Passed as
  // the served directory, it puts the marker on the listener's command line, where the destructor
  // below can find it.
  const std::string marker = "stale-listener-" + std::to_string(::getpid()) + "-" + std::to_string(port);
  nlohmann::json config{
      {"argv", {python, "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory",
                "/" + marker}},
      {"cwd", "/"}};
  // The listener leads a group of its own, beyond the launcher's: it goes by
  // its marker, whatever the test's outcome.
  struct KillMarked {
    std::string marker;
    ~KillMarked() {
      for (pid_t pid : test::processes_mentioning(marker)) ::kill(pid, SIGKILL);
    }
  } kill_marked{marker};
  // setpriv changes the user and drops the extra groups before it starts the interpreter. Declared
  // after kill_marked, stale is destroyed first, and the search by marker then catches what is
  // left.
  StaleListener stale(config, {}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, python);
  ASSERT_TRUE(eventually([&] { return !port_refuses_connections(port); }, 20s));
  // The request names the listener's own interpreter and folder, so neither of those can be the
  // reason for the refusal.
  EXPECT_EQ(recover_addon_port({python, "/", "/opt/quillmarsh/bin/quillmarsh", port}),
            "Listener belongs to another user");
  EXPECT_FALSE(port_refuses_connections(port));
}

TEST(PortRecoveryChecks, OwnChildBelongsToThisApplication) {
  TempDir temp;
  const fs::path addon = test::make_fixture_addon(temp.path(), "cast");
  const fs::path python = venv_python(addon_venv_dir(temp.path(), "cast"));
  const std::uint16_t port = free_port();
  // The same command and folder as a sidecar that would be recovered; what sets it apart is that
  // its parent is the calling process. kill_on_drop ends it when the test returns, also after a
  // failed assertion.
  auto child = util::process::Child::spawn({.argv = sidecar_argv(python, port), .cwd = addon,
                                            .stdout_mode = util::process::Output::Discard,
                                            .stderr_mode = util::process::Output::Discard, .kill_on_drop = true});
  ASSERT_TRUE(eventually([&] { return !port_refuses_connections(port); }, 20s));
  RecoveryRequest request{python.string(), addon.string(), "/opt/quillmarsh/bin/quillmarsh", port};
  EXPECT_EQ(recover_addon_port(request), "Listener already belongs to this running application");
  EXPECT_TRUE(child.running());
}

TEST(PortRecoveryChecks, ListeningSocketKeysNameTheListenersOnly) {
  const std::uint16_t port = free_port();
  // Links under /proc/<pid>/fd name a socket by its inode, so the expected key is built from
  // st_ino: inode 4711 gives "socket:[4711]".
  auto key_of = [](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return "socket:[" + std::to_string(info.st_ino) + "]";
  };
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Bound but not listening: not a key.
  auto keys = listening_socket_keys(port);
  ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(keys));
  EXPECT_TRUE(std::get<std::set<std::string>>(keys).empty());

  ASSERT_EQ(::listen(v4, 4), 0);
  // A second listener on the same port over IPv6 shows that both address families are searched.
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(port);
  address6.sin6_addr = in6addr_loopback;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  // On a machine without IPv6 one of these calls fails, and the test goes on with the IPv4 key
  // alone.
  const bool have_v6 = ::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) == 0 && ::listen(v6, 4) == 0;
  keys = listening_socket_keys(port);
  ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(keys));
  std::set<std::string> expected{key_of(v4)};
  if (have_v6) expected.insert(key_of(v6));
  EXPECT_EQ(std::get<std::set<std::string>>(keys), expected);
  EXPECT_FALSE(port_refuses_connections(port));
  ::close(v4);
  ::close(v6);
}

TEST(PortRecoveryChecks, IdentityOfLiveProcesses) {
  auto self = read_process_identity(static_cast<std::uint32_t>(::getpid()));
  // A result holds either the identity or an error text. The text is fetched only when the
  // assertion fails, as std::get would throw otherwise.
  ASSERT_TRUE(std::holds_alternative<ProcessIdentity>(self)) << std::get<std::string>(self);
  EXPECT_EQ(std::get<ProcessIdentity>(self).parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(std::get<ProcessIdentity>(self).group, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_GT(std::get<ProcessIdentity>(self).start_time, 0U);

  // A command name holding ") " is read past its last one.
  TempDir temp;
  // The kernel takes the command name from the file name that was executed, here the symlink's, so
  // the stat line reads "(a) b) c)".
  const fs::path odd = temp / "a) b) c";
  fs::create_symlink(*util::process::find_in_path("sleep"), odd);
  auto child = util::process::Child::spawn({.argv = {odd.string(), "30"}, .kill_on_drop = true});
  auto identity = read_process_identity(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(std::holds_alternative<ProcessIdentity>(identity)) << std::get<std::string>(identity);
  EXPECT_EQ(std::get<ProcessIdentity>(identity).parent, static_cast<std::uint32_t>(::getpid()));
  // The child is started in a process group of its own, so its group id equals its pid.
  EXPECT_EQ(std::get<ProcessIdentity>(identity).group, static_cast<std::uint32_t>(child.pid()));
  // The same process reads the same; its checks fail as the program's own child.
  EXPECT_EQ(read_process_identity(static_cast<std::uint32_t>(child.pid())), identity);
  EXPECT_EQ(verify_listener_ownership(static_cast<std::uint32_t>(child.pid()), {"/x", "/", "/y", 1}),
            (Checked<ProcessIdentity>{"Listener already belongs to this running application"}));
}

TEST(PortRecoveryChecks, AProcessThatExitedIsNeitherVerifiedNorSignalled) {
  auto child = util::process::Child::spawn({.argv = {"true"}, .kill_on_drop = true});
  // wait() reaps the child, so /proc has no entry for its pid any more. The pidfd still stands for
  // that same process and can't come to mean a newer one with the same number.
  child.wait();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const Checked<ProcessIdentity> gone{"Listener exited during verification"};
  EXPECT_EQ(read_process_identity(pid), gone);
  // The same error as from reading the identity: verification ends there, before the made-up paths
  // and port of the request matter.
  EXPECT_EQ(verify_listener_ownership(pid, {"/x", "/", "/y", 1}), gone);
  ASSERT_GE(child.pidfd(), 0);
  EXPECT_EQ(listener_exited(child.pidfd()), Checked<bool>{true});
  // A signal to a process that is already gone counts as delivered.
  EXPECT_EQ(signal_listener(child.pidfd(), SIGTERM), std::nullopt);
}

TEST(PortRecoveryChecks, ListenerExitedFollowsTheProcess) {
  auto child = util::process::Child::spawn({.argv = {"sleep", "30"}, .kill_on_drop = true});
  ASSERT_GE(child.pidfd(), 0);
  // A running process gives the value false, which is different from an error text.
  EXPECT_EQ(listener_exited(child.pidfd()), Checked<bool>{false});
  EXPECT_EQ(signal_listener(child.pidfd(), SIGKILL), std::nullopt);
  // The signal is sent at once but dying takes a moment, so the answer is polled. The exit has to
  // show without the test calling wait().
  EXPECT_TRUE(eventually([&] { return listener_exited(child.pidfd()) == Checked<bool>{true}; }));
}

TEST(PortRecoveryChecks, SessionManagers) {
  // Our own process and a process gone are never session managers.
  EXPECT_FALSE(is_session_manager(static_cast<std::uint32_t>(::getpid())));
  auto child = util::process::Child::spawn({.argv = {"true"}});
  child.wait();
  EXPECT_FALSE(is_session_manager(static_cast<std::uint32_t>(child.pid())));
  // A child of ours named "systemd" is not one either: its parent is not pid 1,
  // and nothing answers for it on the user manager's socket.
  TempDir temp;
  // A name is easily borrowed: the symlink makes sleep run under the command name "systemd", which
  // must not be enough.
  const fs::path named = temp / "systemd";
  fs::create_symlink(*util::process::find_in_path("sleep"), named);
  auto fake = util::process::Child::spawn({.argv = {named.string(), "30"}, .kill_on_drop = true});
  EXPECT_FALSE(is_session_manager(static_cast<std::uint32_t>(fake.pid())));

  // Pid 1 counts only as init or systemd, owned by root, without a parent.
  std::ifstream comm("/proc/1/comm");
  std::string name;
  comm >> name;
  struct stat info {};
  // In a container pid 1 is often some other program, so the expected answer is worked out from
  // /proc instead of being fixed.
  const bool init_like = (name == "init" || name == "systemd") && ::stat("/proc/1", &info) == 0 && info.st_uid == 0;
  EXPECT_EQ(is_session_manager(1), init_like) << "pid 1 is " << name;
}

}  // namespace
}  // namespace quillmarsh::addons::port_recovery
