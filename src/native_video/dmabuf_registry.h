// The runtime's table of DMA-BUF surfaces and the rule by which a frame the drawing is done with is handed
// back: only the active lease of a surface of the current generation may be released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "native_video/outcome.h"
#include "native_video/surface_channel.h"
#include "util/unique_fd.h"

namespace quillmarsh::native_video::commands {

// A frame of the surface given to the drawing; `fd` is what the lease owns (a fence), when anything.
struct DmabufLease {
  std::uint64_t sequence = 0;
  util::UniqueFd fd;
};

struct DmabufSurface {
  surface_channel::SurfaceDescriptor descriptor;
  std::vector<util::UniqueFd> fds;  // the surface's object descriptors, kept with it
  std::optional<DmabufLease> lease;
};

struct DmabufRegistry {
  // Present while a registry is active.
  std::optional<std::uint64_t> generation;
  std::map<std::uint32_t, DmabufSurface> surfaces;  // by buffer_id
  // Frames consumed successfully since the runtime's loop started; clearing the surfaces keeps it.
  std::uint64_t consumed_frames = 0;
};

// Clears the named surface's lease and closes its descriptor, or changes nothing and gives the first failing
// rule's text.
Status release_dmabuf_surface(DmabufRegistry& registry, const surface_channel::SurfaceFrameRelease& release);

}  // namespace quillmarsh::native_video::commands
