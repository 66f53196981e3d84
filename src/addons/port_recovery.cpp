/*
 * Frees an add-on's port when a sidecar left over from an earlier run still listens on it, and
 * refuses with a text whenever that cannot be proved. recover_addon_port drives it: a connect
 * probe shows whether the port is taken, the kernel's socket tables give the socket inodes, and
 * the descriptor links under /proc lead from those to one pid. That process must pass the same
 * ownership check twice, before and after a pidfd is taken, and only then gets SIGTERM and, if
 * needed, SIGKILL. Nothing is stored between calls; what ties the steps together is the process
 * identity read at the first check.
 */
#include "addons/port_recovery.h"

#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmarsh::addons::port_recovery {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using util::UniqueFd;

constexpr auto CONNECT_PROBE_LIMIT = std::chrono::milliseconds(100);
// Counted from SIGTERM; a listener still alive after it is killed with SIGKILL.
constexpr auto GRACEFUL_EXIT_LIMIT = std::chrono::seconds(15);
// A budget of its own, begun after the graceful wait, so the two waits together can take about 17
// seconds.
constexpr auto PORT_RELEASE_LIMIT = std::chrono::seconds(2);
constexpr auto RECHECK_PAUSE = std::chrono::milliseconds(25);
// The kernel appends this to the exe link of a process whose binary was removed or replaced on
// disk.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

const std::string SOCKET_TABLES_UNREADABLE = "Cannot inspect listening sockets";
const std::string EXITED_DURING_VERIFICATION = "Listener exited during verification";
const std::string DOES_NOT_MATCH = "Listener executable or directory does not match this installed add-on";
const std::string COMMAND_DOES_NOT_MATCH = "Listener command does not match this installed add-on";
const std::string CANNOT_OBSERVE_EXIT = "Cannot observe recovered listener exit";
const std::string PORT_NOT_RELEASED = "Verified listener stopped but its port did not become available";

fs::path proc_path(std::uint32_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The whole text must be digits that fit T: "4711" gives 4711, while "", "12a", "self" and an
// overflowing number give nothing. That is also how the non-process entries of /proc are filtered
// out.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A hexadecimal u16 as the socket tables write ports: one optional "+",
// then at least one digit.
std::optional<std::uint16_t> parse_hex_port(std::string_view text) {
  // from_chars takes no plus sign itself. "1F90" and "+1F90" both give 8080; "10000" overflows the
  // u16 and gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file under /proc, whole. Plain reads: a process that ends meanwhile
// makes them fail with ESRCH, which is an answer here, not an exception.
std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Files under /proc report no usable size, so only a read of zero bytes marks the end.
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Returns the link's text without resolving it. This matters for descriptors, whose targets such
// as "socket:[12345]" are no paths, and for exe links, where a " (deleted)" ending has to stay
// visible.
std::optional<std::string> read_link(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

// For a /proc/<pid> folder this is the user the process runs as. Nothing means the folder could
// not be examined, usually because the process is gone, so callers also use it as a test of
// existence.
std::optional<uid_t> owner_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Runs of white space count as one separator and yield no empty fields, so column numbers hold in
// padded tables. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    auto start = text.find_first_not_of(" \t\n\r\f\v", at);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    at = end;
  }
  return fields;
}

// Resolves symbolic links and needs the path to exist. A virtual environment's python is usually a
// link, while /proc/<pid>/exe names the real file, so the two compare equal only after this step.
std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

// Compares element by element without touching the disk: "/a//b" equals "/a/b", but a link does
// not equal its target. Both sides must therefore be resolved beforehand.
bool same_path(std::string_view a, std::string_view b) { return fs::path(a) == fs::path(b); }

// Keys of one socket table (/proc/net/tcp or tcp6); false when it cannot be opened.
bool collect_keys(const char* table, std::uint16_t port, std::set<std::string>& keys) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column header
  while (std::getline(in, line)) {
    auto fields = split_white(line);
    // Column 3 is the connection state, and 0A means listening; established connections on the
    // same port are passed over.
    if (fields.size() <= 3 || fields[3] != "0A") continue;
    // The address is written as "0100007F:1F90": the part after the last colon is the port in
    // hexadecimal, here 8080.
    auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto local_port = parse_hex_port(fields[1].substr(colon + 1));
    if (!local_port || *local_port != port) continue;
    if (fields.size() < 10) continue;
    // Column 9 is the socket's inode. Written as "socket:[12345]" it equals the text of the
    // descriptor link in the owning process, which socket_owners looks for.
    keys.insert("socket:[" + std::string(fields[9]) + "]");
  }
  return true;
}

