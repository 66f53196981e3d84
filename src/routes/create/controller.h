// What the creation routes share about the creation controller (the
// `tarvo-create` sidecar) and the libraries they write into: where the
// controller runs now and how its answers go back to the page. (The
// destination of a created picture is the service's: services/create.)
#pragma once

#include "addons/manager.h"
#include "server/app_error.h"
#include "server/http.h"
#include "server/upstream.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::create {

inline constexpr std::string_view CREATION_ADDON_ID = "tarvo-create";
inline constexpr std::string_view NOT_RUNNING = "Tarvo Create is not running";

// The running controller: its base URL ("http://127.0.0.1:<port>", no
// trailing slash), the secret of its current start and its kept-alive
// connections. Asked of the add-on manager on every call, never kept: a
// restart changes the secret. 503 "Tarvo Create is not running" (thrown)
// while it is stopped or has no port.
addons::manager::SidecarEndpoint creation_base_url(app::AppState& state);
// The same answer without throwing: nothing while stopped.
std::optional<addons::manager::SidecarEndpoint> running_controller(app::AppState& state);

// The controller's answer as the page gets it: its status (502 for one
// outside 100 to 999); only content-type, content-disposition,
// content-length, content-range and accept-ranges copied, first values, in
// this order (a value with a control character left out); cache-control
// "no-store", referrer-policy "no-referrer" and x-content-type-options
// "nosniff" always. The body goes on as it arrives (a short one already read
// whole goes in one piece). The connection frames the body itself, so the
// length the page sees is that of the bytes it gets.
server::Response relay_controller_response(std::shared_ptr<server::UpstreamExchange> exchange, bool head_request);

}  // namespace quillmarsh::routes::create
