// The shared-memory renderer in a real GL area (Mesa's software GL under the test's X server): frames are
// queued as the intake queues them, one render draws one frame, and the picture is read back from the area's
// framebuffer.
#include <epoxy/gl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "native_video/commands/frame_counters.h"
#include "native_video/gtk_gl_context/gl/programs.h"
#include "native_video/gtk_gl_context/shaders.h"
#include "native_video/platform/linux/presentation.h"
#include "presentation/gl_render_support.h"
#include "presentation/gtk_fixture.h"
#include "support/log_capture.h"

namespace nvl = quillmarsh::native_video::platform::linux;
namespace glc = quillmarsh::native_video::gtk_gl_context;
using quillmarsh::native_video::commands::frame_counters;
using quillmarsh::native_video::commands::NativeDisplayMode;
using namespace quillmarsh::test;

namespace {

// What happened to the frames of one test, by the id each frame was given.
struct FrameFates {
  std::vector<int> completed;
  std::vector<int> discarded;
};

// Both closures hold the fates by shared_ptr and the id by value, so an action that runs late,
// from a timer for instance, still has a live vector to write to.
void give_actions(nvl::ShmFrame& frame, const std::shared_ptr<FrameFates>& fates, int id) {
  frame.completion_action = nvl::OnceAction([fates, id] { fates->completed.push_back(id); });
  frame.discard_action = nvl::OnceAction([fates, id] { fates->discarded.push_back(id); });
}

struct Yuv {
  std::uint8_t y, u, v;
};

// A YU12 frame, tightly packed, its chroma sampled at the top-left luma pixel of each 2×2 block.
nvl::ShmFrame yuv_frame(int width, int height, const std::function<Yuv(int, int)>& colour) {
  nvl::ShmFrame frame;
  frame.accepted_at = nvl::Clock::now();
  frame.is_yuv = true;
  frame.width = width;
  frame.height = height;
  // The halves round down, so 1919×1079 gives 959×539 chroma samples, and the last odd column and
  // row have no sample of their own.
  const int cw = width / 2;
  const int ch = height / 2;
  frame.strides = {width, cw, cw};
  const std::size_t y_size = static_cast<std::size_t>(width) * height;
  const std::size_t c_size = static_cast<std::size_t>(cw) * ch;
  // Y, U and V lie back to back. For 64×36 the offsets are 0, 2304 and 2880, and the data is 3456
  // bytes long.
  frame.plane_offsets = {0, y_size, y_size + c_size};
  frame.copied.resize(y_size + 2 * c_size);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) frame.copied[static_cast<std::size_t>(row) * width + col] = colour(col, row).y;
  for (int row = 0; row < ch; ++row)
    for (int col = 0; col < cw; ++col) {
      const Yuv sample = colour(col * 2, row * 2);
      frame.copied[y_size + static_cast<std::size_t>(row) * cw + col] = sample.u;
      frame.copied[y_size + c_size + static_cast<std::size_t>(row) * cw + col] = sample.v;
    }
  return frame;
}

nvl::ShmFrame flat_yuv_frame(int width, int height, Yuv colour) {
  return yuv_frame(width, height, [colour](int, int) { return colour; });
}

struct Colour {
  std::uint8_t r, g, b;
};

nvl::ShmFrame rgba_frame(int width, int height, const std::function<Colour(int, int)>& colour) {
  nvl::ShmFrame frame;
  frame.accepted_at = nvl::Clock::now();
  frame.width = width;
  frame.height = height;
  // Four bytes a pixel and no padding; the renderer refuses any other stride, as the refused cases
  // below show.
  frame.stride = width * 4;
  frame.copied.resize(static_cast<std::size_t>(frame.stride) * height);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const Colour c = colour(col, row);
      std::uint8_t* pixel = frame.copied.data() + static_cast<std::size_t>(row) * frame.stride + col * 4;
      pixel[0] = c.r;
      pixel[1] = c.g;
      pixel[2] = c.b;
      pixel[3] = 255;
    }
  return frame;
}

