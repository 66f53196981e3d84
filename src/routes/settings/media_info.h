// What a video or picture inside a watched directory holds, for the page's
// info panel and for records without a stored size: codec, size, pixel
// format and frame rates through ffprobe, or the picture header's size.
// Both routes admit the path with the caller's scope before touching it and
// hand the tools only the canonical path the check returned.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quillmarsh::routes::settings {

// A rate as the info panel reads it, more forgiving than the direct-file
// probe's: "num/den" with a numerator that is no number read as 0 and a
// denominator that is no number read as 1 ("50/x" is 50), a zero
// denominator giving 0; one number alone; anything else 0.
double parse_frame_rate(std::string_view text);

// Whether a stream with nominal rate `nominal` and average rate `average`
// varies its frame rate: the nominal rate more than twice the average, or
// one of the common high rates (60, 90, ... 1000 fps) more than one and a
// half times it.
bool is_variable_frame_rate(double nominal, double average);

// The success answer built from ffprobe's JSON document (streams of the
// video-info probe); the failure answer "No video stream found" when it
// lists no stream.
nlohmann::json video_info_answer(const nlohmann::json& document);

// Whether the path's extension (lowered) names a video container, which is
// then measured with ffprobe rather than as a picture.
bool has_video_extension(std::string_view path);

}  // namespace quillmarsh::routes::settings
