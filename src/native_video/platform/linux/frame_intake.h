// The frame intake's own steps, for the intake and its tests: the two ways a shared-memory frame is queued
// for the GL renderer, the first-frame step every drawn frame ends with, and the thread's registry of mapped
// surfaces.
//
// Everything here runs on the GTK main thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "native_video/channel.h"
#include "native_video/helper_session.h"
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

using FrameReleaseSender = Sender<helper_process::HelperSessionMessage>;

// Who a queued frame answers to: the page (events, the state) and the helper (the frame's release).
struct FrameReturn {
  AppHandle app;
  FrameReleaseSender sender;
  surface_channel::SurfaceFrameRelease release;
};

// A YU12 frame read in place from `surface`. On success the frame is queued and its release belongs to the
// queued frame; on failure nothing was queued and the release is still the caller's.
Status accept_shm_yuv_frame(const FrameReturn& owner, std::shared_ptr<const ShmSurface> surface, double pts_seconds,
                            std::int32_t width, std::int32_t height, const std::array<std::int32_t, 3>& strides,
                            const std::array<std::uint64_t, 3>& offsets);

// An AB24 frame copied out of `surface` (its one plane, from the plane's offset); the same ownership rule.
Status accept_shm_rgba_frame(const FrameReturn& owner, std::shared_ptr<const ShmSurface> surface,
                             std::int32_t width, std::int32_t height);

// A frame of `owner.release.generation` was drawn: its release goes back, and the first one of a preparing
// generation turns the presentation native and shows the window.
void on_frame_presented(FrameReturn& owner);

// The thread's mapped surfaces.
struct ShmSurfaceRegistry {
  std::optional<std::uint64_t> generation;
  std::unordered_map<std::uint32_t, std::shared_ptr<ShmSurface>> surfaces;
};
ShmSurfaceRegistry& shm_surface_registry();

}  // namespace quillmarsh::native_video::platform::linux