// Full red and full blue as BT.709 narrow-range bytes. For red, Y is 16 + 219 × 0.2126, about 63,
// and V is at its upper limit of 240.
constexpr Yuv RED_709{63, 102, 240};
constexpr Yuv BLUE_709{32, 240, 118};

// Shares a queue and a display mode with the renderer connected to a real GL area. A test pushes
// frames with queue(), draws with render_now() or GTK's own render signal, reads pixels back, and
// calls settle() to let the outstanding completions arrive.
class ShmRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_ready());
    window_ = make_gl_area_window(320, 180);
    area_ = window_->area;
    // Counting starts before the first render is asked for, so the wait below cannot miss it.
    count_renders(area_, &renders_);
    // The renderer gets the same cells the fixture keeps, so a frame pushed or a mode written
    // after this point is seen by the next render.
    nvl::connect_shm_renderer(area_, queue_, mode_);
    // GTK's own first render of the new area, so that the area's framebuffer exists and nothing is pending.
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
    ASSERT_TRUE(pump_until([&] { return renders_ >= 1; }));
    pump_pending();
    // Drops a request left over from the set-up, so that a later take_draw_request() reports on
    // the test's own renders.
    take_draw_request(area_);
    // GTK allocates in logical units while the framebuffer is in device pixels: at scale factor 2,
    // a width of 320 becomes 640 pixels.
    width_ = gtk_widget_get_allocated_width(area_) * gtk_widget_get_scale_factor(area_);
    height_ = gtk_widget_get_allocated_height(area_) * gtk_widget_get_scale_factor(area_);
  }

  // The actions must be attached before the move, and the push order is the order in which the
  // frames are drawn.
  void queue(nvl::ShmFrame frame, int id) {
    give_actions(frame, fates_, id);
    queue_->queue.push_back(std::move(frame));
  }

  // Renders until every frame given so far has met its fate.
  bool settle(std::size_t frames) {
    // Completions come from a timer, so the main loop has to run for them. Both fates are counted,
    // which lets a test wait without knowing which one a frame will meet.
    return pump_until([&] { return fates_->completed.size() + fates_->discarded.size() >= frames; });
  }

  Rgba centre() { return read_pixel(area_, width_ / 2, height_ / 2); }

  std::unique_ptr<GlAreaWindow> window_;
  GtkWidget* area_ = nullptr;
  int renders_ = 0;
  int width_ = 0;
  int height_ = 0;
  nvl::Cell<nvl::ShmGlState> queue_ = nvl::make_cell<nvl::ShmGlState>();
  nvl::Cell<NativeDisplayMode> mode_ = nvl::make_cell<NativeDisplayMode>(NativeDisplayMode::Fit);
  std::shared_ptr<FrameFates> fates_ = std::make_shared<FrameFates>();
};

