// The DMA-BUF renderer in a real GL area. On this X server GTK's GL is GLX, so the program's own EGL table
// finds no EGL display and every frame is answered with that; a stand-in table (fake image handles, counted)
// drives the import, the image cache, the context rule, one-shot images and the fence timer for real in the
// area's GL context. The DMA-BUF objects are memfds: the renderer only fstats them.
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <drm_fourcc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "native_video/commands/frame_counters.h"
#include "native_video/gtk_gl_context/gl/egl_entry_points.h"
#include "native_video/gtk_gl_context/gl/external_renderer.h"
#include "native_video/platform/linux/presentation.h"
#include "native_video/reply_channel.h"
#include "presentation/gl_render_support.h"
#include "presentation/gtk_fixture.h"
#include "support/log_capture.h"

namespace nv = quillmarsh::native_video;
namespace nvl = quillmarsh::native_video::platform::linux;
namespace glc = quillmarsh::native_video::gtk_gl_context;
namespace sc = quillmarsh::native_video::surface_channel;
using nv::commands::frame_counters;
using nv::commands::NativeDisplayMode;
using quillmarsh::util::UniqueFd;
using namespace quillmarsh::test;

namespace {

// ---- The stand-in EGL ----------------------------------------------------------------------------------------

struct StandIn {
  EGLContext context = reinterpret_cast<EGLContext>(0xc0);
  bool create_available = true;
  bool create_fails = false;
  bool destroy_fails = false;
  bool binding_fails = false;
  EGLint error = EGL_SUCCESS;
  std::uintptr_t next_image = 0x1000;
  int created = 0;
  int destroyed = 0;
  std::set<EGLImageKHR> live;
};
StandIn stand_in;

const EGLDisplay STAND_IN_DISPLAY = reinterpret_cast<EGLDisplay>(0xd1);

EGLImageKHR stand_in_create(EGLDisplay display, EGLContext context, EGLenum target, EGLClientBuffer buffer,
                            const EGLint* attributes) {
  EXPECT_EQ(display, STAND_IN_DISPLAY);
  EXPECT_EQ(context, EGL_NO_CONTEXT);
  EXPECT_EQ(target, static_cast<EGLenum>(EGL_LINUX_DMA_BUF_EXT));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(attributes[0], EGL_WIDTH);
  if (stand_in.create_fails) {
    stand_in.error = EGL_BAD_ALLOC;
    return EGL_NO_IMAGE_KHR;
  }
  ++stand_in.created;
  auto* image = reinterpret_cast<EGLImageKHR>(stand_in.next_image++);
  stand_in.live.insert(image);
  return image;
}

EGLBoolean stand_in_destroy(EGLDisplay display, EGLImageKHR image) {
  EXPECT_EQ(display, STAND_IN_DISPLAY);
  EXPECT_EQ(stand_in.live.erase(image), 1U);
  ++stand_in.destroyed;
  if (stand_in.destroy_fails) {
    stand_in.error = EGL_BAD_PARAMETER;
    return EGL_FALSE;
  }
  return EGL_TRUE;
}

void stand_in_image_target(GLenum target, GLeglImageOES image) {
  EXPECT_EQ(target, static_cast<GLenum>(GL_TEXTURE_EXTERNAL_OES));
  EXPECT_EQ(stand_in.live.count(image), 1U);
  if (stand_in.binding_fails) {
    // A shader's name where a program's belongs: GL_INVALID_OPERATION (0x502).
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    glUseProgram(shader);
    glDeleteShader(shader);
  }
}

const glc::EglEntryPoints stand_in_table = {
    [] { return STAND_IN_DISPLAY; },
    [] { return stand_in.context; },
    [](EGLDisplay, EGLint name) -> const char* {
      switch (name) {
        case EGL_EXTENSIONS: return "EGL_KHR_image_base EGL_EXT_image_dma_buf_import\tEGL_KHR_fence_sync";
        case EGL_VENDOR: return "Stand-in";
        case EGL_VERSION: return "1.5";
        default: return nullptr;
      }
    },
    [](const char* name) -> void* {
      const std::string wanted = name;
      if (wanted == "eglCreateImageKHR")
        return stand_in.create_available ? reinterpret_cast<void*>(&stand_in_create) : nullptr;
      if (wanted == "eglDestroyImageKHR") return reinterpret_cast<void*>(&stand_in_destroy);
      if (wanted == "glEGLImageTargetTexture2DOES") return reinterpret_cast<void*>(&stand_in_image_target);
      return nullptr;
    },
    [] { return stand_in.error; },
};

// ---- Frames -------------------------------------------------------------------------------------------------

sc::SurfaceDescriptor nv12(std::uint32_t width, std::uint32_t height) {
  sc::SurfaceDescriptor d;
  d.width = width;
  d.height = height;
  d.fourcc = DRM_FORMAT_NV12;
  d.modifier = DRM_FORMAT_MOD_LINEAR;
  d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
  d.producer_drm_node = "/dev/dri/renderD128";
  d.planes = {{width, 0}, {width, width * height}};
  sc::DmabufLayout layout;
  layout.objects = {{static_cast<std::uint64_t>(width) * height * 3 / 2, DRM_FORMAT_MOD_LINEAR}};
  layout.layers = {{DRM_FORMAT_R8, width, height, {{0, width, 0}}},
                   {DRM_FORMAT_RG88, width / 2, height / 2, {{0, width, width * height}}}};
  d.dmabuf = layout;
  return d;
}

UniqueFd dmabuf_object() {
  UniqueFd fd(::memfd_create("nv12-stand-in", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), 64 * 36 * 3 / 2), 0);
  return fd;
}

