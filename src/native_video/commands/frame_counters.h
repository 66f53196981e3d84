// The frame counters of the drawing side, one set per process: written on the main (GTK) thread as frames
// are taken in, drawn or dropped, read without a lock by the runtime when it completes the helper's
// diagnostics with what happened to the frames after they left the helper.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmarsh::native_video::commands {

struct FrameCounters {
  // The generation each set of counters runs for (swapped when a surface of a new generation arrives).
  std::atomic<std::uint64_t> shm_counter_generation{0};
  std::atomic<std::uint64_t> dmabuf_counter_generation{0};
  std::atomic<std::uint64_t> shm_frames_submitted{0};
  std::atomic<std::uint64_t> dmabuf_frames_submitted{0};
  std::atomic<std::uint64_t> shm_queue_depth{0};
  std::atomic<std::uint64_t> shm_queue_latency_us{0};
  std::atomic<std::uint64_t> shm_frames_accepted{0};
  std::atomic<std::uint64_t> shm_frames_draw_completed{0};
  std::atomic<std::uint64_t> shm_frames_discarded{0};
  std::atomic<std::uint64_t> dmabuf_frames_received{0};
  std::atomic<std::uint64_t> dmabuf_frames_completed{0};
  std::atomic<std::uint64_t> dmabuf_frames_failed{0};
};

inline FrameCounters& frame_counters() {
  static FrameCounters counters;
  return counters;
}

}  // namespace quillmarsh::native_video::commands