TEST(ShmRendererShaders, TextsCompileAndLinkOnTheSoftwareDriver) {
  ASSERT_TRUE(gtk_ready());
  auto window = make_gl_area_window(64, 64);
  // Shaders can be compiled and programs linked only while a GL context is current on this thread.
  gtk_gl_area_make_current(GTK_GL_AREA(window->area));
  ASSERT_EQ(gtk_gl_area_get_error(GTK_GL_AREA(window->area)), nullptr);
  // The lengths pin the shader texts: an edit that changes the length of one must change the
  // number here too.
  EXPECT_EQ(glc::vertex_shader_source.size(), 243U);
  EXPECT_EQ(glc::rgba_fragment_shader_source.size(), 474U);
  EXPECT_EQ(glc::yuv_fragment_shader_source.size(), 1527U);
  EXPECT_EQ(glc::external_image_fragment_shader_source.size(), 530U);

  auto rgba = glc::rgba_renderer();
  ASSERT_TRUE(rgba.ok()) << rgba.error();
  EXPECT_NE(rgba.value()->program, 0U);
  EXPECT_GE(rgba.value()->position, 0);
  auto yuv = glc::yuv_renderer();
  ASSERT_TRUE(yuv.ok()) << yuv.error();
  EXPECT_NE(yuv.value()->program, 0U);
  // Made once per thread: the second ask gives the same program.
  EXPECT_EQ(glc::rgba_renderer().value()->program, rgba.value()->program);

  auto broken = glc::compile_shader(GL_FRAGMENT_SHADER, "void main() { this is not GLSL }");
  ASSERT_FALSE(broken.ok());
  // rfind() with position 0 matches only at the start, so this is a prefix test; the driver's own
  // text after the prefix varies.
  EXPECT_EQ(broken.error().rfind("external-image shader compilation failed: ", 0), 0U) << broken.error();

  // The extension string can be null, as in a core profile context, and a std::string must not be
  // built from null. Without the extension the external-image shader cannot be expected to
  // compile, so it is left out.
  const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  if (extensions != nullptr && std::string(extensions).find("GL_OES_EGL_image_external") != std::string::npos) {
    auto external = glc::compile_shader(GL_FRAGMENT_SHADER, glc::external_image_fragment_shader_source);
    EXPECT_TRUE(external.ok()) << external.error();
    // A successful compile hands over a shader object that no program has taken, so it is deleted
    // here.
    if (external.ok()) glDeleteShader(external.value());
  }
}

TEST_F(ShmRenderer, EmptyQueueClearsToTheBackgroundAndAsksForNothingMore) {
  // A stale depth of 5 shows that the render itself writes the 0 checked below, even with nothing
  // to draw.
  frame_counters().shm_queue_depth.store(5);
  render_now(area_);
  const Rgba pixel = centre();
  // The background comes to about 5, 20 and 41 in bytes, and the tolerance covers rounding to
  // whole bytes.
  EXPECT_TRUE(near(pixel.r, 0.02 * 255, 1.5) && near(pixel.g, 0.08 * 255, 1.5) && near(pixel.b, 0.16 * 255, 1.5))
      << pixel.r << "," << pixel.g << "," << pixel.b;
  EXPECT_EQ(frame_counters().shm_queue_depth.load(), 0U);
  EXPECT_FALSE(take_draw_request(area_));
}

// The last two fields are the arguments for convert_yuv_to_rgb(), the reference the shader is
// compared with: matrix 0 goes with BT.601, 1 with BT.709 and 2 with BT.2020.
struct MatrixCase {
  const char* name;
  std::uint8_t space;
  std::uint8_t range;
  int expected_matrix;
  bool expected_full;
};