// One frame handed to the renderer, and the runtime's end of its answer.
struct SentFrame {
  nv::ReplyReceiver answer;
  int object_fd = -1;  // the frame's own duplicate
};

SentFrame send_frame(const nvl::Cell<nvl::DmabufFrameState>& state, const UniqueFd& object, std::uint64_t generation,
                     std::uint32_t buffer_id, bool reusable) {
  auto channel = nv::make_reply_channel();
  nvl::PendingDmabufFrame frame;
  frame.reply = std::move(channel.sender);
  frame.descriptor = nv12(64, 36);
  frame.descriptor.generation = generation;
  frame.descriptor.buffer_id = buffer_id;
  frame.descriptor.reusable_dmabuf = reusable;
  frame.object_fds.emplace_back(::fcntl(object.get(), F_DUPFD_CLOEXEC, 0));
  SentFrame sent{std::move(channel.receiver), frame.object_fds.back().get()};
  state->frame = std::move(frame);
  return sent;
}

// The answer when one came, without waiting.
std::optional<nv::Status> answered(nv::ReplyReceiver& receiver) {
  auto got = nv::recv_reply_timeout(receiver, std::chrono::nanoseconds(0));
  if (!got) return std::nullopt;
  return got.value();
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class DmabufRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_ready());
    window_ = make_gl_area_window(320, 180);
    area_ = window_->area;
    count_renders(area_, &renders_);
    nvl::connect_dmabuf_renderer(area_, gl_state_, frame_state_, mode_, suspended_);
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
    ASSERT_TRUE(pump_until([&] { return renders_ >= 1; }));
    pump_pending();
  }
  void TearDown() override { glc::install_egl_entry_points(nullptr); }

  // Installs the stand-in; false (and the test skipped) when the driver cannot compile the external program.
  bool use_stand_in() {
    stand_in = StandIn{};
    glc::install_egl_entry_points(&stand_in_table);
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    return extensions != nullptr && std::string(extensions).find("GL_OES_EGL_image_external") != std::string::npos;
  }

  // Renders the frame and waits for its answer (after its fence).
  nv::Status render_and_answer(SentFrame& sent) {
    render_now(area_);
    std::optional<nv::Status> got;
    EXPECT_TRUE(pump_until([&] { return (got = answered(sent.answer)).has_value(); }));
    return got.value_or(nv::Status::failure("no answer"));
  }

  std::unique_ptr<GlAreaWindow> window_;
  GtkWidget* area_ = nullptr;
  int renders_ = 0;
  nvl::Cell<nvl::DmabufGlState> gl_state_ = nvl::make_cell<nvl::DmabufGlState>();
  nvl::Cell<nvl::DmabufFrameState> frame_state_ = nvl::make_cell<nvl::DmabufFrameState>();
  nvl::Cell<NativeDisplayMode> mode_ = nvl::make_cell<NativeDisplayMode>(NativeDisplayMode::Fit);
  nvl::Cell<bool> suspended_ = nvl::make_cell<bool>(false);
};

#define REQUIRE_EXTERNAL_IMAGES()                                                                   \
  if (!use_stand_in()) GTEST_SKIP() << "this GL driver has no GL_OES_EGL_image_external";

