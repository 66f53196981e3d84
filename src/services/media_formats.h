// Which containers the program lets ffmpeg and ffprobe open a library file
// with. Both tools choose a demuxer from the content, whatever the file is
// called, and several demuxers are not containers but lists of other files
// (HLS playlists, concat lists, image sequences, tee): a "trip.avi" holding a
// playlist would have them read any video on the machine. So every run on a
// library file names its allowed demuxers and the file protocol alone, the
// probe first, and a later ffmpeg run names with -f the one demuxer the
// probe agreed on; a file whose probe names anything else is not a video.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::media_formats {

// The program's words for a file that opened with no allowed container.
inline constexpr std::string_view NOT_A_VIDEO = "Not a video";

// The demuxer to name with -f for the container ffprobe reported
// ("format_name", the demuxer's whole name: "mov,mp4,m4a,3gp,3g2,mj2",
// "matroska,webm", "avi"): its first name, when that demuxer is on the
// allow-list; nothing for any other name (hls, concat, image2, tee, a
// picture's pipe demuxer, an empty text).
std::optional<std::string> demuxer_for(std::string_view format_name);

// The allowed demuxers' first names joined by commas, as -format_whitelist
// takes them.
const std::string& allowed_demuxers();

// The input options of a probe of a library file, before its path:
// "-protocol_whitelist file -format_whitelist <allowed_demuxers()>".
std::vector<std::string> probe_input_words();

// The input options of an ffmpeg run on a library file whose probe agreed on
// `demuxer`, before its "-i": the probe's words, then "-f <demuxer>".
std::vector<std::string> input_words(std::string_view demuxer);

// The demuxer a probe refused, read from the tool's error output
// ("[hls @ 0x55d1] Format not on whitelist '...'" gives "hls"); nothing when
// the output tells of no such refusal.
std::optional<std::string> refused_demuxer(std::string_view tool_stderr);

}  // namespace quillmarsh::services::media_formats