TEST_F(ShmRenderer, FlatColoursConvertWithTheFramesMatrixAndRange) {
  // The last case carries no colour metadata and is expected to convert as BT.709 narrow.
  const MatrixCase cases[] = {
      {"bt601 narrow", nvl::COLOR_SPACE_BT601, nvl::COLOR_RANGE_NARROW, 0, false},
      {"bt601 full", nvl::COLOR_SPACE_BT601, nvl::COLOR_RANGE_FULL, 0, true},
      {"bt709 narrow", nvl::COLOR_SPACE_BT709, nvl::COLOR_RANGE_NARROW, 1, false},
      {"bt709 full", nvl::COLOR_SPACE_BT709, nvl::COLOR_RANGE_FULL, 1, true},
      {"bt2020 narrow", nvl::COLOR_SPACE_BT2020, nvl::COLOR_RANGE_NARROW, 2, false},
      {"bt2020 full", nvl::COLOR_SPACE_BT2020, nvl::COLOR_RANGE_FULL, 2, true},
      {"no metadata", nvl::COLOR_SPACE_NONE, nvl::COLOR_RANGE_NONE, 1, false},
  };
  // Chroma well off the neutral 128 makes the matrices tell apart. By the standard narrow-range
  // coefficients red is about 188 with BT.601 and 196 with BT.709, further apart than the
  // tolerance of 3.
  const Yuv sample{120, 90, 170};
  int id = 0;
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    nvl::ShmFrame frame = flat_yuv_frame(64, 36, sample);
    // All the cases share one buffer and one size, so the colours must follow each frame's own
    // metadata and not what an earlier frame left behind.
    frame.buffer_id = 1;
    frame.color_space = c.space;
    frame.color_range = c.range;
    queue(std::move(frame), ++id);
    render_now(area_);
    const Rgba pixel = centre();
    const glc::Rgb expected =
        glc::convert_yuv_to_rgb(sample.y / 255.0, sample.u / 255.0, sample.v / 255.0, c.expected_matrix, c.expected_full);
    // The conversion can go outside 0 to 1, which the framebuffer cannot hold, so the expected
    // value is clamped the same way.
    const auto byte = [](double value) { return std::clamp(value, 0.0, 1.0) * 255.0; };
    EXPECT_TRUE(near(pixel.r, byte(expected.red), 3) && near(pixel.g, byte(expected.green), 3) &&
                near(pixel.b, byte(expected.blue), 3))
        << "read " << pixel.r << "," << pixel.g << "," << pixel.b << " expected " << byte(expected.red) << ","
        << byte(expected.green) << "," << byte(expected.blue);
  }
  ASSERT_TRUE(settle(std::size(cases)));
  EXPECT_EQ(fates_->completed.size(), std::size(cases));
  EXPECT_TRUE(fates_->discarded.empty());
}

TEST_F(ShmRenderer, ThreeQueuedFramesAreDrawnInOrderOnePerRender) {
  const Yuv colours[] = {RED_709, BLUE_709, {180, 128, 128}};
  for (int i = 0; i < 3; ++i) {
    nvl::ShmFrame frame = flat_yuv_frame(64, 36, colours[i]);
    frame.buffer_id = static_cast<std::uint32_t>(i + 1);
    frame.color_space = nvl::COLOR_SPACE_BT709;
    frame.color_range = nvl::COLOR_RANGE_NARROW;
    // Backdating by 5 ms gives the queue latency a known lower bound of 5000 µs, whatever the
    // speed of the machine.
    frame.accepted_at = nvl::Clock::now() - std::chrono::milliseconds(5);
    queue(std::move(frame), i + 1);
  }
  // The counter outlives a single test and decides which frames are logged, so it has to start
  // from a known value.
  frame_counters().shm_frames_submitted.store(0);
  LogCapture logs;

  render_now(area_);
  EXPECT_EQ(frame_counters().shm_queue_depth.load(), 2U);
  EXPECT_GE(frame_counters().shm_queue_latency_us.load(), 5000U);
  EXPECT_GT(centre().r, 150U);  // red
  // With two frames still waiting, the render asks for another draw. The third render empties the
  // queue and asks for none, otherwise the area would go on redrawing for nothing.
  EXPECT_TRUE(take_draw_request(area_));

  render_now(area_);
  EXPECT_EQ(frame_counters().shm_queue_depth.load(), 1U);
  EXPECT_GT(centre().b, 150U);  // blue
  EXPECT_TRUE(take_draw_request(area_));

  render_now(area_);
  EXPECT_EQ(frame_counters().shm_queue_depth.load(), 0U);
  const Rgba grey = centre();
  EXPECT_TRUE(near(grey.r, grey.g, 3) && near(grey.g, grey.b, 3) && grey.r > 150) << grey.r;
  EXPECT_FALSE(take_draw_request(area_));

  EXPECT_EQ(frame_counters().shm_frames_submitted.load(), 3U);
  // Three frames were submitted but only the first is logged; the next test covers the later
  // interval.
  EXPECT_EQ(logs.matching("[NativeVideo] GTK submitted SHM frame ").size(), 1U);
  EXPECT_TRUE(logs.contains("[NativeVideo] GTK submitted SHM frame 1"));
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(fates_->completed, (std::vector<int>{1, 2, 3}));
}