// The pids holding one of `keys` among their descriptors; nothing when /proc
// cannot be listed.
std::optional<std::set<std::uint32_t>> socket_owners(const std::set<std::string>& keys) {
  std::error_code error;
  fs::directory_iterator processes("/proc", error);
  if (error) return std::nullopt;
  std::set<std::uint32_t> owners;
  // Processes come and go while the listing runs: an entry that vanished
  // is skipped, never an exception.
  for (fs::directory_iterator end; processes != end; processes.increment(error)) {
    const fs::path entry = processes->path();
    auto pid = parse_decimal<std::uint32_t>(entry.filename().string());
    if (!pid) continue;
    std::error_code fd_error;
    fs::directory_iterator descriptors(entry / "fd", fd_error);
    if (fd_error) continue;  // another user's, or gone
    for (fs::directory_iterator it = descriptors, last; it != last; it.increment(fd_error)) {
      if (fd_error) break;
      auto link = read_link(it->path());
      if (link && keys.contains(*link)) {
        // One matching descriptor is enough, and the set keeps a pid once however many of the
        // sockets it holds.
        owners.insert(*pid);
        break;
      }
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if complete.
  // Without this test a partial listing could make a shared socket look as if it had a single
  // owner.
  if (error) return std::nullopt;
  return owners;
}

// The descriptor stays bound to this one process even if the pid is reused later. On failure it is
// -1 with errno set.
int open_pidfd(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)); }

// Whether the user's service manager answers on its private socket as `pid`.
bool peer_is_user_manager(std::uint32_t pid, uid_t uid) {
  std::string path = "/run/user/" + std::to_string(uid) + "/systemd/private";
  sockaddr_un address{};
  // Leaves room for the terminating zero, which the zeroed `address` supplies because copy()
  // writes none.
  if (path.size() > sizeof(address.sun_path) - 1) return false;
  UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return false;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // The kernel reports these credentials, so a process that merely names itself "systemd" cannot
  // pass as the manager behind the socket.
  if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof(credentials) && credentials.pid == static_cast<pid_t>(pid) && credentials.uid == uid;
}

// Pid 1 counts only if root owns it, it has no parent (0) and its name is a known one. In a
// container, pid 1 may be any program, and then no process is accepted as a session manager.
bool is_init() {
  if (owner_of(proc_path(1)) != uid_t{0}) return false;
  auto identity = read_process_identity(1);
  if (!std::holds_alternative<ProcessIdentity>(identity) || std::get<ProcessIdentity>(identity).parent != 0)
    return false;
  auto comm = read_whole_file(proc_path(1) / "comm");
  if (!comm) return false;
  std::string name = trimmed(*comm);
  return name == "init" || name == "systemd";
}

}  // namespace

// True only for a definite refusal on 127.0.0.1. An accepted connection, a timeout or a failing
// system call reads as busy, so doubt leads to further checks and not to a port wrongly taken as
// free. The recovery uses it both to begin with and to confirm the release.
bool port_refuses_connections(std::uint16_t port) {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return false;
  if (errno == ECONNREFUSED) return true;
  // A non-blocking connect that is still under way has its outcome collected below.
  if (errno != EINPROGRESS) return false;

  // A port whose state stays unknown counts as busy.
  const auto deadline = Clock::now() + CONNECT_PROBE_LIMIT;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket_fd.get(), POLLOUT, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Writability only says that the connect has finished; SO_ERROR tells how. 0 means something
    // accepted, so the port is in use.
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return false;
    return pending == ECONNREFUSED;
  }
}

