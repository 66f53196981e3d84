// The helper's two outputs: event lines on standard output and surface packets on the surface channel.
// Both are written from the main loop and from GStreamer's streaming threads, so each write holds a lock of its
// own and goes out whole.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quillmarsh_native_video {

using Json = nlohmann::ordered_json;

// Writes `event` as one compact line on standard output. A reader that has gone away ends the helper: nobody is
// left to show the frames.
void emit_event(const Json& event);

// Sends `message` as one packet on the surface channel, with `descriptor` attached when it is not -1.
// Returns false when the channel is gone.
bool send_surface_packet(int channel, const Json& message, int descriptor = -1);

// A message for standard error only: the program reads standard output as protocol.
void log_line(const std::string& text);

}  // namespace quillmarsh_native_video