TEST_F(ShmRenderer, EverySixtiethYuvFrameIsLoggedAndRgbaFramesNever) {
  // Starting at 59, the RGBA frame leaves the counter alone and the two YUV frames take it to 60
  // and 61. Had the RGBA frame counted, the end would be 62.
  frame_counters().shm_frames_submitted.store(59);
  LogCapture logs;
  queue(rgba_frame(16, 9, [](int, int) { return Colour{10, 200, 10}; }), 1);
  queue(flat_yuv_frame(16, 8, RED_709), 2);
  queue(flat_yuv_frame(16, 8, RED_709), 3);
  for (int i = 0; i < 3; ++i) render_now(area_);
  EXPECT_EQ(frame_counters().shm_frames_submitted.load(), 61U);
  EXPECT_EQ(logs.matching("[NativeVideo] GTK submitted SHM frame ").size(), 1U);
  EXPECT_TRUE(logs.contains("[NativeVideo] GTK submitted SHM frame 60"));
  ASSERT_TRUE(settle(3));
}

TEST_F(ShmRenderer, TextureSetsAreKeptPerBufferAndRemadeWhenTheSizeChanges) {
  queue(flat_yuv_frame(64, 36, RED_709), 1);
  render_now(area_);
  const auto first = glc::yuv_texture_set(9);
  EXPECT_FALSE(first.has_value());  // buffer 0 so far

  auto with_buffer = [](nvl::ShmFrame frame, std::uint32_t buffer) {
    frame.buffer_id = buffer;
    return frame;
  };
  queue(with_buffer(flat_yuv_frame(64, 36, RED_709), 9), 2);
  render_now(area_);
  const auto made = glc::yuv_texture_set(9);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->width, 64);
  EXPECT_EQ(made->height, 36);

  // Same buffer and size, new colour: the texture names must stay as they were, while the blue
  // centre shows that the new pixels were uploaded into them.
  queue(with_buffer(flat_yuv_frame(64, 36, BLUE_709), 9), 3);
  render_now(area_);
  const auto reused = glc::yuv_texture_set(9);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->textures, made->textures);
  EXPECT_GT(centre().b, 150U);

  // Another buffer has its own set; this one is untouched by it.
  queue(with_buffer(flat_yuv_frame(64, 36, RED_709), 10), 4);
  render_now(area_);
  ASSERT_TRUE(glc::yuv_texture_set(10).has_value());
  EXPECT_NE(glc::yuv_texture_set(10)->textures, made->textures);
  EXPECT_EQ(glc::yuv_texture_set(9)->textures, made->textures);

  // The same buffer at a new size. The recorded size is checked and not the names, because GL may
  // hand out a deleted texture's name again.
  queue(with_buffer(flat_yuv_frame(32, 18, RED_709), 9), 5);
  render_now(area_);
  const auto remade = glc::yuv_texture_set(9);
  ASSERT_TRUE(remade.has_value());
  EXPECT_EQ(remade->width, 32);
  EXPECT_EQ(remade->height, 18);
  EXPECT_GT(centre().r, 150U);
  ASSERT_TRUE(settle(5));
  EXPECT_TRUE(fates_->discarded.empty());
}

