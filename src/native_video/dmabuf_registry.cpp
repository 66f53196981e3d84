/*
 * Checks a release from the outside in (generation, surface, lease, sequence) before it drops the
 * lease; the surface's entry and its own descriptors stay, ready for another lease.
 */
#include "native_video/dmabuf_registry.h"

namespace quillmarsh::native_video::commands {

Status release_dmabuf_surface(DmabufRegistry& registry, const surface_channel::SurfaceFrameRelease& release) {
  if (!registry.generation || *registry.generation != release.generation)
    return Status::failure("stale DMA-BUF release generation");
  auto surface = registry.surfaces.find(release.buffer_id);
  if (surface == registry.surfaces.end()) return Status::failure("DMA-BUF release references an unknown surface");
  if (!surface->second.lease) return Status::failure("DMA-BUF surface is not consumer-owned");
  // With sequence 7 leased, a late release of 6 must not end the lease of 7.
  if (surface->second.lease->sequence != release.sequence)
    return Status::failure("DMA-BUF release sequence does not match the active lease");
  surface->second.lease.reset();  // closes the descriptor the lease owned
  return Status::success();
}

}  // namespace quillmarsh::native_video::commands
