/*
 * Listens on a Unix socket and admits only a peer whose PID is that of the active video host. The
 * listener probes the path, clears a leftover socket, binds, and then accepts in a loop. Admission
 * runs on the blocking pool, and an admitted connection moves into a coroutine of its own. The
 * owner record in the shared context counts the admitted connections of the controlling process
 * and is updated here under the transition lock.
 */
#include "svp_manager_bridge/control.h"

#include "server/blocking.h"
#include "shell/shell.h"
#include "svp_manager_bridge/protocol.h"
#include "svp_manager_bridge/video_host.h"
#include "util/log.h"
#include "util/unique_fd.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace quillmarsh::svp_manager_bridge {
namespace {

using boost::asio::local::stream_protocol;

constexpr std::string_view UNOWNED_CONTROL_PATH = "refusing to remove an unowned control-socket path";
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

std::shared_ptr<spdlog::logger> bridge_log() { return util::log::get("quillmarsh_lib::svp_manager_bridge"); }

// A permission refusal whose text is only its reason, as the log line wants it.
class UnownedControlPath : public std::system_error {
 public:
  UnownedControlPath() : std::system_error(EACCES, std::generic_category()) {}
  // The base class would add the system's text for EACCES. The view covers a whole string literal,
  // so its data is null-terminated.
  const char* what() const noexcept override { return UNOWNED_CONTROL_PATH.data(); }
};

// Reads errno at the moment of the call, so it must directly follow the failed system call, with
// nothing between that could change errno.
[[noreturn]] void throw_errno(const char* operation) { throw std::system_error(errno, std::generic_category(), operation); }

// The path must already be known to fit, since the copy is not bounded here; run_control_listener
// checks this first. The zeroed structure supplies the terminating null.
sockaddr_un control_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// Whether a live process answers on the path. Every failure (nothing there,
// a stale socket, a refused connection) means no.
boost::asio::awaitable<bool> already_served(const std::filesystem::path& path) {
  try {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) co_return false;
    stream_protocol::socket probe(co_await boost::asio::this_coro::executor);
    probe.assign(stream_protocol(), fd.release());
    // A successful connection serves only as the answer: the probe closes when it leaves scope, so
    // the other process sees a client that sends nothing.
    auto [error] = co_await probe.async_connect(stream_protocol::endpoint(path.native()),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Something left at the path by an earlier run of ours may go; anything
// else there is not ours to remove.
void clear_stale_path(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link is refused as a non-socket even when it
  // points at a socket.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw_errno("lstat");
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) throw UnownedControlPath();
  if (::unlink(path.c_str()) != 0) throw_errno("unlink");
}

util::UniqueFd listen_on(const std::filesystem::path& path) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno("socket");
  const auto address = control_address(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw_errno("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) throw_errno("listen");
  return fd;
}

// Resource shortages and connections that died in the queue pass; the
// listener stays for the next client.
bool transient_accept_error(const boost::system::error_code& error) {
  // Error numbers have meaning only within their category, so the errno constants below are
  // compared only for system errors.
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// The default outcome is a refusal, so returning an empty Admission turns the peer away.
struct Admission {
  enum class Outcome { admitted, no_peer_pid, refused } outcome = Outcome::refused;
  ControlBinding binding;
};

// Runs on one thread: the transition lock is taken and released here.
Admission admit(const SvpHostContext& context, int connection) {
  // The kernel supplies these credentials for the connected peer; the PID does not come from
  // anything the client sends.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length < sizeof credentials || credentials.pid < 0)
    return {Admission::Outcome::no_peer_pid, {}};
  const std::int32_t peer = credentials.pid;

  // The transition lock is taken before the owner lock and held to the end, so other code needing
  // both must keep this order to avoid a deadlock. A poisoned transition lock throws, while a
  // poisoned owner lock only refuses this connection.
  auto transition = context.transition->lock();
  if (transition.poisoned()) throw std::runtime_error(std::string(TRANSITION_STATE_POISONED));
  const auto host = active_video_host(*context.video_hosts);
  if (!host || static_cast<std::int64_t>(host->pid) != peer) return {};

  auto owner = context.control_owner->lock();
  if (owner.poisoned()) return {};
  if (!owner->has_value()) {
    *owner = ControlOwner{peer, 1};
  } else if ((*owner)->pid == peer) {
    // With host PID 4200, the first connection stores 4200 with count 1 and the second raises it
    // to 2. If the host becomes 5100, a connection from 5100 replaces the record with count 1.
    ++(*owner)->connections;
  } else {
    // Another process held the control: it may only go to the host's.
    const auto again = active_video_host(*context.video_hosts);
    // The host is read again just before control changes hands, because it may have changed since
    // the first check.
    if (!again || static_cast<std::int64_t>(again->pid) != peer) return {};
    *owner = ControlOwner{peer, 1};
  }
  return {Admission::Outcome::admitted, ControlBinding{peer, *host}};
}

}  // namespace

boost::asio::awaitable<void> run_control_listener(SvpHostContext context, shell::Shell& shell,
                                                  boost::asio::thread_pool& blocking) {
  const auto path = context.control_path;
  if (!control_path_fits(path)) throw std::runtime_error("control socket path is too long: " + path.string());
  auto log = bridge_log();
  // The probe must come before the cleanup: unlinking the path of a live listener would leave that
  // process running but unreachable for new clients.
  if (co_await already_served(path)) {
    log->warn("[SVPManager] {} is already owned by another process", path.string());
    co_return;
  }
  clear_stale_path(path);

  auto executor = co_await boost::asio::this_coro::executor;
  stream_protocol::acceptor acceptor(executor);
  {
    auto fd = listen_on(path);
    acceptor.assign(stream_protocol(), fd.get());
    // Ownership is given up only after assign succeeds; if it throws, the UniqueFd still closes
    // the descriptor.
    fd.release();
  }
  // bind creates the socket file with a mode shaped by the umask; this sets it to read and write
  // for the owner alone. A failure ends the listener before its first accept.
  if (::chmod(path.c_str(), 0600) != 0) throw_errno("chmod");
  log->info("[SVPManager] MPV-compatible control backend listening on {}", path.string());

  boost::asio::steady_timer retry(executor);
  for (;;) {
    stream_protocol::socket connection(executor);
    auto [error] = co_await acceptor.async_accept(connection, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      if (!transient_accept_error(error)) throw std::system_error(error.value(), std::generic_category(), "accept");
      log->warn("[SVPManager] accepting a control connection failed: {}; trying again", error.message());
      // When descriptors run out, the waiting client stays queued and accept would fail again at
      // once, so without this pause the loop would spin.
      retry.expires_after(ACCEPT_RETRY_DELAY);
      co_await retry.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    // Children started by other threads must not keep the connection open.
    ::fcntl(connection.native_handle(), F_SETFD, FD_CLOEXEC);

    const int fd = connection.native_handle();
    // The socket stays in this coroutine while the pool thread uses its descriptor, so the number
    // remains valid. Awaiting the result also means connections are admitted one at a time, in the
    // order accepted.
    const auto admission = co_await server::run_blocking(blocking, [&context, fd] { return admit(context, fd); });
    switch (admission.outcome) {
      case Admission::Outcome::no_peer_pid:
        log->warn("[SVPManager] rejecting control connection without peer PID");
        break;
      // A connection that is not admitted is never moved from, so it closes at the end of this
      // loop pass.
      case Admission::Outcome::refused:
        break;
      case Admission::Outcome::admitted:
        // The coroutine takes over the socket. Its completion is detached, so an exception that
        // ends one connection is dropped and the listener carries on.
        boost::asio::co_spawn(
            executor, handle_control_connection(context, shell, blocking, std::move(connection), admission.binding),
            boost::asio::detached);
        break;
    }
  }
}

void spawn_svp_manager_bridge(SvpHostContext context, shell::Shell& shell, boost::asio::any_io_executor executor,
                              boost::asio::thread_pool& blocking) {
  // The shell and the pool are passed by reference and must outlive the listener coroutine; the
  // context is moved into it.
  boost::asio::co_spawn(executor, run_control_listener(std::move(context), shell, blocking),
                        [](std::exception_ptr failure) {
                          // No exception means the listener returned normally, which happens when
                          // another process already serves the path; that case has been logged
                          // there.
                          if (!failure) return;
                          try {
                            std::rethrow_exception(failure);
                          } catch (const std::exception& error) {
                            bridge_log()->warn("[SVPManager] bridge unavailable: {}", error.what());
                          }
                        });
}

}  // namespace quillmarsh::svp_manager_bridge