// Both tables must be readable, since a listener bound to an IPv6 address, even one that also
// takes IPv4 connections, appears only in tcp6. An empty set is a valid result; the recovery then
// finds no owner and refuses.
Checked<std::set<std::string>> listening_socket_keys(std::uint16_t port) {
  std::set<std::string> keys;
  if (!collect_keys("/proc/net/tcp", port, keys) || !collect_keys("/proc/net/tcp6", port, keys))
    return SOCKET_TABLES_UNREADABLE;
  return keys;
}

// Reads parent, group and start time from /proc/<pid>/stat. The start time is what tells two
// processes apart when a pid is reused. An unreadable file is reported as an exit during
// verification.
Checked<ProcessIdentity> read_process_identity(std::uint32_t pid) {
  auto stat = read_whole_file(proc_path(pid) / "stat");
  if (!stat) return EXITED_DURING_VERIFICATION;
  // The command name may itself hold ") ": the fields start after the last one.
  auto name_end = stat->rfind(") ");
  if (name_end == std::string::npos) return std::string("Invalid process identity");
  // The first field here is the state, the third of the whole line, so the start time, field 22,
  // has index 19. From "4711 (a) b) S 1 4711 ..." remains "S 1 4711 ...": parent 1, group 4711.
  auto fields = split_white(std::string_view(*stat).substr(name_end + 2));

  ProcessIdentity identity;
  identity.pid = pid;
  if (fields.size() < 2) return std::string("Missing parent identity");
  auto parent = parse_decimal<std::uint32_t>(fields[1]);
  if (!parent) return std::string("Invalid parent identity");
  if (fields.size() < 3) return std::string("Missing process group");
  auto group = parse_decimal<std::uint32_t>(fields[2]);
  if (!group) return std::string("Invalid process group");
  if (fields.size() < 20) return std::string("Missing process start identity");
  auto start = parse_decimal<std::uint64_t>(fields[19]);
  if (!start) return std::string("Invalid process start identity");
  identity.parent = *parent;
  identity.group = *group;
  identity.start_time = *start;
  return identity;
}

// Accepts init itself, or the current user's systemd: a child of pid 1, owned by this user, named
// "systemd" and answering on the manager's private socket. These are the processes expected to
// adopt an orphaned sidecar.
bool is_session_manager(std::uint32_t pid) {
  if (!is_init()) return false;
  if (pid == 1) return true;
  const uid_t uid = ::geteuid();
  if (owner_of(proc_path(pid)) != uid) return false;
  auto identity = read_process_identity(pid);
  if (!std::holds_alternative<ProcessIdentity>(identity) || std::get<ProcessIdentity>(identity).parent != 1)
    return false;
  auto comm = read_whole_file(proc_path(pid) / "comm");
  if (!comm || trimmed(*comm) != "systemd") return false;
  return peer_is_user_manager(pid, uid);
}

