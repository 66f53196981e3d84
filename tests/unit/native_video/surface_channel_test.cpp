/*
 * Checks the JSON messages that describe video surfaces and frames, and the rules a surface
 * descriptor must meet before use. Small builders produce a valid descriptor both as JSON text and
 * as a struct, and the tables below alter one detail at a time. Decoding covers syntax, types and
 * required members, while validate_descriptor judges the values, so a packet can decode and still
 * be refused later. The remaining tests cover the encoded frame release and the copying and
 * clearing of descriptors.
 */
#include "native_video/surface_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sc = quillmarsh::native_video::surface_channel;

namespace {

// The three planes of a 320 by 240 YU12 picture, packed without gaps: luma takes 320 * 240 = 76800
// bytes and each chroma plane 160 * 120 = 19200, so the third starts at 96000.
const std::string PLANES = R"("planes":[{"stride":320,"offset":0},{"stride":160,"offset":76800},{"stride":160,"offset":96000}])";

// The extra members go at the end, after a comma. Pass with_planes as false when extra brings its
// own "planes", so that the key does not appear twice.
std::string descriptor(const std::string& extra, bool with_planes = true) {
  // Some failure cases cut out "modifier":0, or the handle_kind member by exact text and length
  // (13 and 30 characters). Changing the spacing, or leaving no comma after those members, breaks
  // them.
  std::string text = R"({"generation":7,"buffer_id":1,"width":320,"height":240,"fourcc":842093913,"modifier":0,"handle_kind":"shared_memory")";
  if (with_planes) text += "," + PLANES;
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

// Because extra is appended last, an offset found in created("") is also right in created(extra)
// for the members both share. The failure cases rely on this.
std::string created(const std::string& extra, bool with_planes = true) {
  return R"({"type":"surface_created","descriptor":)" + descriptor(extra, with_planes) + "}";
}

// The struct that the JSON from descriptor("") must decode to. Keep its values in step with the
// text above.
sc::SurfaceDescriptor shared_memory_yu12() {
  sc::SurfaceDescriptor d;
  d.generation = 7;
  d.buffer_id = 1;
  d.width = 320;
  d.height = 240;
  d.fourcc = sc::FOURCC_YU12;
  d.handle_kind = sc::SurfaceHandleKind::SharedMemory;
  d.planes = {{320, 0}, {160, 76800}, {160, 96000}};
  return d;
}

// A 1920 by 1080 NV12 surface whose two planes lie in one buffer. The interleaved chroma starts
// after 1920 * 1080 = 2073600 bytes.
sc::SurfaceDescriptor dma_buf_nv12() {
  sc::SurfaceDescriptor d;
  d.width = 1920;
  d.height = 1080;
  d.fourcc = sc::FOURCC_NV12;
  d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
  d.planes = {{1920, 0}, {1920, 2073600}};
  sc::DmabufLayout layout;
  // The object's size is luma plus chroma: 2073600 + 1920 * 540 = 3110400.
  layout.objects = {{3110400, 0}};
  // A layer is fourcc, width, height and planes, and a plane is object index, stride and offset.
  // Both layers point into object 0; the chroma layer has half the size in each direction but the
  // same stride, as its samples are pairs.
  layout.layers = {{0x20203852, 1920, 1080, {{0, 1920, 0}}}, {0x38384752, 960, 540, {{0, 1920, 2073600}}}};
  d.dmabuf = layout;
  return d;
}

}  // namespace

TEST(SurfaceChannel, PacketsThatDecode) {
  const sc::SurfaceDescriptor base = shared_memory_yu12();
  // Each call changes a fresh copy of base, so one case cannot affect another.
  auto with = [&](auto change) {
    sc::SurfaceDescriptor d = base;
    change(d);
    return sc::SurfaceChannelMessage(sc::SurfaceCreated{d});
  };
  struct Case {
    std::string packet;
    sc::SurfaceChannelMessage expected;
  };
  // Null optional members decode like absent ones, and unknown members are ignored at every level.
  // Values are kept as sent: a rotation of 450 is not reduced to 90, and an empty plane list
  // decodes although validate_descriptor refuses it.
  const Case cases[] = {
      {created(""), sc::SurfaceCreated{base}},
      // The tag after the record, extra members at every level, a line feed after the value.
      {R"({"descriptor":)" + descriptor(R"("extra":[1])") + R"(,"other":{"x":1},"type":"surface_created"})" + "\n",
       sc::SurfaceCreated{base}},
      {created(R"("producer_drm_node":null,"color_space":null,"color_range":null,"chroma_location":null,"dmabuf":null)"),
       sc::SurfaceCreated{base}},
      {created(R"("sample_aspect_ratio":2,"rotation_degrees":-90,"reusable_dmabuf":true)"), with([](auto& d) {
         // The packet has the integer 2; whole numbers are accepted where a double is expected.
         d.sample_aspect_ratio = 2.0;
         d.rotation_degrees = -90;
         d.reusable_dmabuf = true;
       })},
      {created(R"("rotation_degrees":450)"), with([](auto& d) { d.rotation_degrees = 450; })},
      {created(R"("color_space":"bt709","color_range":"narrow","chroma_location":"top_left","producer_drm_node":"/dev/dri/renderD128")"),
       with([](auto& d) {
         d.color_space = sc::SurfaceColorSpace::Bt709;
         d.color_range = sc::SurfaceColorRange::Narrow;
         d.chroma_location = sc::SurfaceChromaLocation::TopLeft;
         d.producer_drm_node = "/dev/dri/renderD128";
       })},
      {created(R"("planes":[])", false), with([](auto& d) { d.planes.clear(); })},
      {created(R"("dmabuf":{"objects":[{"size":10,"modifier":18446744073709551615}],"layers":[{"fourcc":1,"width":2,"height":3,"planes":[{"object_index":0,"stride":4,"offset":5}]}]})"),
       with([](auto& d) {
         // The modifier in the packet is the largest 64-bit value, which must survive as an
         // integer, since a double could not hold it exactly.
         d.dmabuf = sc::DmabufLayout{{{10, sc::MODIFIER_NONE}}, {{1, 2, 3, {{0, 4, 5}}}}};
       })},
      {R"({"type":"frame_ready","frame":{"generation":7,"buffer_id":1,"sequence":9,"pts_seconds":5,"has_native_fence":false}})",
       sc::FrameReady{{7, 1, 9, 5.0, false}}},
      {R"({"type":"frame_release","release":{"generation":3,"buffer_id":7,"sequence":120}})",
       sc::FrameRelease{{3, 7, 120}}},
  };
  for (const Case& c : cases) {
    auto decoded = sc::decode_message(c.packet);
    // Stops here on a failure, because value() is read next.
    ASSERT_TRUE(decoded.ok()) << c.packet << ": " << decoded.error();
    EXPECT_EQ(decoded.value(), c.expected) << c.packet;
  }
}

TEST(SurfaceChannel, PacketsThatFailNameTheirCause) {
  struct Case {
    std::string packet;
    // Just the beginning is compared, so whatever the decoder adds after it is free to vary.
    std::string error;  // the message begins with this
  };
  // The first packet is cut after 40 characters, right behind the descriptor's opening brace, and
  // counts as a syntax error, while an empty packet has its own message. Numbers are strict in one
  // direction: 1920.0 is refused for an integer field. The range cases sit one step outside, such
  // as 4294967296 for u32 and 2147483648 for i32.
  const Case cases[] = {
      {created("", true).substr(0, 40), "syntax error"},
      {"", "EOF while parsing a value"},
      {created("") + "x", "trailing characters"},
      {"[]", "invalid type: sequence, expected internally tagged enum SurfaceChannelMessage"},
      {R"({"descriptor":{}})", "missing field `type`"},
      {R"({"type":"frame_released","release":{}})",
       "unknown variant `frame_released`, expected one of `surface_created`, `frame_ready`, `frame_release`"},
      {R"({"type":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"type":"frame_release","type":"frame_release"})", "duplicate field `type`"},
      {R"({"type":"frame_release"})", "missing field `release`"},
      {R"({"type":"frame_release","release":{"generation":3,"buffer_id":7,"sequence":1},"release":{}})",
       "duplicate field `release`"},
      {R"({"type":"frame_release","release":{"generation":3,"buffer_id":7}})", "missing field `sequence`"},
      {R"({"type":"frame_release","release":{"generation":3,"generation":3,"buffer_id":7,"sequence":1}})",
       "duplicate field `generation`"},
      {R"({"type":"surface_created","descriptor":{"width":1}})", "missing field `generation`"},
      {created(R"("modifier":null)").replace(created("").find(R"("modifier":0,)"), 13, ""),
       "invalid type: null, expected u64"},
      {R"({"type":"surface_created","descriptor":{"generation":7,"buffer_id":1,"width":320,"height":240,"fourcc":1,"handle_kind":"dma_buf","planes":[]}})",
       "missing field `modifier`"},
      {created(R"("planes":null)", false), "invalid type: null, expected a sequence"},
      {created(R"("sample_aspect_ratio":null)"), "invalid type: null, expected f64"},
      {created(R"("color_space":"BT709")"), "unknown variant `BT709`, expected one of `bt601`, `bt709`, `bt2020`"},
      {created(R"("color_range":"limited")"), "unknown variant `limited`, expected one of `narrow`, `full`"},
      {created(R"("chroma_location":3)"), "invalid type: integer `3`, expected a string"},
      {R"({"type":"surface_created","descriptor":{"generation":7,"buffer_id":1,"width":1920.0,"height":240,"fourcc":1,"modifier":0,"handle_kind":"dma_buf","planes":[]}})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"type":"frame_ready","frame":{"generation":7,"buffer_id":-1,"sequence":9,"pts_seconds":5,"has_native_fence":false}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"frame_ready","frame":{"generation":7,"buffer_id":4294967296,"sequence":9,"pts_seconds":5,"has_native_fence":false}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"frame_ready","frame":{"generation":7,"buffer_id":1,"sequence":9,"pts_seconds":5,"has_native_fence":0}})",
       "invalid type: integer `0`, expected a boolean"},
      {created(R"("rotation_degrees":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {created(R"("rotation_degrees":-2147483649)"), "invalid value: integer `-2147483649`, expected i32"},
      {created(R"("handle_kind":"gpu")").replace(created("").find(R"("handle_kind":"shared_memory",)"), 30, ""),
       "unknown variant `gpu`, expected one of `dma_buf`, `shared_memory`"},
      {created(R"("dmabuf":{"objects":[]})"), "missing field `layers`"},
      {created(R"("planes":[{"stride":1}])", false), "missing field `offset`"},
  };
  for (const Case& c : cases) {
    auto decoded = sc::decode_message(c.packet);
    ASSERT_FALSE(decoded.ok()) << c.packet;
    // substr shortens the real message to the expected length; the full text is printed when they
    // differ.
    EXPECT_EQ(decoded.error().substr(0, c.error.size()), c.error) << c.packet << "\n  got: " << decoded.error();
  }
}

// Pins the exact text of a release, with no spaces and a fixed member order, and its greatest
// length.
TEST(SurfaceChannel, TheReleaseIsCompactAndBounded) {
  const std::string release = sc::encode_frame_release(3, 7, 120);
  EXPECT_EQ(release, R"({"type":"frame_release","release":{"generation":3,"buffer_id":7,"sequence":120}})");
  EXPECT_EQ(release.size(), 80u);
  const std::string largest = sc::encode_frame_release(std::numeric_limits<std::uint64_t>::max(),
                                                       std::numeric_limits<std::uint32_t>::max(),
                                                       std::numeric_limits<std::uint64_t>::max());
  // The bound is exact. Compared with the 80 bytes above, generation grows from 1 to 20 digits,
  // buffer_id from 1 to 10 and sequence from 3 to 20, and 80 + 19 + 9 + 17 = 125.
  EXPECT_LE(largest.size(), 125u);
  // The encoder's own output has to decode again, even with each number at its maximum.
  auto decoded = sc::decode_message(largest);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(std::get<sc::FrameRelease>(decoded.value()).release.buffer_id, 4294967295u);
  EXPECT_EQ(sc::encode_frame_release(0, 0, 0), R"({"type":"frame_release","release":{"generation":0,"buffer_id":0,"sequence":0}})");
}

// Several cases break more than one rule, so the expected text also fixes the order in which the
// rules are checked.
TEST(SurfaceChannel, DescriptorCheckGivesTheFirstFailingRule) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    sc::SurfaceDescriptor descriptor;
    // How many file descriptors arrived with the message; the check compares this with what the
    // descriptor calls for.
    std::size_t fds;
    std::string error;  // empty: passes
  };
  std::vector<Case> cases;
  // Applies the change to a fresh valid descriptor and stores the case. It refers to cases, which
  // therefore has to be declared first.
  auto shm = [&](std::string name, auto change, std::size_t fds, std::string error) {
    sc::SurfaceDescriptor d = shared_memory_yu12();
    change(d);
    cases.push_back({std::move(name), d, fds, std::move(error)});
  };
  // The same for the DMA-BUF descriptor.
  auto dma = [&](std::string name, auto change, std::size_t fds, std::string error) {
    sc::SurfaceDescriptor d = dma_buf_nv12();
    change(d);
    cases.push_back({std::move(name), d, fds, std::move(error)});
  };
  auto none = [](sc::SurfaceDescriptor&) {};
  const std::string dims = "surface dimensions are outside the supported range";
  const std::string geometry = "surface display geometry metadata is invalid";
  const std::string layers = "DMA-BUF layer metadata is invalid";
  shm("valid", none, 1, "");
  // The limit itself is allowed. The strides stay at 320 and 160 here, so the check does not
  // compare them with the width.
  shm("16384 square", [](auto& d) { d.width = d.height = 16384; }, 1, "");
  shm("16385 wide", [](auto& d) { d.width = 16385; }, 1, dims);
  shm("16385 high", [](auto& d) { d.height = 16385; }, 1, dims);
  shm("zero wide", [](auto& d) { d.width = 0; }, 1, dims);
  // Two rules fail at once, and the dimensions are reported before the planes.
  shm("zero high and no planes", [](auto& d) { d.height = 0; d.planes.clear(); }, 1, dims);
  shm("aspect 0", [](auto& d) { d.sample_aspect_ratio = 0.0; }, 1, geometry);
  shm("aspect -1", [](auto& d) { d.sample_aspect_ratio = -1.0; }, 1, geometry);
  shm("aspect inf", [&](auto& d) { d.sample_aspect_ratio = inf; }, 1, geometry);
  shm("aspect NaN", [](auto& d) { d.sample_aspect_ratio = std::nan(""); }, 1, geometry);
  // The ratio has to be finite and above zero. A subnormal number is both, so a test such as
  // std::isnormal would be too strict.
  shm("aspect subnormal", [](auto& d) { d.sample_aspect_ratio = 1e-310; }, 1, "");
  shm("rotation -90", [](auto& d) { d.rotation_degrees = -90; }, 1, "");
  // Multiples of 90 pass whatever their sign or size; 630 is 7 * 90.
  shm("rotation 630", [](auto& d) { d.rotation_degrees = 630; }, 1, "");
  // The smallest value leaves a remainder of -38 when divided by 90, so it is refused. Negating it
  // would overflow, which makes it a useful edge for the rotation arithmetic.
  shm("rotation minimum", [](auto& d) { d.rotation_degrees = std::numeric_limits<std::int32_t>::min(); }, 1,
      geometry);
  shm("rotation 45", [](auto& d) { d.rotation_degrees = 45; }, 1, geometry);
  shm("no planes", [](auto& d) { d.planes.clear(); }, 1, "surface plane count is outside the supported range");
  // The stride of 1 is valid, so the count alone is at fault.
  shm("five planes", [](auto& d) { d.planes.assign(5, {1, 0}); }, 1,
      "surface plane count is outside the supported range");
  shm("zero stride in the third plane", [](auto& d) { d.planes[2].stride = 0; }, 1,
      "surface plane stride must be non-zero");
  shm("YU12 with one plane", [](auto& d) { d.planes.resize(1); }, 1,
      "shared-memory surface format and planes are inconsistent");
  shm("AB24 with three planes", [](auto& d) { d.fourcc = sc::FOURCC_AB24; }, 1,
      "shared-memory surface format and planes are inconsistent");
  shm("AB24 with one plane", [](auto& d) { d.fourcc = sc::FOURCC_AB24; d.planes.resize(1); }, 1, "");
  // The two planes are right for NV12, so it is the format that shared memory does not accept.
  shm("NV12 in shared memory", [](auto& d) { d.fourcc = sc::FOURCC_NV12; d.planes.resize(2); }, 1,
      "shared-memory surface format and planes are inconsistent");
  // Shared memory has one backing descriptor for the whole surface, however many planes it holds.
  shm("two descriptors", none, 2, "shared-memory descriptor expected one backing descriptor, received 2");
  shm("no descriptor", none, 0, "shared-memory descriptor expected one backing descriptor, received 0");
  // Two planes but one file descriptor: with a layout present, the objects are counted and not the
  // planes.
  dma("valid NV12", none, 1, "");
  // Without a layout, one file descriptor is expected for each plane.
  dma("no layout, two planes, one descriptor", [](auto& d) { d.dmabuf.reset(); }, 1,
      "surface descriptor expected 2 file descriptors, received 1");
  dma("no layout, two planes, two descriptors", [](auto& d) { d.dmabuf.reset(); }, 2, "");
  // Six objects with one file descriptor break two rules, and the object count is reported first.
  dma("six objects", [](auto& d) { d.dmabuf->objects.assign(6, {1, 0}); }, 1,
      "DMA-BUF object count is outside the supported range");
  // Zero file descriptors would agree with zero objects, so the count rule has to catch this by
  // itself.
  dma("no objects", [](auto& d) { d.dmabuf->objects.clear(); }, 0,
      "DMA-BUF object count is outside the supported range");
  dma("two objects, three descriptors", [](auto& d) { d.dmabuf->objects.assign(2, {1, 0}); }, 3,
      "DMA-BUF descriptor expected 2 object descriptors, received 3");
  // Valid indexes for two objects are 0 and 1. Two file descriptors are passed so that the earlier
  // count check succeeds and the layer check is reached.
  dma("plane names object 2 of two", [](auto& d) {
        d.dmabuf->objects.assign(2, {1, 0});
        d.dmabuf->layers[1].planes[0].object_index = 2;
      }, 2, layers);
  dma("no layers", [](auto& d) { d.dmabuf->layers.clear(); }, 1, layers);
  dma("layer wider than the surface", [](auto& d) { d.dmabuf->layers[0].width = 1921; }, 1, layers);
  // The chroma layer is measured against the full surface height of 1080, not against half of it.
  dma("layer higher than the surface", [](auto& d) { d.dmabuf->layers[1].height = 1081; }, 1, layers);
  dma("layer of zero width", [](auto& d) { d.dmabuf->layers[0].width = 0; }, 1, layers);
  dma("layer without planes", [](auto& d) { d.dmabuf->layers[0].planes.clear(); }, 1, layers);
  // Object 0 and a stride of 1 are valid, which leaves the number of planes as the fault.
  dma("layer with five planes", [](auto& d) { d.dmabuf->layers[0].planes.assign(5, {0, 1, 0}); }, 1, layers);
  dma("layer plane of zero stride", [](auto& d) { d.dmabuf->layers[1].planes[0].stride = 0; }, 1, layers);
  for (const Case& c : cases) {
    const auto status = sc::validate_descriptor(c.descriptor, c.fds);
    EXPECT_EQ(status.ok(), c.error.empty()) << c.name;
    // The whole message is compared here, and error() must be empty when the check passes.
    EXPECT_EQ(status.error(), c.error) << c.name;
  }
}

TEST(SurfaceChannel, CloneIsIndependentAndDropFreesTheLists) {
  sc::SurfaceDescriptor original = dma_buf_nv12();
  original.producer_drm_node = "/dev/dri/renderD128";
  sc::SurfaceDescriptor copy = sc::clone_surface_descriptor(original);
  EXPECT_EQ(copy, original);
  // Changes a value three levels down, which would show in the original if the copy shared any of
  // its nested lists.
  copy.dmabuf->layers[0].planes[0].offset = 99;
  copy.planes.push_back({1, 2});
  EXPECT_EQ(original.dmabuf->layers[0].planes[0].offset, 0u);
  EXPECT_EQ(original.planes.size(), 2u);
  // Clears the lists and the optional members in place; the object itself stays usable and can be
  // inspected afterwards.
  sc::drop_surface_descriptor(copy);
  EXPECT_TRUE(copy.planes.empty());
  EXPECT_FALSE(copy.dmabuf.has_value());
  EXPECT_FALSE(copy.producer_drm_node.has_value());
  // Dropping the copy must leave the original's string untouched.
  EXPECT_EQ(original.producer_drm_node, "/dev/dri/renderD128");
}
