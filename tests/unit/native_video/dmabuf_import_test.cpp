/*
 * Checks how an NV12 surface description becomes the flat EGL attribute list for a DMA-BUF import,
 * and how a surface lent to the drawing is given back. The import tests start from one valid
 * descriptor, change a few fields, and look up names in the list that comes out or compare the
 * refusal text. They need no EGL display, since the descriptor numbers are only written into the
 * list. The release test uses a real pipe descriptor, because it must see when that descriptor is
 * closed. There the generation, surface and sequence all have to match before a lease ends.
 */
#include "native_video/dmabuf_registry.h"
#include "native_video/egl_dmabuf_import.h"

#include <EGL/eglext.h>
#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace eg = quillmarsh::native_video::egl_dmabuf_import;
namespace sc = quillmarsh::native_video::surface_channel;
namespace nc = quillmarsh::native_video::commands;
using quillmarsh::util::UniqueFd;

namespace {

// Builds a valid two-plane surface: full-size luma, then half-size interleaved chroma starting at
// width × height. For 1280x720 the chroma offset is 921600 and the object holds 1382400 bytes.
sc::SurfaceDescriptor nv12(std::uint32_t width, std::uint32_t height, std::uint64_t modifier) {
  sc::SurfaceDescriptor d;
  d.width = width;
  d.height = height;
  d.fourcc = DRM_FORMAT_NV12;
  d.modifier = modifier;
  d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
  d.producer_drm_node = "/dev/dri/renderD128";
  d.planes = {{width, 0}, {width, width * height}};
  sc::DmabufLayout layout;
  // One object backs both planes.
  layout.objects = {{static_cast<std::uint64_t>(width) * height * 3 / 2, modifier}};
  // Each plane is given as object index, stride and offset. Both name object 0, so one descriptor
  // serves the two of them.
  layout.layers = {{DRM_FORMAT_R8, width, height, {{0, width, 0}}},
                   {DRM_FORMAT_RG88, width / 2, height / 2, {{0, width, width * height}}}};
  d.dmabuf = layout;
  return d;
}

// The value that follows `name` in the list, or -1 when the name is absent.
EGLint value_of(const std::vector<EGLint>& list, EGLint name) {
  // Steps over name and value pairs, so a value that happens to equal a name is not taken for one.
  // The bound also stops before the closing EGL_NONE, which has no value.
  for (std::size_t i = 0; i + 1 < list.size(); i += 2)
    if (list[i] == name) return list[i + 1];
  return -1;
}

// F_GETFD fails on a closed number. The answer holds only while nothing else has been opened that
// could reuse that number.
bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(DmabufImport, OneObjectWithAndWithoutModifiers) {
  // The number is never opened here; the builder only copies it into the list, once for each plane
  // that uses the object.
  const int fds[] = {42};
  auto linear = eg::build_nv12_import_attributes(nv12(1280, 720, DRM_FORMAT_MOD_LINEAR), fds);
  ASSERT_TRUE(linear.ok()) << linear.error();
  const std::vector<EGLint> expected = {
      EGL_WIDTH, 1280, EGL_HEIGHT, 720, EGL_LINUX_DRM_FOURCC_EXT, static_cast<EGLint>(DRM_FORMAT_NV12),
      EGL_DMA_BUF_PLANE0_FD_EXT, 42, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, 1280,
      EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, 0, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, 0,
      EGL_DMA_BUF_PLANE1_FD_EXT, 42, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 1280 * 720, EGL_DMA_BUF_PLANE1_PITCH_EXT, 1280,
      EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, 0, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT, 0,
      EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_ITU_REC709_EXT, EGL_SAMPLE_RANGE_HINT_EXT, EGL_YUV_NARROW_RANGE_EXT,
      EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT, EGL_YUV_CHROMA_SITING_0_5_EXT,
      EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT, EGL_YUV_CHROMA_SITING_0_5_EXT, EGL_NONE};
  EXPECT_EQ(linear->attributes, expected);
  // Three pairs for size and format, five for each of two planes and four hints make 17 pairs,
  // plus the closing EGL_NONE: 35.
  EXPECT_EQ(linear->attributes.size(), 35u);
  EXPECT_EQ(linear->width, 1280u);
  EXPECT_EQ(linear->height, 720u);
  EXPECT_EQ(linear->fourcc, DRM_FORMAT_NV12);

  // Linear is a stated modifier whose value is 0, so it was written out above. With none stated,
  // both halves are left out for both planes, which removes four pairs: 35 - 8 = 27.
  auto unstated = eg::build_nv12_import_attributes(nv12(1280, 720, sc::MODIFIER_NONE), fds);
  ASSERT_TRUE(unstated.ok()) << unstated.error();
  EXPECT_EQ(unstated->attributes.size(), 27u);
  EXPECT_EQ(value_of(unstated->attributes, EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT), -1);
  EXPECT_EQ(unstated->attributes.back(), EGL_NONE);

  // A modifier's halves go out as bit patterns.
  auto tiled = eg::build_nv12_import_attributes(nv12(1280, 720, 0x0100000000000001ULL), fds);
  ASSERT_TRUE(tiled.ok());
  // The low 32 bits of the modifier are 1 and the high 32 bits are 0x01000000. Plane 1 gets them
  // too because it shares the object.
  EXPECT_EQ(value_of(tiled->attributes, EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT), 1);
  EXPECT_EQ(value_of(tiled->attributes, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT), 0x01000000);
}

TEST(DmabufImport, TwoObjectsGiveEachPlaneItsDescriptor) {
  sc::SurfaceDescriptor d = nv12(720, 576, sc::MODIFIER_NONE);
  // The descriptor as a whole still states no modifier; only this new object does.
  d.dmabuf->objects.push_back({1000, DRM_FORMAT_MOD_LINEAR});
  // The chroma plane moves to object 1, and its offset is counted from the start of that object,
  // so it becomes 0.
  d.dmabuf->layers[1].planes[0] = {1, 720, 0};
  // Descriptors are matched to objects by position: 7 for object 0 and 9 for object 1.
  const int fds[] = {7, 9};
  auto built = eg::build_nv12_import_attributes(d, fds);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(value_of(built->attributes, EGL_DMA_BUF_PLANE0_FD_EXT), 7);
  EXPECT_EQ(value_of(built->attributes, EGL_DMA_BUF_PLANE1_FD_EXT), 9);
  EXPECT_EQ(value_of(built->attributes, EGL_DMA_BUF_PLANE1_OFFSET_EXT), 0);
  // Only the second object states a modifier.
  EXPECT_EQ(value_of(built->attributes, EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT), -1);
  // A 0 here means the entry is present, since an absent name would give -1.
  EXPECT_EQ(value_of(built->attributes, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT), 0);
  // One plane with a modifier pair and one without: 27 + 4 = 31.
  EXPECT_EQ(built->attributes.size(), 31u);
}

TEST(DmabufImport, ColourHintsAndSiting) {
  struct Case {
    std::uint32_t width, height;
    std::optional<sc::SurfaceColorSpace> space;
    std::optional<sc::SurfaceColorRange> range;
    std::optional<sc::SurfaceChromaLocation> chroma;
    EGLint space_hint, range_hint, horizontal, vertical;
  };
  using CS = sc::SurfaceColorSpace;
  using CL = sc::SurfaceChromaLocation;
  constexpr EGLint S0 = EGL_YUV_CHROMA_SITING_0_EXT, S5 = EGL_YUV_CHROMA_SITING_0_5_EXT;
  constexpr EGLint NARROW = EGL_YUV_NARROW_RANGE_EXT, FULL = EGL_YUV_FULL_RANGE_EXT;
  // With no colour space stated, the size decides: 720x576 and 1278x576 give Rec. 601, while
  // 720x578 and 1280x720 give Rec. 709. A stated space wins over the size, as in the 320x240 row
  // with Bt709. An unstated range is narrow and an unstated chroma location is centred. Left moves
  // only the horizontal siting to 0, Top only the vertical, TopLeft both.
  const Case cases[] = {
      {1280, 720, {}, {}, {}, EGL_ITU_REC709_EXT, NARROW, S5, S5},
      {720, 576, {}, {}, {}, EGL_ITU_REC601_EXT, NARROW, S5, S5},
      {720, 578, {}, {}, {}, EGL_ITU_REC709_EXT, NARROW, S5, S5},
      {1278, 576, {}, {}, {}, EGL_ITU_REC601_EXT, NARROW, S5, S5},
      {320, 240, CS::Bt709, sc::SurfaceColorRange::Full, CL::Left, EGL_ITU_REC709_EXT, FULL, S0, S5},
      {1920, 1080, CS::Bt601, sc::SurfaceColorRange::Narrow, CL::Center, EGL_ITU_REC601_EXT, NARROW, S5, S5},
      {320, 240, CS::Bt2020, {}, CL::TopLeft, EGL_ITU_REC2020_EXT, NARROW, S0, S0},
      {320, 240, {}, {}, CL::Top, EGL_ITU_REC601_EXT, NARROW, S5, S0},
  };
  const int fds[] = {5};
  for (const Case& c : cases) {
    sc::SurfaceDescriptor d = nv12(c.width, c.height, sc::MODIFIER_NONE);
    d.color_space = c.space;
    d.color_range = c.range;
    d.chroma_location = c.chroma;
    auto built = eg::build_nv12_import_attributes(d, fds);
    ASSERT_TRUE(built.ok()) << c.width << "x" << c.height << ": " << built.error();
    const auto& list = built->attributes;
    EXPECT_EQ(value_of(list, EGL_YUV_COLOR_SPACE_HINT_EXT), c.space_hint) << c.width << "x" << c.height;
    EXPECT_EQ(value_of(list, EGL_SAMPLE_RANGE_HINT_EXT), c.range_hint);
    EXPECT_EQ(value_of(list, EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT), c.horizontal);
    EXPECT_EQ(value_of(list, EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT), c.vertical);
  }
}

TEST(DmabufImport, EveryRefusalHasItsText) {
  struct Case {
    std::string name;
    sc::SurfaceDescriptor descriptor;
    std::vector<int> fds;
    std::string error;
  };
  std::vector<Case> cases;
  // Each row changes a fresh copy of the same valid descriptor, so changes do not pile up from one
  // row to the next.
  auto add = [&](std::string name, auto change, std::vector<int> fds, std::string error) {
    sc::SurfaceDescriptor d = nv12(1280, 720, DRM_FORMAT_MOD_LINEAR);
    change(d);
    cases.push_back({std::move(name), d, std::move(fds), std::move(error)});
  };
  const std::string layout = "DMA-BUF layout is not the supported two-plane NV12 form";
  add("16385 wide", [](auto& d) { d.width = 16385; }, {3}, "surface dimensions are outside the supported range");
  add("two descriptors for one object", [](auto&) {}, {3, 4},
      "DMA-BUF descriptor expected 1 object descriptors, received 2");
  add("no layout", [](auto& d) { d.dmabuf.reset(); d.planes.resize(1); }, {3}, "DMA-BUF layout is missing");
  // Having both formats is not enough: the R8 layer must come before RG88.
  add("layers RG88 then R8", [](auto& d) { std::swap(d.dmabuf->layers[0], d.dmabuf->layers[1]); }, {3}, layout);
  add("three layers", [](auto& d) { d.dmabuf->layers.push_back(d.dmabuf->layers[1]); }, {3}, layout);
  add("one layer", [](auto& d) { d.dmabuf->layers.resize(1); }, {3}, layout);
  add("two planes in one layer",
      [](auto& d) { d.dmabuf->layers[0].planes.push_back(d.dmabuf->layers[0].planes[0]); }, {3}, layout);
  // 2147483648 is one more than a 32-bit EGLint can hold.
  add("offset 2147483648", [](auto& d) { d.dmabuf->layers[1].planes[0].offset = 2147483648U; }, {3},
      "DMA-BUF plane values do not fit EGLint");
  // Cast without a check, this stride would turn into -1 in the list.
  add("stride 4294967295", [](auto& d) { d.dmabuf->layers[0].planes[0].stride = 4294967295U; }, {3},
      "DMA-BUF plane values do not fit EGLint");
  add("negative descriptor", [](auto&) {}, {-1}, "DMA-BUF plane values do not fit EGLint");
  for (const Case& c : cases) {
    auto built = eg::build_nv12_import_attributes(c.descriptor, c.fds);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
  }
  // The index rules sit behind the descriptor check, which already bounds every plane's object by the
  // descriptors received; the texts are the module's own.
  EXPECT_EQ(eg::error_unknown_plane_object(), "DMA-BUF plane references an unknown object");
  EXPECT_EQ(eg::error_missing_object_descriptor(), "DMA-BUF object descriptor is missing");

  std::vector<EGLint> list = {EGL_WIDTH};
  // Values are appended as they come, with no pairing and no terminator, so a call may finish a
  // pair that the list already began.
  eg::push_attributes(list, {1, EGL_HEIGHT, 2});
  EXPECT_EQ(list, (std::vector<EGLint>{EGL_WIDTH, 1, EGL_HEIGHT, 2}));
}

TEST(DmabufRelease, OnlyTheActiveLeaseOfTheCurrentGenerationIsReleased) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Owns the write end, so it is closed when the test ends. The read end goes to the lease below.
  UniqueFd other(pipe_fds[1]);
  // The bare number is kept because ownership moves into the lease, and the test still has to ask
  // whether it is open.
  const int fence = pipe_fds[0];

