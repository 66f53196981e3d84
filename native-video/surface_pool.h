// The shared-memory surfaces of one media generation: at most four memfds holding packed YU12 frames, each
// announced to the program once and written again only after the program has released the frame it holds.
#pragma once

#include "output.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh_native_video {

inline constexpr uint32_t FOURCC_YU12 = 842093913;
inline constexpr size_t POOL_SIZE = 4;

// What the stream says about how its frames are to be shown; copied into every surface's description.
struct FrameFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  double sample_aspect_ratio = 1.0;
  int32_t rotation_degrees = 0;
  std::optional<std::string> color_space;
  std::optional<std::string> color_range;
  std::optional<std::string> chroma_location;
};

// One decoded frame as its three planes, with the strides the decoder gave them.
struct PlanarFrame {
  const uint8_t* planes[3];
  int strides[3];
};

class SurfacePool {
 public:
  SurfacePool(int channel, uint64_t generation) : channel_(channel), generation_(generation) {}
  ~SurfacePool();
  SurfacePool(const SurfacePool&) = delete;
  SurfacePool& operator=(const SurfacePool&) = delete;

  uint64_t generation() const { return generation_; }

  // Copies `frame` into a free surface (creating and announcing one while fewer than four exist) and sends its
  // "frame_ready". Returns the buffer used, or none when every surface still holds an unreleased frame or the
  // frame's size differs from the pool's (the caller counts a drop).
  std::optional<uint32_t> present(const FrameFormat& format, const PlanarFrame& frame, double pts_seconds);

  // The program gave a frame back. Releases of frames this pool never sent, or sent earlier, change nothing.
  void release(uint32_t buffer_id, uint64_t sequence);

  size_t busy_count() const;
  size_t surface_count() const { return surfaces_.size(); }

 private:
  struct Surface {
    uint32_t id = 0;
    int fd = -1;
    uint8_t* memory = nullptr;
    size_t size = 0;
    bool busy = false;
    uint64_t sequence = 0;
  };

  bool create_surface(const FrameFormat& format);
  Json describe(const Surface& surface, const FrameFormat& format) const;

  int channel_;
  uint64_t generation_;
  std::optional<FrameFormat> format_;
  std::vector<Surface> surfaces_;
  uint64_t next_sequence_ = 1;
};

}  // namespace quillmarsh_native_video
