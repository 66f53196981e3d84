#include "routes/settings/router.h"

#include "routes/settings/handlers.h"
#include "routes/wd14_sidecar.h"

namespace quillmarsh::routes::settings {

server::SubRouter router() {
  // The whole document holds the network and family-mode sections: it is
  // the host machine's, like the rest of the area.
  const server::RouteOptions host_json{
      .access = server::Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  // The sections that a phone or a second screen may use with a token.
  const server::RouteOptions exempt_json{
      .access = server::Access::HostAreaExempt, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  const server::RouteOptions exempt_bodiless{.access = server::Access::HostAreaExempt,
                                             .body_limit = server::SMALL_JSON_BODY_LIMIT};
  const server::RouteOptions host_bodiless{.access = server::Access::HostArea,
                                           .body_limit = server::SMALL_JSON_BODY_LIMIT};

  server::SubRouter family;
  family.route("GET", "/", get_family_mode, exempt_bodiless);
  family.route("POST", "/", configure_family_mode, exempt_json);
  family.route("POST", "/unlock", unlock_family_mode, exempt_json);
  family.route("POST", "/lock", lock_family_mode, exempt_bodiless);

  server::SubRouter routes;
  routes.route("GET", "/", get_settings, host_bodiless);
  routes.route("POST", "/", update_settings, host_json);
  routes.nest("/family-mode", family);
  routes.nest("/wd14-sidecar", wd14_sidecar::router());
  routes.route("GET", "/saved-searches", list_saved_searches, exempt_bodiless);
  routes.route("POST", "/saved-searches", create_saved_search, exempt_json);
  routes.route("DELETE", "/saved-searches/{search_id}", delete_saved_search, exempt_bodiless);
  routes.route("GET", "/video-playback", get_video_playback, exempt_bodiless);
  routes.route("POST", "/video-playback", update_video_playback, exempt_json);
  routes.route("GET", "/util/dimensions", get_media_dimensions, exempt_bodiless);
  // Preferences a phone or a second screen may read and set with a token.
  routes.route("GET", "/svp", get_svp_settings, exempt_bodiless);
  routes.route("POST", "/svp", update_svp_settings, exempt_json);
  routes.route("GET", "/whisper", get_whisper_settings, exempt_bodiless);
  routes.route("POST", "/whisper", update_whisper_settings, exempt_json);
  routes.route("GET", "/cast", get_cast_settings, exempt_bodiless);
  routes.route("POST", "/cast", update_cast_settings, exempt_json);
  // These restart, install or report this machine's add-ons.
  routes.route("GET", "/auto-tagger", get_auto_tagger_settings, host_bodiless);
  routes.route("POST", "/auto-tagger", update_auto_tagger_settings, host_json);
  routes.route("GET", "/age-detection/status", get_age_detection_status, host_bodiless);
  routes.route("POST", "/age-detection/toggle", toggle_age_detection, host_json);
  // An install downloads and runs packages: never for another device,
  // although the cast preferences beside it are open to one. Any body is
  // ignored.
  routes.route("POST", "/age-detection/install", install_age_detection_addon, host_bodiless);
  routes.route("POST", "/cast/install", install_cast_addon, host_bodiless);
  routes.route("POST", "/whisper/install", whisper_install, host_bodiless);
  // Subtitles for a phone or a second screen too: a read-only credential
  // may read a generation's file and events; starting and stopping need
  // write access.
  routes.route("POST", "/whisper/generate", whisper_generate, exempt_json);
  routes.route("POST", "/whisper/stop", whisper_stop, exempt_bodiless);
  routes.route("GET", "/whisper/vtt/{stream_id}/subtitles.vtt", whisper_vtt, exempt_bodiless);
  routes.route("GET", "/whisper/events/{stream_id}", whisper_events, exempt_bodiless);
  // Reads a file's facts only, so a read-only credential may ask.
  routes.route("POST", "/video-info", video_info,
               {.access = server::Access::read_only_post(server::Access::HostAreaExempt),
                .body_limit = server::SMALL_JSON_BODY_LIMIT,
                .json_body = true});
  // Host-only, and a measurement: a read-only credential may ask.
  routes.route("POST", "/audio-gain", audio_gain,
               {.access = server::Access::read_only_post(server::Access::HostArea),
                .body_limit = server::SMALL_JSON_BODY_LIMIT,
                .json_body = true});
  // A phone or a second screen plays through these with a token; each
  // client starts and stops only its own streams.
  routes.route("POST", "/transcode/play", transcode_play, exempt_json);
  routes.route("POST", "/transcode/stop", transcode_stop, exempt_bodiless);
  routes.route("POST", "/optical-flow/stop", optical_flow_stop, exempt_bodiless);
  routes.route("GET", "/transcode/stream/{stream_id}/{filename}", transcode_stream_file, exempt_bodiless);
  // Smooth motion: a read-only credential may fetch a stream's files (cast
  // receivers and second screens do); starting and stopping need write access.
  routes.route("POST", "/svp/play", svp_play, exempt_json);
  routes.route("POST", "/svp/stop", svp_stop, exempt_json);
  routes.route("GET", "/svp/stream/{stream_id}/{filename}", svp_stream_file, exempt_bodiless);
  // The smooth-motion player's processing sessions: a read-only credential
  // may read a session and its segments; commands need write access.
  routes.route("ANY", "/svp/sessions", svp_sessions, exempt_bodiless);
  routes.route("ANY", "/svp/sessions/{*path}", svp_sessions_path, exempt_bodiless);
  return routes;
}

}  // namespace quillmarsh::routes::settings
