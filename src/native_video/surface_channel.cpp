/*
 * Receives, decodes and checks the packets that describe video surfaces and their frames, and
 * writes the release message. receive_packet takes one packet from a socket, with its text bytes
 * and the file descriptors sent along. decode_message turns the text into one of three messages:
 * the "type" tag picks the member that holds the record, and the read_ functions fill the matching
 * struct through the field tables of record_reader. It does not judge the numbers it reads;
 * validate_descriptor does that as a separate step, since it also needs the count of descriptors
 * received.
 */
#include "native_video/surface_channel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/socket.h>

#include "native_video/json_value.h"
#include "native_video/record_reader.h"

namespace quillmarsh::native_video::surface_channel {

// The same strings as in HANDLE_KINDS, which the decoder accepts; the two must change together.
std::string_view surface_handle_kind_name(SurfaceHandleKind kind) {
  return kind == SurfaceHandleKind::DmaBuf ? "dma_buf" : "shared_memory";
}

// Generation 7, buffer 2 and sequence 40 give
// {"type":"frame_release","release":{"generation":7,"buffer_id":2,"sequence":40}}. Only numbers
// are inserted, so nothing needs escaping, and decode_message reads the result back as a
// FrameRelease.
std::string encode_frame_release(std::uint64_t generation, std::uint32_t buffer_id, std::uint64_t sequence) {
  return R"({"type":"frame_release","release":{"generation":)" + std::to_string(generation) +
         R"(,"buffer_id":)" + std::to_string(buffer_id) + R"(,"sequence":)" + std::to_string(sequence) + "}}";
}

// Returns the first failure found. The common geometry and plane checks come first, then one of
// three rules for descriptor_count: one for shared memory, one per plane for a DMA-BUF without a
// layout, one per object for a DMA-BUF with a layout.
Status validate_descriptor(const SurfaceDescriptor& d, std::size_t descriptor_count) {
  constexpr std::uint32_t MAX_DIMENSION = 16384;
  if (d.width < 1 || d.width > MAX_DIMENSION || d.height < 1 || d.height > MAX_DIMENSION)
    return Status::failure("surface dimensions are outside the supported range");
  // Infinity is greater than zero, so the finite test is needed to refuse it.
  if (!std::isfinite(d.sample_aspect_ratio) || !(d.sample_aspect_ratio > 0.0))
    return Status::failure("surface display geometry metadata is invalid");
  // Brings the angle into 0..359, since % keeps the sign in C++: -90 becomes 270 and 450 becomes
  // 90, which both pass, while 45 is refused. The descriptor itself keeps the angle as sent.
  const std::int32_t rotation = ((d.rotation_degrees % 360) + 360) % 360;
  if (rotation % 90 != 0) return Status::failure("surface display geometry metadata is invalid");
  if (d.planes.empty() || d.planes.size() > 4)
    return Status::failure("surface plane count is outside the supported range");
  // Applies to every handle kind, also when a DMA-BUF layout brings planes of its own.
  for (const SurfacePlane& plane : d.planes)
    if (plane.stride == 0) return Status::failure("surface plane stride must be non-zero");

  if (d.handle_kind == SurfaceHandleKind::SharedMemory) {
    // All planes of a shared-memory surface lie behind one descriptor, so the three planes of
    // FOURCC_YU12 still come with a descriptor_count of 1.
    const bool consistent = (d.fourcc == FOURCC_YU12 && d.planes.size() == 3) ||
                            (d.fourcc == FOURCC_AB24 && d.planes.size() == 1);
    if (!consistent) return Status::failure("shared-memory surface format and planes are inconsistent");
    if (descriptor_count != 1)
      return Status::failure("shared-memory descriptor expected one backing descriptor, received " +
                             std::to_string(descriptor_count));
    // Leaves before the DMA-BUF checks, so a layout sent with a shared-memory surface is not
    // looked at.
    return Status::success();
  }
  // Without a layout the descriptors pair with the planes: two planes need exactly two.
  if (!d.dmabuf) {
    if (descriptor_count != d.planes.size())
      return Status::failure("surface descriptor expected " + std::to_string(d.planes.size()) +
                             " file descriptors, received " + std::to_string(descriptor_count));
    return Status::success();
  }
  const DmabufLayout& layout = *d.dmabuf;
  if (layout.objects.empty() || layout.objects.size() > 5)
    return Status::failure("DMA-BUF object count is outside the supported range");
  // Here the count follows the objects, not the planes. Two planes may name the same object, in
  // which case a single descriptor serves both.
  if (descriptor_count != layout.objects.size())
    return Status::failure("DMA-BUF descriptor expected " + std::to_string(layout.objects.size()) +
                           " object descriptors, received " + std::to_string(descriptor_count));
  // Starts false for a layout without layers, so an empty list is refused by the same error as a
  // bad layer.
  bool layers_valid = !layout.layers.empty();
  for (const DmabufLayer& layer : layout.layers) {
    if (!layers_valid) break;
    layers_valid = layer.width != 0 && layer.height != 0 && layer.width <= d.width && layer.height <= d.height &&
                   !layer.planes.empty() && layer.planes.size() <= 4;
    // descriptor_count equals the number of objects by now, so this bound covers both lists: with
    // two objects, indexes 0 and 1 pass and 2 is refused.
    for (const DmabufPlane& plane : layer.planes)
      if (plane.stride == 0 || plane.object_index >= descriptor_count) layers_valid = false;
  }
  if (!layers_valid) return Status::failure("DMA-BUF layer metadata is invalid");
  return Status::success();
}

namespace {

using records::Error;
using records::Field;
using records::into;
using records::Presence;
using records::Shape;

// O and D differ on null: read_record skips a null for O, but hands it to the decoder for D, where
// the readers used below refuse it.
constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;
constexpr auto D = Presence::Default;

// Records of a packet have the object form only.
Shape object_shape(std::string_view text) { return Shape{text, 0, false}; }

// The position of the matching name is cast to the enum, so each names array must follow the order
// of the enum's values. In COLOR_RANGES "full" stands at index 1 and becomes the enumerator with
// value 1. Matching is exact, including case, and an unknown name leaves out unchanged.
template <class Enum, std::size_t N>
Error read_enum(const JsonValue& value, Enum& out, const std::string_view (&names)[N]) {
  if (value.kind != JsonValue::Kind::String) return invalid_type(value, "a string");
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == value.text) {
      out = static_cast<Enum>(i);
      return std::nullopt;
    }
  }
  return unknown_variant(value.text, std::vector<std::string_view>(std::begin(names), std::end(names)));
}

