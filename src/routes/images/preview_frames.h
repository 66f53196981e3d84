// The preview frames of a video (services/video_preview.h) as the page
// asks for them: the list of the eight frame URLs of one content version,
// which starts their making in the background when they are missing, and
// each frame as an immutable WebP. Both routes need `directory_id`,
// `library_id` and `file_hash`, and refuse a hash that is no longer current.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quillmarsh::routes::images {

// GET /api/images/{image_id}/preview-frames. Keys in byte order:
//   not a video        {"frames": [], "is_video": false}
//   frames present     {"count": 8, "frames": [8 URLs], "generating": false, "is_video": true}
//   no frames (yet)    {"count": 0, "frames": [], "generating": <started by this request>, "is_video": true}
// Frame URLs name the library by its uuid. Generation starts only when the
// video has a live, undiscarded file and ffmpeg runs; the answer never waits
// for it.
boost::asio::awaitable<server::Response> get_preview_frames(server::RequestContext& context);

// GET /api/images/{image_id}/preview-frame/{frame_index}: 400 "Invalid frame
// index (must be 0-7)" before anything else; 404 "Preview frame not found"
// while the set is incomplete. Never starts a generation.
boost::asio::awaitable<server::Response> get_preview_frame(server::RequestContext& context);

// Whether a stored file name is a video's: the text after its last dot (the
// whole name without one), ASCII lower-cased, is mp4, mov, avi, mkv or webm.
bool is_video_name(std::string_view filename);

}  // namespace quillmarsh::routes::images
