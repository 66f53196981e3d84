// The control socket's start and its admission: what may be at the path,
// and which processes may talk to it.
#include "control_rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

using namespace quillmarsh;
using namespace quillmarsh::test::svp;

namespace {

// A listening socket of the test's own at `path` (or, closed, a stale file).
int bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(SvpBridgeListener, StartCases) {
  struct Case {
    std::string name;
    std::function<void(BridgeRig&)> prepare;
    // The log line that ends the start, with the control path for "<path>".
    std::string line;
    bool listens;
  };
  const std::vector<Case> cases = {
      {"nothing at the path", [](BridgeRig&) {}, "[SVPManager] MPV-compatible control backend listening on <path>",
       true},
      {"a stale socket of ours",
       [](BridgeRig& rig) { ::close(bind_socket(rig.control_path())); },
       "[SVPManager] MPV-compatible control backend listening on <path>", true},
      {"a regular file",
       [](BridgeRig& rig) { test::write_file(rig.control_path(), "x"); },
       "[SVPManager] bridge unavailable: refusing to remove an unowned control-socket path", false},
      {"a directory", [](BridgeRig& rig) { fs::create_directory(rig.control_path()); },
       "[SVPManager] bridge unavailable: refusing to remove an unowned control-socket path", false},
      {"a path too long for an address",
       [](BridgeRig& rig) { rig.context.control_path = rig.hosts() / std::string(120, 'c'); },
       "[SVPManager] bridge unavailable: control socket path is too long: <path>", false},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    c.prepare(rig);
    const auto before = inode_of(rig.control_path());
    auto line = c.line;
    if (const auto at = line.find("<path>"); at != std::string::npos) line.replace(at, 6, rig.control_path().string());
    bridge::spawn_svp_manager_bridge(rig.context, rig.shell, rig.runtime.executor(), rig.blocking);
    ASSERT_TRUE(test::eventually([&] { return rig.logs.contains(line); }))
        << c.name << ": " << (rig.logs.lines().empty() ? "" : rig.logs.lines().back().message);
    EXPECT_EQ(rig.logs.matching("[SVPManager]").size(), 1u) << c.name;
    if (c.listens) {
      EXPECT_EQ(mode_of(rig.control_path()), "0600") << c.name;
      // Served: a connection while no host is active is closed at once.
      ControlClient client(rig.control_path());
      EXPECT_TRUE(client.closed_by_peer()) << c.name;
    } else {
      EXPECT_EQ(inode_of(rig.control_path()), before) << c.name;
    }
  }
}

TEST(SvpBridgeListener, LivePeerKeepsThePath) {
  BridgeRig rig;
  const int live = bind_socket(rig.control_path());
  const auto before = inode_of(rig.control_path());
  bridge::spawn_svp_manager_bridge(rig.context, rig.shell, rig.runtime.executor(), rig.blocking);
  const auto warning = "[SVPManager] " + rig.control_path().string() + " is already owned by another process";
  ASSERT_TRUE(test::eventually([&] { return rig.logs.contains(warning); }));
  // The listener returned right after its warning: nothing else was said.
  EXPECT_EQ(rig.logs.matching("[SVPManager]").size(), 1u);
  EXPECT_EQ(rig.logs.matching(warning)[0].level, spdlog::level::warn);
  EXPECT_EQ(inode_of(rig.control_path()), before);
  // The test's socket still takes connections: the probe's is queued there.
  ::close(live);
}

// A process other than ours, as a foreign control client: it connects,
// sends a request and prints what it read before the peer closed.
class ForeignClient {
 public:
  explicit ForeignClient(const fs::path& socket) {
    const std::string script =
        "import socket, sys\n"
        "sys.stdin.readline()\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.settimeout(20)\n"
        "s.connect(sys.argv[1])\n"
        // The bridge may close a foreign connection before the line goes out.
        "try:\n"
        "    s.sendall(b'{\"command\":[\"client_name\"],\"request_id\":1}\\n')\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    pass\n"
        "data = b''\n"
        "while not data.endswith(b'\\n'):\n"
        "    try:\n"
        "        chunk = s.recv(4096)\n"
        "    except ConnectionResetError:\n"
        "        chunk = b''\n"
        "    if not chunk: break\n"
        "    data += chunk\n"
        "print(repr(data), flush=True)\n"
        "sys.stdin.readline()\n";
    int input[2], output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> args{"python3", "-c", script, socket.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
  }
  ~ForeignClient() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Lets it connect; then its printed reading (b'' when closed unanswered).
  std::string connect_and_read() {
    EXPECT_EQ(::write(stdin_, "\n", 1), 1);
    std::string text;
    char chunk[4096];
    while (text.find('\n') == std::string::npos) {
      const auto count = ::read(stdout_, chunk, sizeof chunk);
      if (count <= 0) break;
      text.append(chunk, static_cast<std::size_t>(count));
    }
    return text.substr(0, text.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(SvpBridgeAdmission, ForeignProcessClosedUnanswered) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  ForeignClient foreign(rig.control_path());
  EXPECT_EQ(foreign.connect_and_read(), "b''");
  EXPECT_FALSE(rig.owner());
  // The host itself is still served.
  ControlClient host(rig.control_path());
  EXPECT_EQ(host.request(R"({"command":["client_name"],"request_id":2})"),
            R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":2})");
}

TEST(SvpBridgeAdmission, NoActiveHostClosesEveryone) {
  BridgeRig rig;
  rig.start();
  // A PID file, but no registration.
  rig.write_host_file(HOST_A, std::to_string(::getpid()));
  ControlClient client(rig.control_path());
  // The bridge may have closed the connection before the line goes out.
  (void)client.send("{\"command\":[\"client_name\"]}\n");
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_FALSE(rig.owner());
}

TEST(SvpBridgeAdmission, OwnerCountsTheHostsConnections) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  auto first = std::make_unique<ControlClient>(rig.control_path());
  auto second = std::make_unique<ControlClient>(rig.control_path());
  // Answered: both were admitted.
  EXPECT_EQ(first->request_json({{"command", {"client_name"}}})["error"], "success");
  EXPECT_EQ(second->request_json({{"command", {"client_name"}}})["error"], "success");
  const auto pid = static_cast<std::int32_t>(::getpid());
  auto owner = rig.owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, pid);
  EXPECT_EQ(owner->connections, 2u);

  first.reset();
  EXPECT_TRUE(test::eventually([&] {
    const auto now = rig.owner();
    return now && now->connections == 1;
  }));
  second.reset();
  EXPECT_TRUE(test::eventually([&] { return !rig.owner(); }));
  // The filter and the bridge state are not the connections' to undo.
  EXPECT_FALSE(rig.filter_enabled());
}

TEST(SvpBridgeAdmission, NewHostOfAnotherProcessTakesOver) {
  BridgeRig rig;
  rig.start();
  rig.register_host(HOST_A);
  ControlClient ours(rig.control_path());
  EXPECT_EQ(ours.request_json({{"command", {"client_name"}}})["error"], "success");

  ForeignClient other(rig.control_path());
  rig.register_host(HOST_B, other.pid());
  EXPECT_EQ(other.connect_and_read(),
            R"(b'{"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":1}\n')");
  const auto owner = rig.owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, other.pid());
  EXPECT_EQ(owner->connections, 1u);

