// The mpv properties SVP Manager reads, answered as mpv 0.41.0 playing an
// H.264 4:2:0 BT.709 video, from what the page reported and the filter state.
#pragma once

#include "svp_manager_bridge/host_context.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::shell {
class Shell;
}

namespace quillmarsh::svp_manager_bridge {

inline constexpr std::string_view PROPERTY_UNAVAILABLE = "property unavailable";
inline constexpr std::string_view BRIDGE_UNAVAILABLE = "unavailable";

struct PropertyFailure {
  std::string text;
};
using PropertyAnswer = std::variant<nlohmann::json, PropertyFailure>;

// The output frame rate a Manager script asks for: `container_fps` x num / den
// of its first "rate:{num:<digits>,den:<digits>}"; `container_fps` itself when
// there is none, den is 0, `container_fps` is not above 0 or the file cannot
// be read.
double estimated_filter_fps(const std::filesystem::path& script, double container_fps);

// Takes the bridge-state lock (and the registry's inside it for
// `input-ipc-server`); `shell` answers the main window's monitor name.
PropertyAnswer property_value(const SvpHostContext& context, std::string_view name, shell::Shell& shell);

}  // namespace quillmarsh::svp_manager_bridge
