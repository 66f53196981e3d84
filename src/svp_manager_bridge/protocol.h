// The control socket's line protocol: a subset of mpv's JSON IPC (one JSON
// value per line both ways) as SVP Manager speaks it, and the commands it
// sends. The socket and admission live in control.h.
#pragma once

#include "svp_manager_bridge/host_context.h"
#include "svp_manager_bridge/video_host.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::shell {
class Shell;
}

namespace quillmarsh::svp_manager_bridge {

inline constexpr std::string_view TRANSITION_STATE_POISONED = "transition state poisoned";
inline constexpr std::string_view BRIDGE_STATE_POISONED = "state poisoned";
inline constexpr std::string_view INVALID_PARAMETER = "invalid parameter";
inline constexpr std::string_view COMMAND_ERROR = "error";
inline constexpr std::string_view MANAGER_FILTER_PREFIX = "@svp:vapoursynth=";
inline constexpr std::string_view FILTER_ELEMENT = "quillmarshvs";
inline constexpr std::size_t CONTROL_READ_BUFFER = 8 * 1024;

struct ControlRequest {
  // Empty when the request is not an object, has no "command" array or its
  // first element is not a string.
  std::string command;
  // The whole "command" array (an empty array when there is none).
  nlohmann::ordered_json arguments = nlohmann::ordered_json::array();
  // Echoed as it came (an object keeps its key order); null when absent.
  nlohmann::ordered_json request_id;
};

// Nothing when the line is not JSON (it is skipped without an answer). A
// "\r" before the line end is expected to be removed already.
std::optional<ControlRequest> parse_control_request(std::string_view line);

// Argument `index` of the command as text; anything else reads as "".
std::string command_argument(const ControlRequest& request, std::size_t index);

struct CommandFailure {
  std::string text;
};
using CommandAnswer = std::variant<nlohmann::json, CommandFailure>;

// {"data":…,"error":"success","request_id":…} or {"error":…,"request_id":…},
// compact, with the line end.
std::string answer_line(const CommandAnswer& answer, const nlohmann::ordered_json& request_id);

// The script path of a "vf add" argument: every leading "@svp:vapoursynth="
// removed, then at most two ":"-separated parts cut off the right. Nothing
// when the argument does not start with the prefix.
std::optional<std::string> manager_script_path(std::string_view argument);

// The process and host a connection was admitted for; the connection serves
// requests only while they are still the active ones.
struct ControlBinding {
  std::int32_t peer_pid = 0;
  ActiveVideoHost host;
};

// Events decided while the locks were held, sent once they are released.
struct PendingEvents {
  std::optional<FilterChange> filter;
  std::optional<PausedChange> paused;
};

struct RequestOutcome {
  // Nothing: the binding went stale, the connection ends without an answer.
  std::optional<CommandAnswer> answer;
  PendingEvents events;
};

// One request's locked step: the transition lock (thrown as
// TRANSITION_STATE_POISONED when broken), the binding check and the command.
// Runs on one thread from start to end; emits nothing itself except what
// disable_interpolation_filter sends.
RequestOutcome run_control_request(const SvpHostContext& context, shell::Shell& shell, const ControlBinding& binding,
                                   const ControlRequest& request);

// Sends what run_control_request decided.
void emit_pending(shell::Shell& shell, const PendingEvents& events);

// The "vf add" case: freezes the Manager's script, points the runtime files
// at the snapshot and tells the page. Called with the transition lock held.
CommandAnswer enable_manager_graph(const SvpHostContext& context, std::string_view argument, PendingEvents& events);

// Serves one admitted connection until it ends; lowers the owner count then.
// Each request's locked step runs on `blocking`.
boost::asio::awaitable<void> handle_control_connection(SvpHostContext context, shell::Shell& shell,
                                                       boost::asio::thread_pool& blocking,
                                                       boost::asio::local::stream_protocol::socket socket,
                                                       ControlBinding binding);

}  // namespace quillmarsh::svp_manager_bridge
