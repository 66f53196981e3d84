// Web videos, under /api/settings/svp/web (relative to that prefix):
//
//   GET  /drm-check?url=         {"drm","live","title"} (+"error" when yt-dlp refused it for DRM)
//   POST /play                   {"url","quality"?} -> {"download_id","status":"downloading"}
//   GET  /status/{download_id}   {"download_id","error","filename","progress","status"}
//
// The host machine's settings area: the host, or a local-network peer with a
// token while settings over the network are allowed. The check has this
// computer fetch a page it is told to, so it needs a credential that may
// write, like the play; the status stays readable. The rules live in
// services/web_video.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::svp_web {

server::SubRouter router();

}  // namespace quillmarsh::routes::svp_web
