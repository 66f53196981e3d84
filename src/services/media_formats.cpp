#include "services/media_formats.h"

#include <array>

namespace quillmarsh::services::media_formats {
namespace {

// Containers of real media only: each demuxer here reads the bytes of the
// one file it is given and opens nothing else (mov's external references
// stay off unless asked for). Raw streams without a container are left out
// on purpose; a camera or a download does not make them.
constexpr std::array<std::string_view, 29> ALLOWED = {
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts", "mpeg", "mpegvideo", "flv", "asf", "ogg",
    "nut", "dv", "rm", "wtv", "ivf", "wav", "w64", "aiff", "caf", "au", "mp3", "flac", "aac", "ac3",
    "eac3", "dts", "ape", "wv", "tta", "mpc8"};

std::string_view first_name(std::string_view name) { return name.substr(0, name.find(',')); }

}  // namespace

std::optional<std::string> demuxer_for(std::string_view format_name) {
  for (const auto allowed : ALLOWED)
    if (format_name == allowed) return std::string(first_name(allowed));
  return std::nullopt;
}

const std::string& allowed_demuxers() {
  static const std::string joined = [] {
    std::string text;
    for (const auto allowed : ALLOWED) {
      if (!text.empty()) text += ',';
      text += first_name(allowed);
    }
    return text;
  }();
  return joined;
}

std::vector<std::string> probe_input_words() {
  return {"-protocol_whitelist", "file", "-format_whitelist", allowed_demuxers()};
}

std::vector<std::string> input_words(std::string_view demuxer) {
  auto words = probe_input_words();
  words.emplace_back("-f");
  words.emplace_back(demuxer);
  return words;
}

std::optional<std::string> refused_demuxer(std::string_view tool_stderr) {
  constexpr std::string_view REFUSAL = "] Format not on whitelist";
  const auto at = tool_stderr.find(REFUSAL);
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = tool_stderr.rfind('[', at);
  if (open == std::string_view::npos) return std::string();
  const std::string_view inside = tool_stderr.substr(open + 1, at - open - 1);
  return std::string(inside.substr(0, inside.find(" @ ")));
}

}  // namespace quillmarsh::services::media_formats