constexpr std::string_view HANDLE_KINDS[] = {"dma_buf", "shared_memory"};
constexpr std::string_view COLOR_SPACES[] = {"bt601", "bt709", "bt2020"};
constexpr std::string_view COLOR_RANGES[] = {"narrow", "full"};
constexpr std::string_view CHROMA_LOCATIONS[] = {"left", "center", "top_left", "top"};

// Named wrappers, because into takes a pointer to a function of two parameters while read_enum
// needs the names array as a third.
Error read_handle_kind(const JsonValue& v, SurfaceHandleKind& out) { return read_enum(v, out, HANDLE_KINDS); }
Error read_color_space(const JsonValue& v, SurfaceColorSpace& out) { return read_enum(v, out, COLOR_SPACES); }
Error read_color_range(const JsonValue& v, SurfaceColorRange& out) { return read_enum(v, out, COLOR_RANGES); }
Error read_chroma_location(const JsonValue& v, SurfaceChromaLocation& out) {
  return read_enum(v, out, CHROMA_LOCATIONS);
}

// Each element starts from the defaults of T and is filled in place by read_one. The list replaces
// out only when all elements were read, so an error leaves out as it was; an empty array gives an
// empty list.
template <class T>
Error read_list(const JsonValue& value, std::vector<T>& out, Error (*read_one)(const JsonValue&, T&)) {
  if (value.kind != JsonValue::Kind::Array) return invalid_type(value, "a sequence");
  std::vector<T> list(value.items.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (Error error = read_one(value.items[i], list[i])) return error;
  out = std::move(list);
  return std::nullopt;
}

// The table holds references to the members of out, so it is built anew for each call and must not
// outlive out. The other record readers below work the same way.
Error read_surface_plane(const JsonValue& value, SurfacePlane& out) {
  const Field fields[] = {{"stride", R, into(out.stride, records::read_u32)},
                          {"offset", R, into(out.offset, records::read_u32)}};
  return records::read_record(value, fields, object_shape("struct SurfacePlane"));
}
Error read_dmabuf_object(const JsonValue& value, DmabufObject& out) {
  const Field fields[] = {{"size", R, into(out.size, records::read_u64)},
                          {"modifier", R, into(out.modifier, records::read_u64)}};
  return records::read_record(value, fields, object_shape("struct DmabufObject"));
}
Error read_dmabuf_plane(const JsonValue& value, DmabufPlane& out) {
  const Field fields[] = {{"object_index", R, into(out.object_index, records::read_u32)},
                          {"stride", R, into(out.stride, records::read_u32)},
                          {"offset", R, into(out.offset, records::read_u32)}};
  return records::read_record(value, fields, object_shape("struct DmabufPlane"));
}
// Gives read_list the two-parameter form that into expects, as do the other list readers below.
Error read_dmabuf_planes(const JsonValue& v, std::vector<DmabufPlane>& out) {
  return read_list(v, out, read_dmabuf_plane);
}
Error read_dmabuf_layer(const JsonValue& value, DmabufLayer& out) {
  const Field fields[] = {{"fourcc", R, into(out.fourcc, records::read_u32)},
                          {"width", R, into(out.width, records::read_u32)},
                          {"height", R, into(out.height, records::read_u32)},
                          {"planes", R, into(out.planes, read_dmabuf_planes)}};
  return records::read_record(value, fields, object_shape("struct DmabufLayer"));
}
Error read_dmabuf_objects(const JsonValue& v, std::vector<DmabufObject>& out) {
  return read_list(v, out, read_dmabuf_object);
}
Error read_dmabuf_layers(const JsonValue& v, std::vector<DmabufLayer>& out) {
  return read_list(v, out, read_dmabuf_layer);
}
// The top of the nested part: the layers field leads through read_dmabuf_layers to
// read_dmabuf_layer and from there to its planes, and an error at any depth comes back up
// unchanged.
Error read_dmabuf_layout(const JsonValue& value, DmabufLayout& out) {
  const Field fields[] = {{"objects", R, into(out.objects, read_dmabuf_objects)},
                          {"layers", R, into(out.layers, read_dmabuf_layers)}};
  return records::read_record(value, fields, object_shape("struct DmabufLayout"));
}
Error read_surface_planes(const JsonValue& v, std::vector<SurfacePlane>& out) {
  return read_list(v, out, read_surface_plane);
}

// Fields marked D are left untouched when absent, so d should arrive freshly constructed; a reused
// one would keep the old aspect ratio or rotation. After an error d may be partly filled.
Error read_descriptor(const JsonValue& value, SurfaceDescriptor& d) {
  const Field fields[] = {
      {"generation", R, into(d.generation, records::read_u64)},
      {"buffer_id", R, into(d.buffer_id, records::read_u32)},
      {"width", R, into(d.width, records::read_u32)},
      {"height", R, into(d.height, records::read_u32)},
      {"sample_aspect_ratio", D, into(d.sample_aspect_ratio, records::read_f64)},
      {"rotation_degrees", D, into(d.rotation_degrees, records::read_i32)},
      {"fourcc", R, into(d.fourcc, records::read_u32)},
      {"modifier", R, into(d.modifier, records::read_u64)},
      {"handle_kind", R, into(d.handle_kind, read_handle_kind)},
      {"reusable_dmabuf", D, into(d.reusable_dmabuf, records::read_bool)},
      {"producer_drm_node", O, into(d.producer_drm_node, records::read_string)},
      {"color_space", O, into(d.color_space, read_color_space)},
      {"color_range", O, into(d.color_range, read_color_range)},
      {"chroma_location", O, into(d.chroma_location, read_chroma_location)},
      {"planes", R, into(d.planes, read_surface_planes)},
      {"dmabuf", O, into(d.dmabuf, read_dmabuf_layout)},
  };
  return records::read_record(value, fields, object_shape("struct SurfaceDescriptor"));
}

// pts_seconds may also be written as a whole number, since read_f64 converts integers.
Error read_frame_ready(const JsonValue& value, SurfaceFrameReady& f) {
  const Field fields[] = {{"generation", R, into(f.generation, records::read_u64)},
                          {"buffer_id", R, into(f.buffer_id, records::read_u32)},
                          {"sequence", R, into(f.sequence, records::read_u64)},
                          {"pts_seconds", R, into(f.pts_seconds, records::read_f64)},
                          {"has_native_fence", R, into(f.has_native_fence, records::read_bool)}};
  return records::read_record(value, fields, object_shape("struct SurfaceFrameReady"));
}

// The member names must stay the same as those encode_frame_release writes.
Error read_frame_release(const JsonValue& value, SurfaceFrameRelease& r) {
  const Field fields[] = {{"generation", R, into(r.generation, records::read_u64)},
                          {"buffer_id", R, into(r.buffer_id, records::read_u32)},
                          {"sequence", R, into(r.sequence, records::read_u64)}};
  return records::read_record(value, fields, object_shape("struct SurfaceFrameRelease"));
}

// The two arrays run in parallel, and the switch in decode_message relies on the same index: tag
// 1, "frame_ready", has its record in member "frame" and is handled by case 1. A new message needs
// an entry at the same place in all three.
constexpr std::string_view MESSAGE_TAGS[] = {"surface_created", "frame_ready", "frame_release"};
constexpr std::string_view RECORD_MEMBERS[] = {"descriptor", "frame", "release"};

}  // namespace

