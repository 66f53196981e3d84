// Where each surface packet of the helper goes. Shared-memory surfaces and their frames travel to the main
// thread's frame intake; DMA-BUF surfaces stay in the runtime's registry, and each of their frames is
// checked, leased, imported on the main thread (the loop waits at most two seconds for the answer), handed
// back to the registry and released to the helper. Every frame_ready refused or consumed here, and every
// stale one, goes back to the helper.
#pragma once

#include <vector>

#include "native_video/channel.h"
#include "native_video/commands/runtime.h"
#include "native_video/dmabuf_registry.h"
#include "native_video/helper_session.h"
#include "native_video/outcome.h"
#include "native_video/surface_channel.h"
#include "util/unique_fd.h"

namespace quillmarsh::native_video::commands {

struct AppHandle;

// The entry point of the loop for every surface packet; every outcome is reported on its own.
void handle_surface_message(DmabufRegistry& registry, const AppHandle& app, Sender<RuntimeMessage>& commands,
                            helper_process::helper_output::Surface surface);

// Registers a DMA-BUF surface with the descriptors received with it (the registry takes them on success;
// on failure they close and the registry is as it was).
Status register_dmabuf_surface(DmabufRegistry& registry, const surface_channel::SurfaceChannelMessage& message,
                               std::vector<util::UniqueFd> descriptors);

// Consumes one DMA-BUF frame of a registered surface: checks it, takes the surface's lease, has the frame
// imported by the presentation when one is attached, and gives the lease back, also when something failed
// after it was taken.
Status consume_dmabuf_frame(DmabufRegistry& registry, const AppHandle& app,
                            const surface_channel::SurfaceChannelMessage& message,
                            std::vector<util::UniqueFd> descriptors);

// Drops every surface with its descriptors (and a lease's fence); the registry has no generation after.
void clear(DmabufRegistry& registry);

}  // namespace quillmarsh::native_video::commands
