// What the creation routes share about the creation controller (the
// `tarvo-create` sidecar) and the libraries they write into: where the
// controller runs now, how its answers go back to the page, and the checks
// of a destination library and folder.
#pragma once

#include "addons/manager.h"
#include "server/app_error.h"
#include "server/http.h"
#include "server/upstream.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}
namespace quillmarsh::db::library {
class Library;
class LibraryRegistry;
}  // namespace quillmarsh::db::library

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

// The library a creation request names: "primary", or a uuid of the
// registry (the primary's, or a mounted library's). 404 "Library '<id>' not
// found or not mounted" (thrown) otherwise.
std::shared_ptr<db::library::Library> resolve_library(const db::library::LibraryRegistry& libraries,
                                                      std::string_view library_id);

// The canonical folder of an enabled image directory of `library`: one
// query on a pooled connection (returned before the file system is asked),
// then the stored path with every link resolved, which must be a folder.
// Throws AppError: 500 "Connection pool error: ..." or "Database error:
// ...", 400 "Choose an image directory in the selected library" (no row),
// "Destination is not an enabled image directory" (disabled, or not showing
// images), "Destination is unavailable" (gone, or not a folder). Blocking.
std::filesystem::path resolve_image_directory(const db::library::Library& library, std::int64_t directory_id);

}  // namespace quillmarsh::routes::create