// Failures come back as the error text. An unknown member beside the tag and the record is
// ignored, and the record is decoded only once the whole document has been parsed.
Outcome<SurfaceChannelMessage> decode_message(std::string_view packet) {
  using Result = Outcome<SurfaceChannelMessage>;
  std::optional<std::size_t> kind;
  // The callback does two jobs: it notes the index of a known tag in kind, and for an unknown one
  // it returns the error text. It captures kind by reference, so the rule is only good within this
  // call.
  const TagRule rule{"type", [&](std::string_view tag) -> std::optional<std::string> {
                       for (std::size_t i = 0; i < std::size(MESSAGE_TAGS); ++i)
                         if (MESSAGE_TAGS[i] == tag) kind = i;
                       if (!kind)
                         return unknown_variant(tag, std::vector<std::string_view>(std::begin(MESSAGE_TAGS),
                                                                                   std::end(MESSAGE_TAGS)));
                       return std::nullopt;
                     }};
  auto parsed = parse_json_document(packet, &rule);
  if (!parsed) return Result::failure(parsed.error());
  const JsonValue& root = parsed->value;
  if (root.kind != JsonValue::Kind::Object)
    return Result::failure(invalid_type(root, "internally tagged enum SurfaceChannelMessage"));
  // kind is still empty when the callback accepted no tag.
  if (!kind) return Result::failure(missing_field("type"));
  const std::string_view record_member = RECORD_MEMBERS[*kind];
  const JsonValue* record = nullptr;
  // Goes on after the first match so that a repeated record is refused instead of one of the two
  // being picked silently.
  for (const JsonMember& member : root.members) {
    if (member.key != record_member) continue;
    if (record != nullptr) return Result::failure(duplicate_field(record_member));
    record = &member.value;
  }
  if (record == nullptr) return Result::failure(missing_field(record_member));
  switch (*kind) {
    case 0: {
      SurfaceCreated message;
      if (Error error = read_descriptor(*record, message.descriptor)) return Result::failure(std::move(*error));
      return SurfaceChannelMessage(std::move(message));
    }
    case 1: {
      FrameReady message;
      if (Error error = read_frame_ready(*record, message.frame)) return Result::failure(std::move(*error));
      return SurfaceChannelMessage(message);
    }
    // Takes index 2, the only one left, as kind can hold nothing but a position in MESSAGE_TAGS.
    default: {
      FrameRelease message;
      if (Error error = read_frame_release(*record, message.release)) return Result::failure(std::move(*error));
      return SurfaceChannelMessage(message);
    }
  }
}

