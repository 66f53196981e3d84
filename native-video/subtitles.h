// Subtitle files the program registers beside a video. The helper times their cues itself against the playback
// position, so a registered file never has to be fed through the pipeline (no reload, stable track order).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh_native_video {

struct Cue {
  double start = 0.0;
  double end = 0.0;
  std::vector<std::string> lines;
};

// Reads a SubRip (or WebVTT) file: cues with "HH:MM:SS,mmm --> HH:MM:SS,mmm" timings. Returns none with `error`
// set when the file cannot be read or holds no cue.
std::optional<std::vector<Cue>> read_subtitle_file(const std::string& path, std::string& error);

// The lines of the cues showing at `position` seconds, in file order.
std::vector<std::string> lines_at(const std::vector<Cue>& cues, double position);

// Markup of GStreamer's subtitle text (Pango markup) reduced to the plain text the program shows.
std::string plain_text(const std::string& markup);

}  // namespace quillmarsh_native_video