  nc::DmabufRegistry registry;
  registry.generation = 4;
  registry.surfaces[1].lease = nc::DmabufLease{10, UniqueFd(fence)};
  registry.surfaces[2];  // registered, never given to the drawing

  struct Case {
    sc::SurfaceFrameRelease release;
    std::string error;
  };
  // A release holds generation, surface and sequence. Each row has one thing wrong against
  // generation 4 and surface 1 leased at sequence 10, so each reaches a different check.
  const Case refused[] = {
      {{3, 1, 10}, "stale DMA-BUF release generation"},
      {{4, 9, 10}, "DMA-BUF release references an unknown surface"},
      {{4, 2, 10}, "DMA-BUF surface is not consumer-owned"},
      {{4, 1, 9}, "DMA-BUF release sequence does not match the active lease"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(nc::release_dmabuf_surface(registry, c.release).error(), c.error);
    // A refused release leaves the lease and its descriptor.
    ASSERT_TRUE(registry.surfaces[1].lease.has_value());
    EXPECT_EQ(registry.surfaces[1].lease->sequence, 10u);
    EXPECT_TRUE(open_fd(fence));
  }

  // Success ends the lease and closes its descriptor, while the surface stays registered for the
  // next frame.
  EXPECT_TRUE(nc::release_dmabuf_surface(registry, {4, 1, 10}).ok());
  EXPECT_FALSE(registry.surfaces[1].lease.has_value());
  EXPECT_FALSE(open_fd(fence));
  // Still surfaces 1 and 2: the refused release for surface 9 did not add an entry.
  EXPECT_EQ(registry.surfaces.size(), 2u);
  EXPECT_EQ(registry.generation, 4u);
  // A second release of the same frame.
  EXPECT_EQ(nc::release_dmabuf_surface(registry, {4, 1, 10}).error(), "DMA-BUF surface is not consumer-owned");

  // A lease without a descriptor, then a new generation: the late release of the old one is stale.
  registry.surfaces[2].lease = nc::DmabufLease{11, UniqueFd()};
  EXPECT_TRUE(nc::release_dmabuf_surface(registry, {4, 2, 11}).ok());
  registry.generation = 5;
  registry.surfaces[1].lease = nc::DmabufLease{12, UniqueFd()};
  // Surface and sequence match the new lease, so only the generation keeps a late release from
  // ending it.
  EXPECT_EQ(nc::release_dmabuf_surface(registry, {4, 1, 12}).error(), "stale DMA-BUF release generation");
  registry.generation.reset();
  // With no current generation, even the number that was valid a moment ago is stale.
  EXPECT_EQ(nc::release_dmabuf_surface(registry, {5, 1, 12}).error(), "stale DMA-BUF release generation");
}
