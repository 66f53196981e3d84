// Placeholder until port recovery lands.
#include "addons/port_recovery.h"

namespace quillmarsh::addons::port_recovery {

std::optional<std::string> recover_addon_port(const RecoveryRequest&) { return "not implemented"; }
bool port_refuses_connections(std::uint16_t) { return true; }

}  // namespace quillmarsh::addons::port_recovery
