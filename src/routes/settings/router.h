// The /api/settings nest: the whole settings document and the sections the
// page reads and writes. Relative to the mount prefix "/api/settings":
//   GET    /                              get_settings          host machine (or allowed LAN peers)
//   POST   /                              update_settings       host machine (or allowed LAN peers)
//   GET    /family-mode                   get_family_mode       any peer with a token
//   POST   /family-mode                   configure_family_mode the host machine only (checked inside)
//   POST   /family-mode/unlock            unlock_family_mode    any peer with a write token
//   POST   /family-mode/lock              lock_family_mode      any peer with a write token
//   GET    /saved-searches                list_saved_searches
//   POST   /saved-searches                create_saved_search
//   DELETE /saved-searches/{search_id}    delete_saved_search
//   GET    /video-playback                get_video_playback
//   POST   /video-playback                update_video_playback
//   GET    /svp, /whisper, /cast          get_*_settings        any peer with a token
//   POST   /svp, /whisper, /cast          update_*_settings     any peer with a write token
//   GET    /auto-tagger                   get_auto_tagger_settings    host machine (or allowed LAN peers)
//   POST   /auto-tagger                   update_auto_tagger_settings host machine (or allowed LAN peers)
//   GET    /age-detection/status          get_age_detection_status    host machine (or allowed LAN peers)
//   POST   /age-detection/toggle          toggle_age_detection        host machine (or allowed LAN peers)
//   POST   /age-detection/install         install_age_detection_addon host machine (or allowed LAN peers)
//   POST   /cast/install                  install_cast_addon          host machine (or allowed LAN peers)
// Bodies are small JSON; the refusals of a body are the request decoder's
// (server/extract.h). Other methods on these paths answer 405. The area's
// other routes (SVP streams, Whisper generation) join as they are built.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::settings {

server::SubRouter router();

}  // namespace quillmarsh::routes::settings