TEST_F(DmabufRenderer, UnderX11EveryFrameIsAnsweredThatThereIsNoEglDisplay) {
  const UniqueFd object = dmabuf_object();
  for (std::uint32_t n = 0; n < 3; ++n) {
    const std::uint64_t failed = frame_counters().dmabuf_frames_failed.load();
    SentFrame sent = send_frame(frame_state_, object, 4, 1, true);
    render_now(area_);
    const auto got = answered(sent.answer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), "GTK GLArea has no current EGL display");
    EXPECT_EQ(frame_counters().dmabuf_frames_failed.load(), failed + 1);
    EXPECT_FALSE(frame_state_->frame.has_value());
    EXPECT_FALSE(gl_state_->completion.has_value());
    EXPECT_FALSE(fd_open(sent.object_fd));  // the frame's duplicate went with it
  }
  EXPECT_TRUE(fd_open(object.get()));
}

TEST(DmabufRendererProbe, RealizeLogsWhatTheContextOffers) {
  ASSERT_TRUE(gtk_ready());
  const struct {
    const glc::EglEntryPoints* table;
    std::string line;
  } cases[] = {
      {nullptr, "[NativeVideo] GTK GLArea capability probe failed: GTK GLArea has no current EGL display"},
      {&stand_in_table, "[NativeVideo] GTK GLArea ready EGL=Stand-in 1.5 GL="},
  };
  for (const auto& c : cases) {
    glc::install_egl_entry_points(c.table);
    LogCapture logs;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* area = gtk_gl_area_new();
    gtk_gl_area_set_use_es(GTK_GL_AREA(area), TRUE);
    gtk_gl_area_set_required_version(GTK_GL_AREA(area), 2, 0);
    gtk_widget_set_size_request(area, 64, 64);
    nvl::connect_dmabuf_renderer(area, nvl::make_cell<nvl::DmabufGlState>(), nvl::make_cell<nvl::DmabufFrameState>(),
                                 nvl::make_cell<NativeDisplayMode>(NativeDisplayMode::Fit), nvl::make_cell<bool>(false));
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return logs.contains("[NativeVideo] GTK GLArea "); }));
    const auto lines = logs.matching(c.line);
    ASSERT_EQ(lines.size(), 1U) << c.line;
    if (c.table != nullptr) {
      EXPECT_EQ(lines[0].level, spdlog::level::info);
      EXPECT_NE(lines[0].message.find(" dmabuf_import=true dmabuf_modifiers=false"), std::string::npos)
          << lines[0].message;
    } else {
      EXPECT_EQ(lines[0].level, spdlog::level::err);
    }
    gtk_widget_destroy(window);
    pump_pending();
  }
  glc::install_egl_entry_points(nullptr);
}

TEST_F(DmabufRenderer, EmptyRenderClearsAndTheSpikeSwitchLogsIt) {
  LogCapture logs;
  render_now(area_);
  const Rgba pixel = read_pixel(area_, 160, 90);
  EXPECT_TRUE(near(pixel.r, 0.02 * 255, 1.5) && near(pixel.g, 0.08 * 255, 1.5) && near(pixel.b, 0.16 * 255, 1.5));
  EXPECT_FALSE(logs.contains("spike"));
  ::setenv("QUILLMARSH_NATIVE_GLAREA_SPIKE", "1", 1);
  render_now(area_);
  render_now(area_);
  ::unsetenv("QUILLMARSH_NATIVE_GLAREA_SPIKE");
  EXPECT_EQ(logs.matching("[NativeVideo] GTK GLArea spike clear submitted").size(), 2U);
}

TEST_F(DmabufRenderer, AFullCacheIsEmptiedWholeByASeventhBuffer) {
  REQUIRE_EXTERNAL_IMAGES();
  std::vector<UniqueFd> objects;
  for (std::uint32_t buffer = 1; buffer <= 6; ++buffer) {
    objects.push_back(dmabuf_object());
    SentFrame sent = send_frame(frame_state_, objects.back(), 4, buffer, true);
    ASSERT_TRUE(render_and_answer(sent).ok());
  }
  EXPECT_EQ(stand_in.created, 6);
  EXPECT_EQ(stand_in.destroyed, 0);
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 6U);

  objects.push_back(dmabuf_object());
  SentFrame seventh = send_frame(frame_state_, objects.back(), 4, 7, true);
  ASSERT_TRUE(render_and_answer(seventh).ok());
  EXPECT_EQ(stand_in.destroyed, 6);
  EXPECT_EQ(stand_in.created, 7);
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 1U);
  EXPECT_EQ(stand_in.live.size(), 1U);
}

