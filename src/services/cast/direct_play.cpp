#include "services/cast/direct_play.h"

namespace quillmarsh::services::cast {

DirectPlayVerdict probe_direct_play(const std::filesystem::path&, std::chrono::milliseconds) {
  return {.compatible = false, .reason = "direct-play check not built"};
}

std::optional<double> parse_frame_rate(std::string_view) { return std::nullopt; }

}  // namespace quillmarsh::services::cast
