// Frees an add-on's fixed port when a sidecar of this very installation,
// left behind by a crashed run of the program, still holds it. Everything
// is proved from /proc before anything is signalled, and every signal goes
// through a process descriptor; any doubt ends in a refusal with a short
// reason, and a foreign program is never touched. Linux only; blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace quillmarsh::addons::port_recovery
