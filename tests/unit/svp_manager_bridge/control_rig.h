// The SVP Manager bridge in the test process: a context over a short private
// root, the listener on an async runtime of the test, the fake shell
// recording the page's events, and the test process as the video host (its
// PID file holds getpid(), so the kernel's peer credentials name it). Hosts
// are registered through the page's desktop commands.
#pragma once

#include "app/environment.h"
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "svp_manager_bridge/control.h"
#include "svp_manager_bridge/video_host.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmarsh::test::svp {

namespace fs = std::filesystem;
namespace bridge = quillmarsh::svp_manager_bridge;
using nlohmann::json;

inline const std::string HOST_A = "quillmarsh-svp-host-a";
inline const std::string HOST_B = "quillmarsh-svp-host-b";

// A short directory of its own under /tmp: the socket path must fit an
// address whatever TMPDIR says.
inline fs::path make_short_root() {
  char pattern[] = "/tmp/qsvpXXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A client of the control socket with a blocking descriptor; every wait has
// a deadline and says so when it passes.
class ControlClient {
 public:
  explicit ControlClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
  }
  ~ControlClient() { close(); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next line without its end; nothing when the peer closed first or
  // `within` passed.
  std::optional<std::string> read_line(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        auto line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The request's answer line, or a text that says none came.
  std::string request(const std::string& line) {
    if (!send(line + "\n")) return "(send failed)";
    return read_line().value_or("(no answer)");
  }
  json request_json(const json& request) {
    const auto line = this->request(request.dump());
    return json::parse(line, nullptr, false);
  }

  // True once the peer has closed the connection (a read gives 0) with
  // nothing sent before; false when bytes came or the deadline passed.
  bool closed_by_peer(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (buffered_.empty()) {
      if (!fill(deadline)) return peer_closed_ && buffered_.empty();
    }
    return false;
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (peer_closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) {
      peer_closed_ = true;
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  int fd_ = -1;
  std::string buffered_;
  bool peer_closed_ = false;
};

class BridgeRig {
 public:
  BridgeRig() {
    fs::create_directories(hosts());
    fs::permissions(hosts(), fs::perms::owner_all, fs::perm_options::replace);
    shell.state().manage(std::make_shared<bridge::SvpHostContext>(context));
  }
  ~BridgeRig() {
    runtime.stop();
    blocking.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  fs::path hosts() const { return context.video_hosts->hosts_directory; }
  const fs::path& control_path() const { return context.control_path; }

  // Starts the bridge as setup does and waits until it listens.
  void start() {
    bridge::spawn_svp_manager_bridge(context, shell, runtime.executor(), blocking);
    ASSERT_TRUE(eventually([&] { return logs.contains("control backend listening on " + control_path().string()); }))
        << "the bridge did not start";
  }

  std::shared_ptr<RecordingResponder> call(const std::string& command, json args = json::object()) {
    return shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
  }
  json value_of(const std::string& command, json args = json::object()) {
    auto responder = call(command, std::move(args));
    EXPECT_TRUE(responder->wait()) << command;
    EXPECT_TRUE(responder->resolved()) << command << ": " << responder->error();
    return responder->value();
  }
  std::string error_of(const std::string& command, json args = json::object()) {
    auto responder = call(command, std::move(args));
    EXPECT_TRUE(responder->wait()) << command;
    return responder->resolved() ? "(resolved " + responder->value().dump() + ")" : responder->error();
  }

  void write_host_file(const std::string& name, const std::string& content) {
    write_file(hosts() / name, content);
    fs::permissions(hosts() / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  static json playback(const std::string& host, std::uint64_t epoch, std::uint64_t revision, bool enabled = true) {
    json update{{"enabled", enabled}, {"hostId", host}, {"hostEpoch", epoch}, {"hostRevision", revision}};
    if (enabled) {
      update.update({{"path", "/v/clip.mp4"}, {"mediaKey", "k"}, {"fps", 24}, {"duration", 10}, {"width", 1920},
                     {"height", 1080}, {"paused", false}});
    }
    return update;
  }

  // A new epoch, and `host` (whose PID file holds `pid`) registered in it.
  std::uint64_t register_host(const std::string& host = HOST_A, pid_t pid = ::getpid()) {
    write_host_file(host, std::to_string(pid) + "\n");
    const auto epoch = value_of("acquire_svp_video_host_epoch").get<std::uint64_t>();
    EXPECT_EQ(value_of("update_svp_manager_playback", {{"update", playback(host, epoch, 1)}}), nullptr);
    return epoch;
  }

  std::optional<bridge::ControlOwner> owner() {
    auto record = context.control_owner->lock();
    return *record;
  }
  bool filter_enabled() {
    auto state = context.bridge->lock();
    return state->filter_enabled;
  }

  fs::path root = make_short_root();
  bridge::SvpHostContext context = lib::build_svp_host_context(root / "s");
  LogCapture logs;
  FakeShell shell;
  lib::AsyncRuntime runtime{2};
  boost::asio::thread_pool blocking{2};
};

inline std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
  return text;
}

}  // namespace quillmarsh::test::svp
