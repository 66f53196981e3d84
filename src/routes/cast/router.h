// Casting to Chromecast and DLNA receivers through the cast add-on's
// sidecar, and the media those receivers fetch.
//
// Relative to "/api/cast" (a token, as the rest of the API; POSTs need write
// access):
//   GET  /devices           the sidecar's receivers, or {"addon_status":"not_running","devices":[]}
//   POST /devices/refresh   a fresh scan
//   POST /play              {device_id, file_path, directory_id?, image_id}
//   POST /control           {action, value?}
//   POST /stop              always {"status":"idle","success":true}
//   GET  /status            event stream: the session every 2 s, with the receiver's live state
//
// Relative to "/api/cast-media" (public: a receiver carries no credential,
// the media id is the proof):
//   GET|HEAD /{media_id}/file/{filename}
//
// The sidecar is reached through the add-on manager's running endpoint,
// with its secret, each call within its own whole-request limit; a non-2xx
// answer becomes the route's error with the sidecar's status and `detail`.
#pragma once

#include "server/router.h"

#include <chrono>

namespace quillmarsh::routes::cast {

inline constexpr std::chrono::seconds DEVICES_LIMIT{45};
inline constexpr std::chrono::seconds PLAY_LIMIT{120};
inline constexpr std::chrono::seconds CONTROL_LIMIT{15};
inline constexpr std::chrono::seconds SVP_PLAY_LIMIT{60};
inline constexpr std::chrono::seconds SVP_STOP_LIMIT{10};
inline constexpr std::chrono::seconds STATUS_PERIOD{2};
inline constexpr std::chrono::seconds KEEP_ALIVE{15};

server::SubRouter router();
server::SubRouter media_router();

}  // namespace quillmarsh::routes::cast
