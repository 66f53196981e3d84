// The web player's HLS transcoding: start a stream of a library video,
// serve the stream's playlist and segments, stop the caller's streams.
// A stream belongs to the client that started it (the request's peer
// address): a start replaces only that client's streams and the stop
// routes end only the caller's own.
#pragma once

#include "server/http.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::routes::settings {

// The content type of a stream file by the end of its name (".m3u8",
// ".mp4", ".m4s", ".ts"; anything else application/octet-stream).
std::string_view hls_content_type(std::string_view filename);

// The bytes of one file of a stream's hls folder: a regular file with one
// name, directly inside it, opened without following a link; anything else
// is AppError NotFound "HLS file not found". Blocking.
std::string read_stream_file(const std::filesystem::path& hls_dir, const std::string& filename);

// Whose stream a request starts or stops: its peer address ("" without one).
std::string stream_owner(const server::RequestContext& context);

}  // namespace quillmarsh::routes::settings