// Proves from /proc that `pid` is the sidecar of this installation and returns its identity, or
// says what did not fit. It changes nothing, so the recovery can call it twice and compare the
// results.
Checked<ProcessIdentity> verify_listener_ownership(std::uint32_t pid, const RecoveryRequest& request) {
  const fs::path proc = proc_path(pid);
  auto owner = owner_of(proc);
  if (!owner) return EXITED_DURING_VERIFICATION;
  if (*owner != ::geteuid()) return std::string("Listener belongs to another user");

  auto first = read_process_identity(pid);
  if (std::holds_alternative<std::string>(first)) return first;
  const ProcessIdentity identity = std::get<ProcessIdentity>(first);

  // A child of this very process is no leftover: it is still in the running program's hands and
  // must not be stopped from here.
  if (identity.parent == static_cast<std::uint32_t>(::getpid()))
    return std::string("Listener already belongs to this running application");
  // Sidecars are started as leaders of their own process group, so group and pid must be equal.
  if (identity.group != identity.pid) return std::string("Listener is not an isolated installed add-on process");

  auto interpreter = canonical_text(request.interpreter);
  if (!interpreter) return std::string("Cannot verify installed Python");
  auto directory = canonical_text(request.addon_dir);
  if (!directory) return std::string("Cannot verify add-on directory");
  // No " (deleted)" is stripped: a listener whose interpreter was replaced
  // is not the installed one.
  auto exe = read_link(proc / "exe");
  if (!exe) return std::string("Cannot verify listener executable");
  if (!same_path(*exe, *interpreter)) return DOES_NOT_MATCH;
  auto cwd = read_link(proc / "cwd");
  if (!cwd) return std::string("Cannot verify listener directory");
  if (!same_path(*cwd, *directory)) return DOES_NOT_MATCH;

  auto cmdline = read_whole_file(proc / "cmdline");
  if (!cmdline) return std::string("Cannot verify listener command");
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < cmdline->size();) {
    auto end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    // Arguments are separated by zero bytes; empty ones are dropped and do not count towards the
    // total below.
    if (end > at) arguments.emplace_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  const std::vector<std::string> expected{"-m", "uvicorn", "app:app", "--port", std::to_string(request.port),
                                          "--host", "127.0.0.1"};
  // Eight is the interpreter plus the seven expected arguments. The size test comes first because
  // std::equal would otherwise read past the end of a shorter list.
  if (arguments.size() != 8 || !std::equal(expected.begin(), expected.end(), arguments.begin() + 1))
    return COMMAND_DOES_NOT_MATCH;
  // A relative argv[0] is resolved from the listener's own directory, not
  // from wherever this program happens to run.
  const fs::path program_path = fs::path(arguments[0]).is_absolute() ? fs::path(arguments[0]) : fs::path(*cwd) / arguments[0];
  auto program = canonical_text(program_path);
  if (!program || !same_path(*program, *interpreter)) return COMMAND_DOES_NOT_MATCH;

  // The parent must be gone, a session manager that adopted the orphan, or
  // anything but another copy of this program. Asked only of a listener
  // that is this installation's sidecar: a foreign program is named as such
  // even where the init process cannot be looked at.
  if (auto parent_exe = read_link(proc_path(identity.parent) / "exe")) {
    std::string_view path = *parent_exe;
    // Stripped here, unlike for the listener: a running program whose binary was replaced by an
    // update must still be recognised as the parent.
    if (path.ends_with(DELETED_SUFFIX)) path.remove_suffix(DELETED_SUFFIX.size());
    // The file name alone is enough for a refusal, so a copy running from another folder also
    // keeps its sidecar.
    if (same_path(path, request.executable) ||
        fs::path(path).filename() == fs::path(request.executable).filename())
      return std::string("Listener belongs to another running QRV instance");
  } else if (owner_of(proc_path(identity.parent)) && !is_session_manager(identity.parent)) {
    // Reached when the parent exists but its exe link cannot be read. That is normal for a
    // root-owned init seen by an ordinary user, which is_session_manager lets through; a parent
    // that has vanished passes too.
    return std::string("Cannot verify the listener's live parent");
  }

  // The checks above were separate reads of /proc. Only an unchanged identity shows that they
  // described the same process; a parent that died in between also changes it and leads to a
  // refusal.
  auto again = read_process_identity(pid);
  if (std::holds_alternative<std::string>(again)) return again;
  if (std::get<ProcessIdentity>(again) != identity) return std::string("Listener identity changed during verification");
  return identity;
}

// Nothing means success. ESRCH counts as success because the process has already ended, which is
// the aim of the signal.
std::optional<std::string> signal_listener(int pidfd, int signal_number) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0U) == 0 || errno == ESRCH) return std::nullopt;
  return std::string("Cannot stop the verified installed listener");
}