  // Our connection belongs to the previous host: its next request ends it.
  ASSERT_TRUE(ours.send("{\"command\":[\"client_name\"]}\n"));
  EXPECT_TRUE(ours.closed_by_peer());
  // And it was not counted against the new owner.
  EXPECT_EQ(rig.owner()->connections, 1u);
}

TEST(SvpBridgeAdmission, StaleBindingClosedAtNextRequest) {
  struct Case {
    std::string name;
    std::function<void(BridgeRig&, std::uint64_t epoch)> change;
  };
  const std::vector<Case> cases = {
      {"a new epoch", [](BridgeRig& rig, std::uint64_t) { rig.value_of("acquire_svp_video_host_epoch"); }},
      {"a disabling report",
       [](BridgeRig& rig, std::uint64_t epoch) {
         EXPECT_EQ(rig.value_of("update_svp_manager_playback", {{"update", BridgeRig::playback(HOST_A, epoch, 2, false)}}),
                   nullptr);
       }},
      {"a newer report of the same host",
       [](BridgeRig& rig, std::uint64_t epoch) {
         EXPECT_EQ(rig.value_of("update_svp_manager_playback", {{"update", BridgeRig::playback(HOST_A, epoch, 2)}}),
                   nullptr);
       }},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    rig.start();
    const auto epoch = rig.register_host();
    ControlClient client(rig.control_path());
    ASSERT_EQ(client.request_json({{"command", {"client_name"}}})["error"], "success") << c.name;
    c.change(rig, epoch);
    ASSERT_TRUE(client.send("{\"command\":[\"set_property\",\"pause\",true]}\n"));
    EXPECT_TRUE(client.closed_by_peer()) << c.name;
    // Refused before the command ran: no pause reached the page.
    EXPECT_TRUE(rig.shell.events_named(bridge::SET_PAUSED_EVENT).empty()) << c.name;
    EXPECT_TRUE(test::eventually([&] { return !rig.owner(); })) << c.name;
  }
}

}  // namespace
