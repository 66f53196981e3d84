/*
 * Hands decoded frames to the program through shared memory. present() fixes the format on the
 * first non-empty frame, picks a surface that is not busy or creates one, copies the planes in
 * packed form and sends a message naming the buffer and its sequence number. That surface then
 * stays busy until release() arrives with the same pair. Allocation, description and copying share
 * one layout calculation, so they agree on where each plane lies. No lock guards the surfaces, so
 * calls on one pool must not overlap.
 */
#include "surface_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmarsh_native_video {
namespace {

// The program reads the planes packed: luma rows of `width` bytes, then the two chroma planes with rows of
// width/2 bytes and height/2 rows each.
struct Layout {
  uint32_t strides[3];
  uint32_t offsets[3];
  uint32_t rows[3];
  size_t size;
};

// Halving is integer division, so an odd width or height loses its last chroma column or row. For
// 1920x1080 the strides are 1920, 960 and 960, the offsets 0, 2073600 and 2592000, and the size
// 3110400 bytes.
Layout layout_of(uint32_t width, uint32_t height) {
  Layout layout{};
  const uint32_t chroma_width = width / 2;
  const uint32_t chroma_height = height / 2;
  layout.strides[0] = width;
  layout.strides[1] = chroma_width;
  layout.strides[2] = chroma_width;
  layout.rows[0] = height;
  layout.rows[1] = chroma_height;
  layout.rows[2] = chroma_height;
  layout.offsets[0] = 0;
  layout.offsets[1] = width * height;
  layout.offsets[2] = layout.offsets[1] + chroma_width * chroma_height;
  layout.size = static_cast<size_t>(layout.offsets[2]) + static_cast<size_t>(chroma_width) * chroma_height;
  return layout;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

SurfacePool::~SurfacePool() {
  for (Surface& surface : surfaces_) {
    if (surface.memory) ::munmap(surface.memory, surface.size);
    if (surface.fd >= 0) ::close(surface.fd);
  }
}

bool SurfacePool::create_surface(const FrameFormat& format) {
  const Layout layout = layout_of(format.width, format.height);
  Surface surface;
  // The id is the index the surface will take in surfaces_, and release() looks it up that way, so
  // surfaces must not be removed or reordered.
  surface.id = static_cast<uint32_t>(surfaces_.size());
  surface.size = layout.size;
  surface.fd = ::memfd_create("quillmarsh-native-video-frame", MFD_CLOEXEC);
  if (surface.fd < 0) {
    log_line(std::string("memfd_create failed: ") + std::strerror(errno));
    return false;
  }
  // A new memfd is empty, and touching a mapped page beyond its end raises SIGBUS, so the length
  // is set before any byte is written.
  if (::ftruncate(surface.fd, static_cast<off_t>(surface.size)) != 0) {
    log_line(std::string("sizing a frame buffer failed: ") + std::strerror(errno));
    ::close(surface.fd);
    return false;
  }
  void* memory = ::mmap(nullptr, surface.size, PROT_READ | PROT_WRITE, MAP_SHARED, surface.fd, 0);
  if (memory == MAP_FAILED) {
    log_line(std::string("mapping a frame buffer failed: ") + std::strerror(errno));
    ::close(surface.fd);
    return false;
  }
  surface.memory = static_cast<uint8_t*>(memory);
  Json message = {{"type", "surface_created"}, {"descriptor", describe(surface, format)}};
  // The descriptor goes along with the announcement, and the surface joins the pool only once that
  // was sent, so no frame can name a buffer that was not announced.
  if (!send_surface_packet(channel_, message, surface.fd)) {
    log_line(std::string("announcing a surface failed: ") + std::strerror(errno));
    ::munmap(surface.memory, surface.size);
    ::close(surface.fd);
    return false;
  }
  surfaces_.push_back(surface);
  return true;
}

Json SurfacePool::describe(const Surface& surface, const FrameFormat& format) const {
  const Layout layout = layout_of(format.width, format.height);
  Json planes = Json::array();
  for (int plane = 0; plane < 3; ++plane) {
    planes.push_back({{"stride", layout.strides[plane]}, {"offset", layout.offsets[plane]}});
  }
  return {{"generation", generation_},
          {"buffer_id", surface.id},
          {"width", format.width},
          {"height", format.height},
          {"sample_aspect_ratio", format.sample_aspect_ratio},
          {"rotation_degrees", format.rotation_degrees},
          {"fourcc", FOURCC_YU12},
          {"modifier", 0},
          {"handle_kind", "shared_memory"},
          {"reusable_dmabuf", false},
          {"producer_drm_node", nullptr},
          {"color_space", optional_text(format.color_space)},
          {"color_range", optional_text(format.color_range)},
          {"chroma_location", optional_text(format.chroma_location)},
          {"planes", planes},
          {"dmabuf", nullptr}};
}

std::optional<uint32_t> SurfacePool::present(const FrameFormat& format, const PlanarFrame& frame,
                                             double pts_seconds) {
  if (format.width == 0 || format.height == 0) return std::nullopt;
  if (!format_) format_ = format;
  // The surfaces were sized and described for the first frame; a stream that changes size mid-way keeps them
  // and its differently sized frames are dropped.
  if (format_->width != format.width || format_->height != format.height) return std::nullopt;

  Surface* target = nullptr;
  for (Surface& surface : surfaces_) {
    if (!surface.busy) {
      target = &surface;
      break;
    }
  }
  if (!target) {
    if (surfaces_.size() >= POOL_SIZE || !create_surface(*format_)) return std::nullopt;
    // Taken after push_back, since growing the vector may move its elements.
    target = &surfaces_.back();
  }

  const Layout layout = layout_of(format_->width, format_->height);
  for (int plane = 0; plane < 3; ++plane) {
    uint8_t* row = target->memory + layout.offsets[plane];
    const uint8_t* source = frame.planes[plane];
    // The decoder's stride may exceed the row: with 1920 visible bytes in a stride of 2048, each
    // pass copies 1920 and skips 128 in the source, while the target stays packed.
    for (uint32_t y = 0; y < layout.rows[plane]; ++y) {
      std::memcpy(row, source, layout.strides[plane]);
      row += layout.strides[plane];
      source += frame.strides[plane];
    }
  }

  const uint64_t sequence = next_sequence_++;
  Json message = {{"type", "frame_ready"},
                  {"frame",
                   {{"generation", generation_},
                    {"buffer_id", target->id},
                    {"sequence", sequence},
                    {"pts_seconds", pts_seconds},
                    {"has_native_fence", false}}}};
  if (!send_surface_packet(channel_, message)) return std::nullopt;
  // Marked busy only after a successful send: the program cannot release a frame it was not told
  // of, so the surface would be lost to the pool.
  target->busy = true;
  target->sequence = sequence;
  return target->id;
}

void SurfacePool::release(uint32_t buffer_id, uint64_t sequence) {
  if (buffer_id >= surfaces_.size()) return;
  Surface& surface = surfaces_[buffer_id];
  // If buffer 0 carried sequence 1, was released and now carries sequence 5, a repeated release of
  // (0, 1) fails the match and the newer frame stays untouched.
  if (surface.busy && surface.sequence == sequence) surface.busy = false;
}

size_t SurfacePool::busy_count() const {
  size_t count = 0;
  for (const Surface& surface : surfaces_) count += surface.busy ? 1 : 0;
  return count;
}

}  // namespace quillmarsh_native_video
