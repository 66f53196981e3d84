// A JSON request to a running add-on's sidecar, answered as the routes that
// drive the sidecar answer: the sidecar's JSON object on success, its refusal
// as an error of the sidecar's own status, and the program's own texts for a
// sidecar that is not there, does not answer or answers something else.
//
// Every call carries the sidecar's secret and has a time limit that the
// caller chooses (a start of an interpolated stream waits for the stream to
// become ready, a stop does not).
#pragma once

#include "addons/manager.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::addons {

struct SidecarCallLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // The whole call: connecting, sending and reading the whole answer.
  std::chrono::milliseconds whole = std::chrono::seconds(30);
};

// "no answer within 120 s" (fractions of a second as decimals: "0.25 s").
std::string no_answer_within(std::chrono::milliseconds limit);

// POSTs `body` as JSON to `path` on the running sidecar of `addon_id`.
// On a 2xx answer, returns the answer; with a `stream_route`, its
// `stream_url` is rewritten to the program's own stream route
// (rewrite_stream_url). Errors (server::AppError, `{}` the add-on id):
//   ServiceUnavailable "Addon '{}' is not running. Install and start it first."
//   ServiceUnavailable "Failed to reach addon '{}': <client error>"   no answer came
//   ServiceUnavailable "Failed to reach addon '{}': no answer within N s"   past the limit
//   Internal "Invalid response from addon '{}': <reason>"   the answer is not JSON (or broke off)
//   Upstream (the sidecar's status) with the answer's `detail` when a string, its
//     compact JSON text when another value, else "Unknown sidecar error"
boost::asio::awaitable<nlohmann::json> post_addon_json(manager::AddonManager& addons, std::string addon_id,
                                                       std::string path, nlohmann::json body,
                                                       std::optional<std::string> stream_route,
                                                       SidecarCallLimits limits);

// The sidecar's stream address as the program serves it: when `answer` is an
// object whose `stream_url` is a string, its leading "/" are dropped and the
// rest split at "/"; with more than two segments it becomes
// "/api/settings/<route>/stream/<second to last>/<last>". Anything else is
// left as it is.
void rewrite_stream_url(nlohmann::json& answer, std::string_view stream_route);

}  // namespace quillmarsh::addons
