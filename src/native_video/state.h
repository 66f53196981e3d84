// The native-video state registered with the window shell at start-up. It
// carries the two switches settled once per process; the player's runtime,
// media and presentation members join it with native playback.
#pragma once

namespace quillmarsh::native_video {

struct NativeVideoState {
  // Frames are copied instead of shared with the GPU (settings
  // video_playback.native_video_force_copy, or QUILLMARSH_NATIVE_RUNTIME_FORCE_COPY).
  bool force_copy = false;
  // The player's diagnostics overlay (video_playback.native_video_diagnostics).
  bool diagnostics = false;
};

}  // namespace quillmarsh::native_video