TEST_F(DmabufRenderer, ReusableBuffersCycleThroughTheCache) {
  REQUIRE_EXTERNAL_IMAGES();
  const std::uint64_t submitted = frame_counters().dmabuf_frames_submitted.load();
  const std::uint64_t completed = frame_counters().dmabuf_frames_completed.load();
  std::vector<UniqueFd> objects;
  for (int n = 0; n < 4; ++n) objects.push_back(dmabuf_object());
  for (int round = 0; round < 3; ++round)
    for (std::uint32_t buffer = 0; buffer < 4; ++buffer) {
      SentFrame sent = send_frame(frame_state_, objects[buffer], 4, buffer, true);
      ASSERT_TRUE(render_and_answer(sent).ok());
      EXPECT_FALSE(fd_open(sent.object_fd));  // closed when the completion ended
    }
  EXPECT_EQ(stand_in.created, 4);
  EXPECT_EQ(stand_in.destroyed, 0);
  EXPECT_EQ(frame_counters().dmabuf_frames_submitted.load(), submitted + 12);
  EXPECT_EQ(frame_counters().dmabuf_frames_completed.load(), completed + 12);

  // The same buffer_id of a new generation, or backed by another object, is another image.
  SentFrame next_generation = send_frame(frame_state_, objects[0], 5, 0, true);
  ASSERT_TRUE(render_and_answer(next_generation).ok());
  EXPECT_EQ(stand_in.created, 5);
  const UniqueFd other = dmabuf_object();
  SentFrame other_object = send_frame(frame_state_, other, 5, 0, true);
  ASSERT_TRUE(render_and_answer(other_object).ok());
  EXPECT_EQ(stand_in.created, 6);
  SentFrame hit = send_frame(frame_state_, other, 5, 0, true);
  ASSERT_TRUE(render_and_answer(hit).ok());
  EXPECT_EQ(stand_in.created, 6);
}

TEST_F(DmabufRenderer, AnotherEglContextDropsTheCachedImages) {
  REQUIRE_EXTERNAL_IMAGES();
  std::vector<UniqueFd> objects;
  for (std::uint32_t buffer = 0; buffer < 3; ++buffer) {
    objects.push_back(dmabuf_object());
    SentFrame sent = send_frame(frame_state_, objects.back(), 4, buffer, true);
    ASSERT_TRUE(render_and_answer(sent).ok());
  }
  ASSERT_EQ(glc::dmabuf_image_cache_size(), 3U);
  stand_in.context = reinterpret_cast<EGLContext>(0xc1);
  SentFrame sent = send_frame(frame_state_, objects[0], 4, 0, true);
  ASSERT_TRUE(render_and_answer(sent).ok());
  EXPECT_EQ(stand_in.destroyed, 3);
  EXPECT_EQ(stand_in.created, 4);  // the same buffer, imported again in the new context
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 1U);
  EXPECT_TRUE(glc::external_renderer_made());
}

TEST_F(DmabufRenderer, OneShotImagesGoAfterTheirFenceAndTheAnswerWaitsForIt) {
  REQUIRE_EXTERNAL_IMAGES();
  const UniqueFd object = dmabuf_object();
  SentFrame sent = send_frame(frame_state_, object, 4, 1, false);
  render_now(area_);
  // Drawn and fenced: nothing is answered or released before the timer sees the fence.
  EXPECT_EQ(stand_in.created, 1);
  EXPECT_EQ(stand_in.destroyed, 0);
  ASSERT_TRUE(gl_state_->completion.has_value());
  EXPECT_FALSE(answered(sent.answer).has_value());
  EXPECT_TRUE(fd_open(sent.object_fd));

  std::optional<nv::Status> got;
  ASSERT_TRUE(pump_until([&] { return (got = answered(sent.answer)).has_value(); }));
  EXPECT_TRUE(got->ok()) << got->error();
  EXPECT_EQ(stand_in.destroyed, 1);
  EXPECT_TRUE(stand_in.live.empty());
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 0U);
  EXPECT_FALSE(gl_state_->completion.has_value());
  EXPECT_FALSE(fd_open(sent.object_fd));
}

struct FailureCase {
  const char* name;
  bool reusable;
  void (*arrange)();
  std::string answer;
  int destroyed;
};