// A pidfd becomes readable once its process has terminated; the zero timeout makes this a check
// without waiting.
Checked<bool> listener_exited(int pidfd) {
  pollfd watched{pidfd, POLLIN, 0};
  int ready = ::poll(&watched, 1, 0);
  if (ready < 0) return CANNOT_OBSERVE_EXIT;
  return ready > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Nothing means that the port is free, either from the start or after the leftover was stopped; a
// text is the reason for refusing or failing. It sleeps on the calling thread, for up to about 17
// seconds, so it does not belong on an event loop.
std::optional<std::string> recover_addon_port(const RecoveryRequest& request) {
  if (port_refuses_connections(request.port)) return std::nullopt;

  auto keys = listening_socket_keys(request.port);
  if (auto* reason = std::get_if<std::string>(&keys)) return *reason;
  auto owners = socket_owners(std::get<std::set<std::string>>(keys));
  if (!owners) return std::string("Cannot inspect listener ownership");
  // A listener in another network namespace has no owner here; a socket
  // shared after a fork has two: neither can be proved to be ours.
  if (owners->size() != 1) return std::string("Listener ownership is missing or ambiguous; refusing recovery");
  const std::uint32_t pid = *owners->begin();

  auto verified = verify_listener_ownership(pid, request);
  if (auto* reason = std::get_if<std::string>(&verified)) return *reason;
  const ProcessIdentity reference = std::get<ProcessIdentity>(verified);

  // From here on every signal goes through the descriptor, and the identity
  // read after taking it proves it is the verified process, not a later one
  // with the same pid.
  UniqueFd handle(open_pidfd(pid));
  if (!handle) return std::string("Cannot safely acquire listener process handle");
  auto current = read_process_identity(pid);
  if (auto* reason = std::get_if<std::string>(&current)) return *reason;
  if (std::get<ProcessIdentity>(current) != reference) return std::string("Listener identity changed before recovery");
  // The identity stays the same across an exec or a change of folder, so comparing it is not
  // enough: the executable, directory and command are checked again now that the descriptor is
  // held.
  auto second = verify_listener_ownership(pid, request);
  if (auto* reason = std::get_if<std::string>(&second)) return *reason;
  if (std::get<ProcessIdentity>(second) != reference) return std::string("Listener installation changed before recovery");

  // Signals this one process, not its group, and gives it the chance to shut down in order.
  if (auto failure = signal_listener(handle.get(), SIGTERM)) return failure;
  const auto signalled = Clock::now();
  while (true) {
    pollfd watched{handle.get(), POLLIN, 0};
    int ready = ::poll(&watched, 1, 0);
    if (ready < 0) return CANNOT_OBSERVE_EXIT;
    // Leaves the loop on exit as well as on timeout; the check that follows tells which of the two
    // it was.
    if (ready > 0 || Clock::now() - signalled >= GRACEFUL_EXIT_LIMIT) break;
    std::this_thread::sleep_for(RECHECK_PAUSE);
  }
  auto exited = listener_exited(handle.get());
  if (auto* reason = std::get_if<std::string>(&exited)) return *reason;
  if (!std::get<bool>(exited)) {
    if (auto failure = signal_listener(handle.get(), SIGKILL)) return failure;
  }

  const auto release_started = Clock::now();
  while (true) {
    auto gone = listener_exited(handle.get());
    if (auto* reason = std::get_if<std::string>(&gone)) return *reason;
    // Both conditions are needed: the process may be gone while another one that inherited the
    // socket still listens, and a port that refuses does not show that the process has ended.
    if (std::get<bool>(gone) && port_refuses_connections(request.port)) return std::nullopt;
    // Tested after the check, so at least one full check takes place before giving up.
    if (Clock::now() - release_started >= PORT_RELEASE_LIMIT) return PORT_NOT_RELEASED;
    std::this_thread::sleep_for(RECHECK_PAUSE);
  }
}

}  // namespace quillmarsh::addons::port_recovery
