// What one packet of the surface channel (the sequenced-packet socket the helper holds as descriptor 3)
// carries: a surface announced with its memory's descriptors, a finished frame, or a frame handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native_video/outcome.h"
#include "util/unique_fd.h"

namespace quillmarsh::native_video::surface_channel {

// DRM fourcc codes as the channel carries them (four characters, little-endian).
inline constexpr std::uint32_t FOURCC_NV12 = 842094158;
inline constexpr std::uint32_t FOURCC_YU12 = 842093913;
inline constexpr std::uint32_t FOURCC_AB24 = 875708993;
// A DMA-BUF object's modifier with every bit set: no modifier is stated.
inline constexpr std::uint64_t MODIFIER_NONE = 18446744073709551615ULL;

// Longest packet text; most descriptors one packet may carry.
inline constexpr std::size_t MAX_PACKET_BYTES = 65536;
inline constexpr std::size_t MAX_PACKET_DESCRIPTORS = 5;

enum class SurfaceHandleKind { DmaBuf, SharedMemory };
enum class SurfaceColorSpace { Bt601, Bt709, Bt2020 };
enum class SurfaceColorRange { Narrow, Full };
enum class SurfaceChromaLocation { Left, Center, TopLeft, Top };

std::string_view surface_handle_kind_name(SurfaceHandleKind kind);  // "dma_buf", "shared_memory"

struct SurfacePlane {
  std::uint32_t stride = 0;
  std::uint32_t offset = 0;
  bool operator==(const SurfacePlane&) const = default;
};

struct DmabufObject {
  std::uint64_t size = 0;
  std::uint64_t modifier = MODIFIER_NONE;
  bool operator==(const DmabufObject&) const = default;
};

struct DmabufPlane {
  std::uint32_t object_index = 0;
  std::uint32_t stride = 0;
  std::uint32_t offset = 0;
  bool operator==(const DmabufPlane&) const = default;
};

struct DmabufLayer {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<DmabufPlane> planes;
  bool operator==(const DmabufLayer&) const = default;
};

struct DmabufLayout {
  std::vector<DmabufObject> objects;  // in descriptor order
  std::vector<DmabufLayer> layers;
  bool operator==(const DmabufLayout&) const = default;
};

struct SurfaceDescriptor {
  std::uint64_t generation = 0;
  std::uint32_t buffer_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double sample_aspect_ratio = 1.0;
  std::int32_t rotation_degrees = 0;
  std::uint32_t fourcc = 0;
  std::uint64_t modifier = 0;
  SurfaceHandleKind handle_kind = SurfaceHandleKind::SharedMemory;
  bool reusable_dmabuf = false;
  std::optional<std::string> producer_drm_node;
  std::optional<SurfaceColorSpace> color_space;
  std::optional<SurfaceColorRange> color_range;
  std::optional<SurfaceChromaLocation> chroma_location;
  std::vector<SurfacePlane> planes;
  std::optional<DmabufLayout> dmabuf;
  bool operator==(const SurfaceDescriptor&) const = default;
};

struct SurfaceFrameReady {
  std::uint64_t generation = 0;
  std::uint32_t buffer_id = 0;
  std::uint64_t sequence = 0;
  double pts_seconds = 0.0;
  bool has_native_fence = false;
  bool operator==(const SurfaceFrameReady&) const = default;
};

struct SurfaceFrameRelease {
  std::uint64_t generation = 0;
  std::uint32_t buffer_id = 0;
  std::uint64_t sequence = 0;
  bool operator==(const SurfaceFrameRelease&) const = default;
};

struct SurfaceCreated {
  SurfaceDescriptor descriptor;
  bool operator==(const SurfaceCreated&) const = default;
};
struct FrameReady {
  SurfaceFrameReady frame;
  bool operator==(const FrameReady&) const = default;
};
struct FrameRelease {
  SurfaceFrameRelease release;
  bool operator==(const FrameRelease&) const = default;
};

using SurfaceChannelMessage = std::variant<SurfaceCreated, FrameReady, FrameRelease>;

// A received packet: its message and the descriptors that came with it, in arrival order, owned here and
// closed when the packet goes unless a consumer takes them.
struct SurfacePacket {
  SurfaceChannelMessage message;
  std::vector<util::UniqueFd> fds;
};

// One packet as the socket gave it: `bytes` of the caller's buffer, the descriptors that came with it (owned
// here, in arrival order, also when the packet is refused), and whether the packet or its descriptors were cut
// to fit.
struct ReceivedPacket {
  std::size_t bytes = 0;
  std::vector<util::UniqueFd> fds;
  bool truncated = false;
};

// Largest control buffer receive_packet offers (room for 60 descriptors).
inline constexpr std::size_t MAX_CONTROL_BYTES = 256;

// Reads one packet of the surface channel into `data`, with a control buffer of `control_bytes` (at most
// MAX_CONTROL_BYTES) for its descriptors, which arrive close-on-exec. `flags` may add MSG_DONTWAIT. A read a
// signal interrupted is repeated. A failed read gives its errno; a packet of 0 bytes is the peer's end.
std::variant<ReceivedPacket, int> receive_packet(int fd, std::span<char> data, std::size_t control_bytes, int flags = 0);

// The text of one packet (at most MAX_PACKET_BYTES) as a message, or an error that names its cause.
// Touches no descriptor.
Outcome<SurfaceChannelMessage> decode_message(std::string_view packet);

// The compact release text: {"type":"frame_release","release":{"generation":G,"buffer_id":B,"sequence":S}}.
std::string encode_frame_release(std::uint64_t generation, std::uint32_t buffer_id, std::uint64_t sequence);

// The one check every consumer runs before it maps, imports or registers a surface, given the number of
// descriptors received with it. Pure; the first failing rule's text.
Status validate_descriptor(const SurfaceDescriptor& descriptor, std::size_t descriptor_count);

// An independent copy; touches no file descriptor.
SurfaceDescriptor clone_surface_descriptor(const SurfaceDescriptor& descriptor);
// Frees the descriptor's lists and texts; closes no file descriptor.
void drop_surface_descriptor(SurfaceDescriptor& descriptor);

}  // namespace quillmarsh::native_video::surface_channel