TEST_F(ShmRenderer, OddSizedFrameKeepsItsEdgeStraight) {
  // 1919×1079 with strides 1919, 959 and 959; the V plane ends at the end of the data.
  nvl::ShmFrame frame = yuv_frame(1919, 1079, [](int col, int) { return col < 960 ? RED_709 : BLUE_709; });
  frame.color_space = nvl::COLOR_SPACE_BT709;
  frame.color_range = nvl::COLOR_RANGE_NARROW;
  // None of these strides is a multiple of 4. With GL's default unpack alignment, rows of 1919
  // bytes would be read as 1920, each row would start one byte further on, and the straight edge
  // would come out slanted.
  ASSERT_EQ(frame.strides, (std::array<std::int32_t, 3>{1919, 959, 959}));
  ASSERT_EQ(frame.plane_offsets[2] + 959U * 539U, frame.copied.size());
  queue(std::move(frame), 1);
  render_now(area_);

  // Where the picture turns from red to blue in one row.
  auto edge_in_row = [&](int row) {
    // The first column with more blue than red is the edge; a row without one gives -1, which
    // fails the lower bound below.
    for (int col = 0; col < width_; ++col) {
      const Rgba pixel = read_pixel(area_, col, row);
      if (pixel.b > pixel.r) return col;
    }
    return -1;
  };
  // The fitted picture fills the width; rows inside it, near its top and its bottom.
  const int top = height_ / 2 - height_ * 2 / 5;
  // With a height of 180 the rows are 18 and 162. A slip of one byte per source row would move the
  // edge by roughly 144 pixels between them, far beyond the one pixel allowed.
  const int bottom = height_ / 2 + height_ * 2 / 5;
  const int top_edge = edge_in_row(top);
  const int bottom_edge = edge_in_row(bottom);
  // Source column 960 of 1919 falls almost exactly on the middle of the area.
  EXPECT_GT(top_edge, width_ / 2 - 4);
  EXPECT_LT(top_edge, width_ / 2 + 4);
  EXPECT_NEAR(top_edge, bottom_edge, 1);

  // GTK's unpack alignment is back after the upload.
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 4);
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(fates_->completed, std::vector<int>{1});
}

TEST_F(ShmRenderer, QuarterTurnInFillModeIsCroppedOnTheTurnedPicture) {
  *mode_ = NativeDisplayMode::Fill;
  // Left half red, right half blue; turned a quarter, red comes on top and blue below.
  nvl::ShmFrame frame = rgba_frame(64, 32, [](int col, int) { return col < 32 ? Colour{255, 0, 0} : Colour{0, 0, 255}; });
  // Turned, the picture is 32×64. Filling 320×180 scales it by 10 to 320×640, of which the middle
  // 180 rows show, so the line between red and blue stays at half height.
  frame.rotation = 90;
  queue(std::move(frame), 1);
  render_now(area_);
  const Rgba upper = read_pixel(area_, width_ / 2, height_ / 4);
  const Rgba lower = read_pixel(area_, width_ / 2, height_ * 3 / 4);
  EXPECT_GT(upper.r, 200U);
  EXPECT_LT(upper.b, 50U);
  EXPECT_GT(lower.b, 200U);
  EXPECT_LT(lower.r, 50U);
  // Fill leaves no bars: the corners are picture too.
  for (const Rgba corner : {read_pixel(area_, 1, 1), read_pixel(area_, width_ - 2, height_ - 2)})
    EXPECT_GT(corner.r + corner.b, 200U);
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(fates_->completed, std::vector<int>{1});
}

// Each frame is built by a function when its turn comes, and line is the whole message expected,
// not just a part of it.
struct RefusedCase {
  const char* name;
  std::function<nvl::ShmFrame()> make;
  const char* line;
};

