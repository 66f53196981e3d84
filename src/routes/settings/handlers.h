// The handlers of the settings nest (routes/settings/router.h lists their
// paths). Each does its file work on the blocking pool.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::settings {

using Handler = boost::asio::awaitable<server::Response>(server::RequestContext&);

// The whole document (routes/settings/whole_document.cpp). The POST deep-merges an
// object into what is stored once config::checked_document_patch passed it:
// known sections with known members only, `library_uuid` and `jwt_secret`
// refused ("... cannot be changed"); `family_mode` in it is ignored (family
// mode changes only through its own route, which checks the lock and the
// caller). A body that is not an object is refused with 400 "settings update
// must be an object".
Handler get_settings;
Handler update_settings;

// Video playback (routes/settings/video_playback.cpp).
Handler get_video_playback;
Handler update_video_playback;

// Video information and media dimensions (routes/settings/media_info.cpp).
Handler video_info;
Handler get_media_dimensions;

// How far a video's sound is turned down so its loudest part stays at -2 dB
// (routes/settings/audio_gain.cpp): any JSON body; `gain_db` null for
// anything but an admitted path whose sound could be measured.
Handler audio_gain;

// HLS transcoding (routes/settings/transcode.cpp).
Handler transcode_play;
Handler transcode_stop;
Handler optical_flow_stop;
Handler transcode_stream_file;

// Smooth motion through the SVP add-on (routes/settings/svp_streams.cpp):
// start an interpolated stream of an admitted video, stop it (only the
// page session of the last start or stop may), and relay the stream's
// playlist and segments from the sidecar.
Handler svp_play;
Handler svp_stop;
Handler svp_stream_file;
// The svp sidecar's processing sessions (routes/settings/svp_sessions.cpp):
// any method, passed on to the sidecar's session API and its answer back.
// The opening POST on the bare path runs the file through the watched-path
// check with the caller's scope and carries the trusted SVP Manager graph;
// a per-session path must lie inside the session API.
Handler svp_sessions;
Handler svp_sessions_path;

// Subtitles made by the Whisper add-on (routes/settings/whisper.cpp): start a
// generation of an admitted video, stop every generation, relay a
// generation's growing WebVTT file and its event stream, and install the
// add-on (one change to it at a time).
Handler whisper_generate;
Handler whisper_stop;
Handler whisper_vtt;
Handler whisper_events;
Handler whisper_install;

// Family mode (routes/settings/family_mode.cpp).
Handler get_family_mode;
Handler configure_family_mode;
Handler unlock_family_mode;
Handler lock_family_mode;

// The add-on sections (routes/settings/addon_settings.cpp). GET answers the
// section with its add-on's live state; POST checks and stores a patch of the
// section's own members.
Handler get_whisper_settings;
Handler update_whisper_settings;
Handler get_svp_settings;
Handler update_svp_settings;
Handler get_cast_settings;
Handler update_cast_settings;
// A POST that changes a running tagger's settings restarts it.
Handler get_auto_tagger_settings;
Handler update_auto_tagger_settings;
Handler get_age_detection_status;
Handler toggle_age_detection;
// The Add-ons page's install of the cast service and the age detector.
Handler install_cast_addon;
Handler install_age_detection_addon;

// Saved searches (routes/settings/saved_searches.cpp).
Handler list_saved_searches;
Handler create_saved_search;
Handler delete_saved_search;

}  // namespace quillmarsh::routes::settings
