// Frame-interpolated streams of the SVP add-on: starting one for a video
// (with the on-demand start of the add-on and the user's `svp` settings),
// stopping them, and fetching a stream's playlist and segments from the
// sidecar. Starts and stops are put in one order by the transition registry
// (addons/svp/transitions.h); the sidecar is always told the program's
// generation, never a page's own numbers.
//
// The callers (the player's routes) have already checked the page's input
// and the file: a play body arrives as an object without the page's
// `client_*` members and with the video's canonical path.
#pragma once

#include "addons/manager.h"
#include "addons/post_json.h"
#include "addons/svp/transitions.h"
#include "config/settings_store.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::addons::svp {

inline constexpr std::string_view SVP_ADDON_ID = "svp";

// How long each request to the sidecar may take. The sidecar's play waits
// for the stream to become ready (45 s, and 45 s more for its fallback to
// the processor).
struct SvpLimits {
  std::chrono::milliseconds play = std::chrono::seconds(120);
  std::chrono::milliseconds stop = std::chrono::seconds(30);
  std::chrono::milliseconds stream_file = std::chrono::seconds(30);
  // Waiting for a start of the add-on that another request began.
  std::chrono::milliseconds join_start = std::chrono::seconds(35);
};

// What a play or a stop works with; all of it outlives the call.
struct SvpStreamContext {
  manager::AddonManager& addons;
  SvpTransitionRegistry& transitions;
  const config::SettingsStore& settings;
  SvpLimits limits;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
};

// The play parameters a play takes from the `svp` settings when the page
// did not send them, in this order.
inline constexpr std::array<std::string_view, 10> PLAY_PARAMETERS = {
    "target_fps",    "preset",        "use_nvof",       "shader",        "artifact_masking",
    "frame_interpolation", "custom_super", "custom_analyse", "custom_smooth", "target_bitrate"};

// Copies into `body` each play parameter that it lacks and `section` (an
// object) has, null values included; a member the page sent, even null, is
// kept. A section that is no object adds nothing.
void fill_play_parameters(nlohmann::json& body, const nlohmann::json& section);

// Starts an interpolated stream for `body`: begins a transition (refused:
// ServiceUnavailable "SVP start was superseded"), starts the add-on unless it
// runs (joining a start under way; its failure: ServiceUnavailable with the
// start's text), fills in the settings, and POSTs /svp/play with
// `transition_id` set to the transition's generation. A newer transition
// accepted meanwhile makes it ServiceUnavailable "SVP start was superseded"
// (the sidecar's answer is dropped). Success: the sidecar's answer, its
// `stream_url` on the program's stream route. Sidecar failures as
// post_addon_json reports them.
boost::asio::awaitable<nlohmann::json> play_svp_stream(SvpStreamContext context, nlohmann::json body,
                                                       std::optional<std::uint64_t> transition_id,
                                                       std::string session_key);

// Stops the streams, for the owner of the last transition only: any other
// session (or a stop before any play) gets {"message": "A newer SVP
// transition already completed this cleanup", "success": true} and nothing
// is sent; a stopped add-on {"message": "SVP addon is not running; nothing to
// stop", "success": true} and it is not started. Otherwise POSTs /svp/stop
// with the generation and answers the sidecar's object; a refusal whose text
// says "supersede" is answered {"message": <its text>, "success": true}.
boost::asio::awaitable<nlohmann::json> stop_svp_streams(SvpStreamContext context,
                                                        std::optional<std::uint64_t> transition_id,
                                                        std::string session_key);

// Whether a stream id or file name may be asked of the sidecar: letters,
// digits, ".", "_" and "-" only, and neither "." nor "..".
bool is_stream_name(std::string_view name);

// The content type a relayed stream file goes out with: the sidecar's when
// every byte of it is a tab or printable ASCII, else (or without one)
// "application/octet-stream".
std::string relayed_content_type(const std::optional<std::string>& sidecar_type);

struct SvpStreamFile {
  unsigned status = 200;
  std::string content_type;  // already relayed_content_type
  std::string body;
};

// GETs /svp/stream/<stream_id>/<filename> from the running sidecar (never
// starting it) and reads the whole answer, whatever its status. Nothing of
// the page's request goes along. Errors (server::AppError):
//   ServiceUnavailable "Addon 'svp' is not running"
//   ServiceUnavailable "Failed to reach addon 'svp': <client error>" (or "no answer within N s")
//   Internal "Failed to read response from addon 'svp': <client error>"
boost::asio::awaitable<SvpStreamFile> fetch_svp_stream_file(manager::AddonManager& addons, std::string stream_id,
                                                            std::string filename, SidecarCallLimits limits);

}  // namespace quillmarsh::addons::svp