TEST_F(ShmRenderer, RefusedFramesAreLoggedAndDiscardedOnce) {
  const RefusedCase cases[] = {
      {"rgba stride with padding",
       [] {
         nvl::ShmFrame frame = rgba_frame(64, 36, [](int, int) { return Colour{1, 2, 3}; });
         // The data is resized to match the 320-byte stride, so the padding alone is the reason
         // for the refusal.
         frame.stride = 64 * 4 + 64;
         frame.copied.resize(static_cast<std::size_t>(frame.stride) * 36);
         return frame;
       },
       "[NativeVideo] RGBA GL upload failed: RGBA texture upload requires tightly packed valid pixels"},
      {"rgba one byte short",
       [] {
         nvl::ShmFrame frame = rgba_frame(64, 36, [](int, int) { return Colour{1, 2, 3}; });
         frame.copied.pop_back();
         return frame;
       },
       "[NativeVideo] RGBA GL upload failed: RGBA texture upload requires tightly packed valid pixels"},
      {"yuv u stride 1024",
       [] {
         nvl::ShmFrame frame = flat_yuv_frame(1920, 1080, RED_709);
         // A 1920-wide frame needs a chroma stride of exactly 960.
         frame.strides[1] = 1024;
         return frame;
       },
       "[NativeVideo] RGBA GL upload failed: YUV420 texture upload requires tightly packed valid planes"},
      {"yuv plane past the data",
       [] {
         nvl::ShmFrame frame = flat_yuv_frame(64, 36, RED_709);
         // The V plane ends at byte 3456, so with one byte gone it reaches past the data.
         frame.copied.pop_back();
         return frame;
       },
       "[NativeVideo] RGBA GL upload failed: YUV420 texture upload requires tightly packed valid planes"},
      {"yuv size overflow",
       [] {
         nvl::ShmFrame frame = flat_yuv_frame(64, 36, RED_709);
         // Adding the plane's 576 bytes to this offset wraps round 64 bits to 565, which would
         // pass a plain bounds check; the sum has to be checked for overflow.
         frame.plane_offsets[2] = ~std::uint64_t{0} - 10;
         return frame;
       },
       "[NativeVideo] RGBA GL upload failed: YUV texture size overflow"},
      {"rotation 45",
       [] {
         nvl::ShmFrame frame = flat_yuv_frame(64, 36, RED_709);
         frame.rotation = 45;
         return frame;
       },
       "[NativeVideo] invalid shared-memory display geometry: display rotation must be a multiple of 90 degrees"},
  };
  int id = 0;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture, because some cases share a message and the count must be of
    // this frame's lines alone.
    LogCapture logs;
    queue(c.make(), ++id);
    render_now(area_);
    const auto lines = logs.matching(c.line);
    // This has to stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].target, nvl::LOG_TARGET);
    // The discard has already happened when render_now() returns, with no wait for a fence as
    // there is for a drawn frame.
    EXPECT_EQ(std::count(fates_->discarded.begin(), fates_->discarded.end(), id), 1);
  }
  EXPECT_TRUE(fates_->completed.empty());
  // A good frame after them is drawn as usual.
  queue(flat_yuv_frame(64, 36, BLUE_709), ++id);
  render_now(area_);
  EXPECT_GT(centre().b, 150U);
  ASSERT_TRUE(settle(std::size(cases) + 1));
  EXPECT_EQ(fates_->completed, std::vector<int>{id});
}

TEST_F(ShmRenderer, CompletionRunsOnceAfterTheFenceSignals) {
  queue(rgba_frame(32, 18, [](int, int) { return Colour{0, 255, 0}; }), 1);
  render_now(area_);
  EXPECT_GT(centre().g, 200U);
  // The buffer goes back only from the fence's timer, never inside the render.
  EXPECT_TRUE(fates_->completed.empty());
  ASSERT_TRUE(pump_until([&] { return !fates_->completed.empty(); }));
  EXPECT_EQ(fates_->completed, std::vector<int>{1});
  EXPECT_TRUE(fates_->discarded.empty());
}

TEST_F(ShmRenderer, GtkDrawsQueuedFramesThroughTheRenderSignal) {
  for (int i = 1; i <= 3; ++i) queue(flat_yuv_frame(64, 36, RED_709), i);
  // One request is enough for three frames: while the queue holds more, each render asks for the
  // next.
  gtk_gl_area_queue_render(GTK_GL_AREA(area_));
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(fates_->completed, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(queue_->queue.empty());
}

}  // namespace
