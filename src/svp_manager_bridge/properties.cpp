/*
 * Answers the mpv properties a control client asks for, from the state the page reported, and
 * works out the frame rate a Manager script would produce. Property reads go through one function
 * that holds the bridge-state lock while it builds the answer. Names that need no media are
 * answered first, then a single check refuses the rest unless something is playing. The frame rate
 * estimate takes no lock: it scans the script's text for the first well-formed rate and scales the
 * container's rate by it.
 */
#include "svp_manager_bridge/properties.h"

#include "shell/shell.h"
#include "svp_manager_bridge/video_host.h"
#include "util/text.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <filesystem>
#include <system_error>

namespace quillmarsh::svp_manager_bridge {
namespace {

using nlohmann::json;

// mpv writes a float that is not a number as null.
json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

PropertyFailure unavailable() { return PropertyFailure{std::string(PROPERTY_UNAVAILABLE)}; }

// Having no main window, no monitor name or an exception from the shell all give "". The property
// is then still answered, as an array holding one empty string.
std::string monitor_name(shell::Shell& shell) {
  try {
    auto window = shell.window("main");
    if (!window) return {};
    return window->monitor_name().value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

// The error_code overload keeps a deleted or unreadable directory from throwing while the caller
// holds the bridge lock; the answer is then "".
std::string working_directory() {
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) return {};
  return util::utf8_lossy(current.native());
}

// A disabled filter gives an empty array, not a failure. The two frame counts are strings, while a
// missing script path becomes null.
json vf_value(const SvpBridgeState& state) {
  json filters = json::array();
  if (!state.filter_enabled) return filters;
  json params = json::object();
  params["buffered-frames"] = "4";
  params["concurrent-frames"] = "25";
  params["file"] = state.filter_script_path ? json(*state.filter_script_path) : json(nullptr);
  filters.push_back({{"label", "svp"}, {"name", "vapoursynth"}, {"params", std::move(params)}});
  return filters;
}

// mpv's keys happen to be in alphabetical order, which is the order the
// answer's object keeps.
json video_params(const SvpBridgeState& state) {
  // The page may not have reported a size yet: a height of 0 gives 1.0 instead of a division by
  // zero. 1920 by 1080 gives about 1.778.
  const double aspect = state.height == 0 ? 1.0 : static_cast<double>(state.width) / state.height;
  auto real = number;
  json params;
  params["alpha"] = "none";
  params["aspect"] = real(aspect);
  params["average-bpp"] = 12;
  params["chroma-location"] = "mpeg2/4/h264";
  params["colorlevels"] = "limited";
  params["colormatrix"] = "bt.709";
  params["crop-h"] = state.height;
  params["crop-w"] = state.width;
  params["crop-x"] = 0;
  params["crop-y"] = 0;
  params["dh"] = state.height;
  params["dw"] = state.width;
  params["gamma"] = "bt.1886";
  params["h"] = state.height;
  params["light"] = "display";
  params["par"] = 1.0;
  params["pixelformat"] = "yuv420p";
  params["primaries"] = "bt.709";
  params["rotate"] = 0;
  params["sar"] = real(aspect);
  params["sig-peak"] = 0.0;
  params["stereo-in"] = "mono";
  params["w"] = state.width;
  return params;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The digits at `text[at]` onwards as a number; `at` moves past them. None
// when there is no digit.
std::optional<double> digits_at(std::string_view text, std::size_t& at) {
  const auto start = at;
  while (at < text.size() && digit(text[at])) ++at;
  if (at == start) return std::nullopt;
  double value = 0;
  // The range holds digits only, so no sign, fraction or exponent can get in. A run too long for a
  // double is reported as out of range and counts as no number.
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + at, value);
  if (error != std::errc() || end != text.data() + at) return std::nullopt;
  return value;
}

// num and den of the first "rate:{num:N,den:D}" in `text`.
std::optional<std::pair<double, double>> first_rate(std::string_view text) {
  static constexpr std::string_view OPEN = "rate:{num:";
  static constexpr std::string_view MIDDLE = ",den:";
  // A malformed match does not end the search. In "rate:{num:x} rate:{num:5,den:2}" the first
  // match has no digit, so the search resumes one character further and finds 5 and 2.
  for (auto found = text.find(OPEN); found != std::string_view::npos; found = text.find(OPEN, found + 1)) {
    auto at = found + OPEN.size();
    const auto num = digits_at(text, at);
    if (!num || text.substr(at, MIDDLE.size()) != MIDDLE) continue;
    at += MIDDLE.size();
    const auto den = digits_at(text, at);
    if (!den || at >= text.size() || text[at] != '}') continue;
    return std::pair{*num, *den};
  }
  return std::nullopt;
}

}  // namespace

double estimated_filter_fps(const std::filesystem::path& script, double container_fps) {
  std::string text;
  try {
    std::ifstream in(script, std::ios::binary);
    if (!in) return container_fps;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return container_fps;
  } catch (const std::exception&) {
    // A directory, or a read error: as if the script named no rate.
    return container_fps;
  }
  const auto rate = first_rate(text);
  // The negated comparison also catches a container rate that is NaN, which a plain "<= 0" would
  // let through.
  if (!rate || rate->second <= 0 || !(container_fps > 0)) return container_fps;
  // With a container rate of 24 and "rate:{num:5,den:2}" this is 24 * 5 / 2 = 60.
  return container_fps * rate->first / rate->second;
}

PropertyAnswer property_value(const SvpHostContext& context, std::string_view name, shell::Shell& shell) {
  // Asked of the shell before the lock: the shell's own locks are never
  // taken inside ours.
  std::optional<std::string> display;
  if (name == "display-names") display = monitor_name(shell);
  auto state = context.bridge->lock();
  // This comes before the name is looked at, so a broken state refuses even the constant answers
  // such as the version.
  if (state.poisoned()) return PropertyFailure{std::string(BRIDGE_UNAVAILABLE)};
  const bool playing = state->playback_active && state->media_path.has_value();

  if (name == "mpv-version") return json("mpv v0.41.0");
  if (name == "pause") return json(state->paused);
  if (name == "vf") return vf_value(*state);
  if (name == "user-data")
    return json{{"osc", {{"margins", {{"b", 0}, {"l", 0}, {"r", 0}, {"t", 0}}}, {"visibility", "auto"}}}};
  // Only "display-names" fills this optional, so testing it stands in for comparing the name
  // again.
  if (display) return json::array({*display});
  if (name == "working-directory") return json(working_directory());
  if (name == "input-ipc-server") {
    // Bridge state, then registry: the order every holder of both keeps.
    auto pid = active_host_pid(*context.video_hosts);
    if (!pid) return unavailable();
    return json("/tmp/mpvSockets/" + std::to_string(*pid));
  }

  // Everything below describes the media. Past this point the media path is known to be set, which
  // the dereference for "path" relies on.
  if (!playing) return unavailable();
  if (name == "path") return json(*state->media_path);
  if (name == "duration") return number(state->duration);
  if (name == "container-fps") return number(state->container_fps);
  if (name == "estimated-vf-fps")
    return number(state->filter_enabled && state->estimated_filter_fps > 0 ? state->estimated_filter_fps
                                                                           : state->container_fps);
  if (name == "video-codec") return json("H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
  if (name == "video-format") return json("h264");
  if (name == "video-params") return video_params(*state);
  if (name == "video-frame-info")
    return json{{"interlaced", false}, {"picture-type", "B"}, {"repeat", false}, {"tff", false}};
  // An unknown name gets the same text as a known one asked for while nothing plays.
  return unavailable();
}

}  // namespace quillmarsh::svp_manager_bridge