SurfaceDescriptor clone_surface_descriptor(const SurfaceDescriptor& descriptor) { return descriptor; }

// Gives up the parts that own further storage; plain values such as generation and buffer_id stay
// readable.
void drop_surface_descriptor(SurfaceDescriptor& descriptor) {
  // Swapping with an empty temporary frees the memory, where clear() would keep the capacity.
  std::vector<SurfacePlane>().swap(descriptor.planes);
  descriptor.producer_drm_node.reset();
  descriptor.dmabuf.reset();
}

// Gives the packet, or the errno value when recvmsg fails. The text goes into the caller's data
// and only its length is returned. A result of zero bytes is not an error here, so the caller has
// to handle it.
std::variant<ReceivedPacket, int> receive_packet(int fd, std::span<char> data, std::size_t control_bytes, int flags) {
  // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
  // alignment.
  alignas(cmsghdr) char control[MAX_CONTROL_BYTES];
  iovec io{data.data(), data.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  // A larger request is cut to the size of the buffer, so the kernel cannot write past it.
  header.msg_controllen = std::min(control_bytes, MAX_CONTROL_BYTES);
  ssize_t got;
  do {
    // Close-on-exec is set as the descriptors arrive; setting it afterwards would leave a moment
    // in which another thread's fork and exec could inherit them. A call interrupted by a signal
    // is repeated.
    got = ::recvmsg(fd, &header, flags | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;

  ReceivedPacket packet;
  packet.bytes = static_cast<std::size_t>(got);
  // Set when either the text or the control data did not fit. The descriptors that did arrive are
  // still collected below.
  packet.truncated = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header as well, which CMSG_LEN(0) takes off: with 4-byte ints, 8 bytes
    // of payload are two descriptors.
    const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* numbers = reinterpret_cast<const unsigned char*>(CMSG_DATA(message));
    for (std::size_t i = 0; i < count; ++i) {
      int number;
      // Copied bytewise because CMSG_DATA does not promise an address aligned for int.
      std::memcpy(&number, numbers + i * sizeof(int), sizeof(int));
      packet.fds.emplace_back(number);
    }
  }
  return packet;
}

}  // namespace quillmarsh::native_video::surface_channel
