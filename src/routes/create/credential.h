// Who may drive image generation: the creation credential, decided from the
// request's head. The add-on proxy's entry for `tarvo-create` and the
// creation routes that write (an import, the Created Images folder) call it;
// the studio and output routes carry their own capability instead.
#pragma once

#include "server/app_error.h"
#include "server/http.h"

#include <optional>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::routes::create {

// The creation credential of a request: with an Authorization header, a
// valid bearer token, not scoped, whose account is active (and admits the
// peer's network), else 401 "Invalid or revoked creation credential"; its
// user must write, else 403 "Creation requires write access". Without one,
// only a loopback peer passes: an IPv4 peer in 127/8 or the IPv6 ::1, read
// as the socket saw it (an IPv4-mapped address is not loopback here, and a
// request without a recorded peer is nobody's); everyone else gets 401
// "Creation requires write access". Nothing when it passes. Blocking (asks
// library.db).
std::optional<server::AppError> require_creation_credential(const server::Request& request, app::AppState& state);
// The same without asking the database whether the token was revoked: what
// the head alone decides. Never blocks.
std::optional<server::AppError> creation_credential_from_head(const server::Request& request,
                                                              std::string_view signing_secret);

// Whether the recorded peer is this machine's loopback by the creation rule
// above (false without a peer).
bool creation_loopback_peer(const server::Request& request);

}  // namespace quillmarsh::routes::create
