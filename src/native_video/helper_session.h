// One run of the native video helper, from its start to its reaping: the
// surface channel, the confined launch, the version handshake, then the pump
// of commands in and events and surface packets out until a stop request or
// the helper's end. It runs on a thread of its own (the parent-death signal
// follows that thread) and never blocks on the helper: commands wait in a
// byte queue, reads take what the pipe holds, and a helper that stops taking
// its commands or answering is ended within seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "native_video/channel.h"
#include "native_video/helper_commands.h"
#include "native_video/helper_events.h"
#include "native_video/reply_channel.h"
#include "native_video/surface_channel.h"
#include "util/unique_fd.h"

namespace quillmarsh::native_video::helper_process {

namespace session_message {
struct Command {
  HelperCommand command;
};
struct ReleaseFrame {
  surface_channel::SurfaceFrameRelease release;
};
struct Shutdown {};
}  // namespace session_message

// What the runtime asks of the session.
using HelperSessionMessage =
    std::variant<session_message::Command, session_message::ReleaseFrame, session_message::Shutdown>;

namespace helper_output {
struct Event {
  NativeVideoEvent event;
};
// One surface packet; its descriptors belong to the output and close with it.
struct Surface {
  surface_channel::SurfaceChannelMessage message;
  std::vector<util::UniqueFd> descriptors;
};
struct Exited {
  bool success = false;
};
struct Failed {
  std::string message;
};
}  // namespace helper_output

// What the session hands to the runtime; after Exited or Failed nothing more.
using HelperOutput = std::variant<helper_output::Event, helper_output::Surface, helper_output::Exited,
                                  helper_output::Failed>;

// The session's fixed values.
inline constexpr std::size_t MAX_HELPER_LINE_BYTES = 65536;
inline constexpr std::size_t HELPER_READ_CHUNK = 8192;
inline constexpr std::size_t SURFACE_PACKET_BYTES = 65536;
inline constexpr std::size_t SURFACE_CONTROL_BYTES = 40;
inline constexpr std::size_t MAX_SURFACE_DESCRIPTORS = 5;
inline constexpr std::chrono::milliseconds PASS_WAIT{4};
inline constexpr std::chrono::seconds STOP_GRACE{2};
inline constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{10};
inline constexpr int SURFACE_EXIT_PROBES = 20;
inline constexpr std::chrono::milliseconds SURFACE_EXIT_PROBE_INTERVAL{5};
inline constexpr std::chrono::seconds HANDSHAKE_DEADLINE{10};
// A helper that leaves this much of its commands unread, or takes none of
// them for COMMAND_STALL, has stopped reading.
inline constexpr std::size_t MAX_QUEUED_COMMAND_BYTES = 1024 * 1024;
inline constexpr std::chrono::seconds COMMAND_STALL{2};

// Runs the whole session on the calling thread. `reply` is answered exactly
// once: success after a good handshake, else the error (the helper then has
// been killed and reaped, and nothing is sent on `outputs`). After success
// every run ends with one Exited or Failed output, unless `outputs` has no
// receiver left.
void run_helper_session(ReplySender reply, Receiver<HelperSessionMessage> messages, Sender<HelperOutput> outputs,
                        std::string helper_path, bool force_copy);

}  // namespace quillmarsh::native_video::helper_process
