// The address by which this computer reaches other machines: what a link
// for another device (a shared item, a cast receiver) has to name.
#pragma once

#include <optional>
#include <string>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::share {

// The local IPv4 address of the route towards a public address, in dotted
// form; nothing when there is no such route (only loopback up, say). A UDP
// socket is connected and read back: connecting one sends no packet, it only
// makes the kernel pick the route. Blocking (briefly); never fails.
std::optional<std::string> local_ip_address();

// The state's stand-in when a test set one (AppState::local_ip_lookup), else
// local_ip_address().
std::optional<std::string> host_local_ip(const app::AppState& state);

}  // namespace quillmarsh::routes::share
