// Frees an add-on's fixed port when a sidecar of this very installation,
// left behind by a crashed run of the program, still holds it. Everything
// is proved from /proc before anything is signalled, and every signal goes
// through a process descriptor; any doubt ends in a refusal with a short
// reason, and a foreign program is never touched. Linux only; blocking.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace quillmarsh::addons::port_recovery {

struct RecoveryRequest {
  std::string interpreter;  // <data>/addons/<id>/venv/bin/python
  std::string addon_dir;    // <data>/addons/<id>, the sidecar's working directory
  std::string executable;   // this program's own executable
  std::uint16_t port = 0;
};

// Nothing when the port is free (at once, or after the stale sidecar was
// stopped); otherwise the reason why not. Takes up to about 17 s.
std::optional<std::string> recover_addon_port(const RecoveryRequest& request);

// True when a connection to 127.0.0.1:<port> is refused (within 100 ms).
bool port_refuses_connections(std::uint16_t port);

// Who a process is, from /proc/<pid>/stat. The start time tells a process
// from a later one that got the same pid.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
  std::uint64_t start_time = 0;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Either the value or the reason it could not be had.
template <class T>
using Checked = std::variant<T, std::string>;

Checked<ProcessIdentity> read_process_identity(std::uint32_t pid);
// The identity of `pid` once it is proved to be an orphaned sidecar of the
// installation `request` names; otherwise the reason it is not.
Checked<ProcessIdentity> verify_listener_ownership(std::uint32_t pid, const RecoveryRequest& request);
// Whether `pid` is init or the user's service manager: the parents an
// orphan is given, which do not own it.
bool is_session_manager(std::uint32_t pid);
// Signals through a process descriptor; a process already gone counts as
// signalled.
std::optional<std::string> signal_listener(int pidfd, int signal_number);
// Whether the process behind the descriptor has ended.
Checked<bool> listener_exited(int pidfd);

// The "socket:[inode]" links of the sockets listening on `port`, from the
// kernel's IPv4 and IPv6 tables; the reason when a table cannot be read.
Checked<std::set<std::string>> listening_socket_keys(std::uint16_t port);

}  // namespace quillmarsh::addons::port_recovery