TEST_F(DmabufRenderer, FailuresAreTheFramesAnswer) {
  REQUIRE_EXTERNAL_IMAGES();
  const FailureCase cases[] = {
      {"no create entry point", true, [] { stand_in.create_available = false; },
       "eglCreateImageKHR is unavailable in the GTK EGL context", 0},
      {"image refused, reusable", true, [] { stand_in.create_fails = true; },
       "eglCreateImageKHR(NV12) failed with EGL error 0x3003", 0},
      {"image refused, one-shot", false, [] { stand_in.create_fails = true; },
       "eglCreateImageKHR(NV12) failed with EGL error 0x3003", 0},
      {"binding refused, reusable", true, [] { stand_in.binding_fails = true; },
       "external NV12 texture binding failed with GL error 0x502", 1},
      {"one-shot draw refused", false, [] { stand_in.binding_fails = true; },
       "external NV12 shader draw failed with GL error 0x502", 1},
      {"one-shot draw refused, destroy refused too", false,
       [] {
         stand_in.binding_fails = true;
         stand_in.destroy_fails = true;
       },
       "external NV12 shader draw failed with GL error 0x502; eglDestroyImageKHR also failed with EGL error 0x300c",
       1},
  };
  const UniqueFd object = dmabuf_object();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in = StandIn{};
    c.arrange();
    const std::uint64_t failed = frame_counters().dmabuf_frames_failed.load();
    SentFrame sent = send_frame(frame_state_, object, 4, 1, c.reusable);
    render_now(area_);
    const auto got = answered(sent.answer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), c.answer);
    EXPECT_EQ(stand_in.destroyed, c.destroyed);
    EXPECT_TRUE(stand_in.live.empty());
    EXPECT_EQ(frame_counters().dmabuf_frames_failed.load(), failed + 1);
    EXPECT_FALSE(gl_state_->completion.has_value());
    EXPECT_FALSE(fd_open(sent.object_fd));
  }
  // The renderer carries on with the next frame.
  stand_in = StandIn{};
  SentFrame good = send_frame(frame_state_, object, 4, 1, true);
  EXPECT_TRUE(render_and_answer(good).ok());
}

TEST_F(DmabufRenderer, AFrameArrivingDuringACompletionWaitsForIt) {
  REQUIRE_EXTERNAL_IMAGES();
  const UniqueFd object = dmabuf_object();
  SentFrame first = send_frame(frame_state_, object, 4, 1, true);
  render_now(area_);
  ASSERT_TRUE(gl_state_->completion.has_value());
  SentFrame second = send_frame(frame_state_, object, 4, 2, true);
  render_now(area_);
  // Still waiting: frames are drawn one at a time.
  EXPECT_TRUE(frame_state_->frame.has_value());
  EXPECT_EQ(stand_in.created, 1);

  // The first's completion asks for the render that draws the second.
  std::optional<nv::Status> second_answer;
  ASSERT_TRUE(pump_until([&] { return (second_answer = answered(second.answer)).has_value(); }));
  EXPECT_TRUE(second_answer->ok()) << second_answer->error();
  const auto first_answer = answered(first.answer);
  ASSERT_TRUE(first_answer.has_value());
  EXPECT_TRUE(first_answer->ok());
  EXPECT_EQ(stand_in.created, 2);
}

TEST_F(DmabufRenderer, HidingDuringACompletionReleasesAfterIt) {
  REQUIRE_EXTERNAL_IMAGES();
  const UniqueFd object = dmabuf_object();
  SentFrame cached = send_frame(frame_state_, object, 4, 1, true);
  ASSERT_TRUE(render_and_answer(cached).ok());
  SentFrame in_flight = send_frame(frame_state_, object, 4, 2, true);
  render_now(area_);
  ASSERT_TRUE(gl_state_->completion.has_value());
  *suspended_ = true;  // the window hid with this frame on the GPU
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 2U);

  std::optional<nv::Status> got;
  ASSERT_TRUE(pump_until([&] { return (got = answered(in_flight.answer)).has_value(); }));
  EXPECT_TRUE(got->ok());
  EXPECT_FALSE(*suspended_);
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 0U);
  EXPECT_FALSE(glc::external_renderer_made());
  EXPECT_EQ(stand_in.destroyed, 2);
  EXPECT_TRUE(stand_in.live.empty());
}

TEST_F(DmabufRenderer, ReleasingTheGlObjectsEmptiesTheCacheAndTheRenderer) {
  REQUIRE_EXTERNAL_IMAGES();
  const UniqueFd object = dmabuf_object();
  SentFrame sent = send_frame(frame_state_, object, 4, 1, true);
  ASSERT_TRUE(render_and_answer(sent).ok());
  ASSERT_TRUE(glc::external_renderer_made());
  gtk_gl_area_make_current(GTK_GL_AREA(area_));
  nvl::release_dmabuf_gl_objects();
  EXPECT_EQ(glc::dmabuf_image_cache_size(), 0U);
  EXPECT_FALSE(glc::external_renderer_made());
  EXPECT_EQ(stand_in.destroyed, 1);
  // The next frame makes everything anew.
  SentFrame again = send_frame(frame_state_, object, 4, 1, true);
  ASSERT_TRUE(render_and_answer(again).ok());
  EXPECT_EQ(stand_in.created, 2);
  EXPECT_TRUE(glc::external_renderer_made());
}

}  // namespace
