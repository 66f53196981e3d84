// How the task bodies and guardians of the services reach an add-on's
// sidecar without seeing the add-on manager: the program's start hands them a
// lookup built on the manager (src/app), tests hand them one of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::server {
class UpstreamPool;
}

namespace quillmarsh::services {

// The request header that carries a sidecar's secret (the add-on manager
// sends the same one).
inline constexpr std::string_view kSidecarTokenHeader = "X-Quillmarsh-Sidecar-Token";

// A running sidecar: its base URL ("http://127.0.0.1:<port>", no trailing
// "/"), the secret it expects in the sidecar token header, and the kept-alive
// connections of this start of it (may be null: one connection per request).
struct SidecarAccess {
  std::string base_url;
  std::string token;
  std::shared_ptr<server::UpstreamPool> connections;
};

// The sidecar of the add-on `addon_id` when it is running; otherwise the
// debug name of its status, as error texts quote it: "NotInstalled",
// "Stopped", "Error(\"...\")" with quotes, backslashes and line breaks escaped.
using SidecarLookup = std::function<std::variant<SidecarAccess, std::string>(std::string_view addon_id)>;

}  // namespace quillmarsh::services
