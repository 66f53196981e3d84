// The GTK frame intake: shared-memory surfaces mapped and kept per thread, YU12 frames queued in place and
// AB24 frames copied, the queue of three, every frame answered exactly once, the failure path that hands
// playback back to the page, the DMA-BUF frame waiting for its render, and the Cairo child.
//
// The presentation is built by hand with the widgets the intake touches; jobs are made here with a command
// channel the test owns, so every frame release can be counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native_video/channel.h"
#include "native_video/commands/events.h"
#include "native_video/commands/frame_counters.h"
#include "native_video/commands/presentation.h"
#include "native_video/commands/snapshot.h"
#include "native_video/commands/state.h"
#include "native_video/platform/linux/frame_intake.h"
#include "native_video/platform/linux/presentation.h"
#include "presentation/gtk_fixture.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

namespace nv = native_video::commands;
namespace sc = native_video::surface_channel;
namespace hp = native_video::helper_process;
using util::UniqueFd;

// The generation SetUp starts. Tests use GENERATION + 1 for a newer selection and GENERATION - 1
// for a stale one. It must not be 0, because SetUp stores 0 as the counters' generation and only a
// different number makes them restart. The first-frame test spells out "generation 5" in its
// expected log line, so a new value has to be changed there too.
constexpr std::uint64_t GENERATION = 5;

// A memfd of `size` bytes whose start holds `bytes`.
UniqueFd memfd(std::size_t size, const std::vector<std::uint8_t>& bytes = {}) {
  UniqueFd fd(::memfd_create("frame-intake-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (!bytes.empty()) {
    EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  return fd;
}

// The descriptor is moved in with push_back because an initializer list would copy its elements,
// and an owned descriptor must have one owner.
std::vector<UniqueFd> fds_of(UniqueFd fd) {
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(fd));
  return fds;
}

// A pipe whose write end goes into a job: the read end sees the end of file once every copy was closed.
struct ClosureProbe {
  UniqueFd read_end;
  // This end has to be moved into the job before closed() can mean anything: while the probe still
  // holds it, the pipe has a writer and closed() stays false.
  UniqueFd write_end;
  ClosureProbe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = UniqueFd(ends[0]);
    write_end = UniqueFd(ends[1]);
  }
  // Reading never waits: 0 bytes is the end of file, EAGAIN means a write end is still open somewhere.
  bool closed() const {
    char byte = 0;
    return ::read(read_end.get(), &byte, 1) == 0;
  }
};

// The planes are packed without padding. For 64x4 the luma takes 256 bytes and each chroma plane
// 32 * 2 = 64, so the offsets are 0, 256 and 320. The aspect ratio, rotation and colour values are
// set to recognisable ones, so that a test can see them arrive in the queued frame.
sc::SurfaceDescriptor yu12(std::uint64_t generation, std::uint32_t buffer, std::uint32_t width,
                           std::uint32_t height) {
  sc::SurfaceDescriptor d;
  d.generation = generation;
  d.buffer_id = buffer;
  d.width = width;
  d.height = height;
  d.sample_aspect_ratio = 1.25;
  d.rotation_degrees = 90;
  d.fourcc = sc::FOURCC_YU12;
  d.handle_kind = sc::SurfaceHandleKind::SharedMemory;
  d.color_space = sc::SurfaceColorSpace::Bt709;
  d.color_range = sc::SurfaceColorRange::Full;
  const std::uint32_t luma = width * height;
  // The halves round down, so an odd width loses a chroma column: 1921 gives 960. A row that needs
  // 961 has to write its own planes.
  const std::uint32_t chroma = (width / 2) * (height / 2);
  d.planes = {{width, 0}, {width / 2, luma}, {width / 2, luma + chroma}};
  return d;
}

// The byte just past the last plane of yu12(): 256 + 2 * 64 = 384 for 64x4. A file of yu12_size()
// - 1 bytes therefore cuts into the last chroma plane and nothing else. The factors are widened to
// size_t before they are multiplied.
std::size_t yu12_size(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height + 2 * std::size_t{width / 2} * (height / 2);
}

// The caller picks stride and offset freely and nothing is checked here, so a test can ask for row
// padding, for a stride below width * 4, or for a picture that does not start at byte 0.
sc::SurfaceDescriptor ab24(std::uint64_t generation, std::uint32_t buffer, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint32_t offset = 0) {
  sc::SurfaceDescriptor d;
  d.generation = generation;
  d.buffer_id = buffer;
  d.width = width;
  d.height = height;
  d.fourcc = sc::FOURCC_AB24;
  d.handle_kind = sc::SurfaceHandleKind::SharedMemory;
  d.planes = {{stride, offset}};
  return d;
}

// Tests call run_gtk_surface_job or run_dmabuf_import_job directly on their own thread and then
// look at what changed: the surface registry, the presentation's queue, the shell's events and the
// releases in `receiver`. No renderer consumes the queue here, so tests complete or discard frames
// by hand. The members are public because the rows of bad_inputs() are plain lambdas that reach
// them through a reference.
class FrameIntake : public ::testing::Test {
 public:
  void SetUp() override {
    // A failure here leaves SetUp at once, but gtest still runs TearDown. That is why TearDown
    // checks the two windows for null before it destroys them.
    ASSERT_TRUE(test::gtk_ready());
    state = std::make_shared<nv::NativeVideoState>(nv::registration_capabilities(true));
    shell.state().manage(state);
    app = nv::app_handle(shell);
    // The registry outlives a single test, so it is emptied here and again in TearDown. Otherwise
    // a surface left under the same buffer id could satisfy a test that never registered one.
    shm_surface_registry() = ShmSurfaceRegistry{};
    // The counters are the process's: the first surface of the test's generation restarts them.
    nv::frame_counters().shm_counter_generation.store(0);
    nv::frame_counters().dmabuf_counter_generation.store(0);
    auto channel = make_channel<hp::HelperSessionMessage>();
    sender = std::move(channel.first);
    receiver = std::move(channel.second);
    begin_generation(GENERATION);
    build_presentation();
  }

  void TearDown() override {
    // The stored presentation goes first, so the intake can no longer find it while its widgets
    // are being destroyed. The pending GTK work is pumped last, which leaves none of it for the
    // next test.
    clear_presentation();
    if (overlay) gtk_widget_destroy(overlay);
    if (toplevel) gtk_widget_destroy(toplevel);
    presentation.reset();
    shm_surface_registry() = ShmSurfaceRegistry{};
    test::pump_pending();
  }

  // A new selection the page waits on: preparing, with a last known position.
  void begin_generation(std::uint64_t generation) {
    nv::set_generation_for_testing(*state, generation);
    state->state.with([&](nv::PresentationState& s) {
      // This is the state both outcomes start from: the first drawn frame turns it into
      // "native_video", a refused message into "web_fallback". A test that has caused a fallback
      // calls begin_generation again to get back to it.
      s.presentation = nv::presentation::PreparingNative{generation};
      // run_row expects this same 12.5 as the position in the fallback snapshot.
      s.last_position = 12.5;
    });
  }

  // Neither window nor the viewport box is shown here, so the DMA-BUF test can tell that the
  // import itself made the overlay and the box visible.
  void build_presentation() {
    toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    overlay = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_transient_for(GTK_WINDOW(overlay), GTK_WINDOW(toplevel));
    presentation = std::make_shared<NativePresentation>();
    presentation->app = app;
    presentation->overlay_window = ObjectRef(overlay);
    presentation->viewport_rect = make_cell<GdkRectangle>(GdkRectangle{10, 20, 320, 180});
    presentation->viewport_visible = make_cell<bool>(false);
    presentation->display_mode_cell = make_cell<NativeDisplayMode>(NativeDisplayMode::Fit);
    GtkWidget* box = gtk_event_box_new();
    GtkWidget* stack = gtk_stack_new();
    GtkWidget* cairo = gtk_drawing_area_new();
    GtkWidget* shm = gtk_gl_area_new();
    GtkWidget* dmabuf = gtk_gl_area_new();
    // visible_child() returns these names and the tests compare them as strings, so they have to
    // stay in step with the expectations below.
    gtk_stack_add_named(GTK_STACK(stack), cairo, "shared-memory-cairo");
    gtk_stack_add_named(GTK_STACK(stack), shm, "shared-memory");
    gtk_stack_add_named(GTK_STACK(stack), dmabuf, "dma-buf");
    gtk_container_add(GTK_CONTAINER(box), stack);
    gtk_container_add(GTK_CONTAINER(overlay), box);
    // GtkStack switches only to a child that is itself visible, so each one is shown. The first
    // child shown becomes the current one, which is the Cairo area; a later "shared-memory" or
    // "dma-buf" therefore proves a switch.
    for (GtkWidget* child : {cairo, shm, dmabuf, stack}) gtk_widget_show(child);
    presentation->viewport_box = ObjectRef(box);
    presentation->surface_stack = ObjectRef(stack);
    presentation->cairo_area = ObjectRef(cairo);
    presentation->shm_gl_area = ObjectRef(shm);
    presentation->dmabuf_gl_area = ObjectRef(dmabuf);
    // From here on jobs can find the presentation. Without this step they fail with "native
    // viewport is not attached", which some tests bring about with clear_presentation().
    store_presentation(presentation);
  }

  std::string visible_child() const {
    const char* name = gtk_stack_get_visible_child_name(GTK_STACK(presentation->surface_stack.get()));
    // GTK returns null when the stack has no visible child, and a std::string must not be built
    // from null.
    return name ? name : "";
  }

  // `expected` is the generation the job was posted for, given apart from the one inside the
  // message. `release` names the frame to answer and stays empty for messages that are not frames.
  // The job gets the fixture's sender, so its answers arrive in `receiver`.
  nv::GtkSurfaceJob job(sc::SurfaceChannelMessage message, std::vector<UniqueFd> fds, std::uint64_t expected,
                        std::optional<sc::SurfaceFrameRelease> release = std::nullopt) {
    return nv::GtkSurfaceJob{expected, release, app, sender,
                             hp::helper_output::Surface{std::move(message), std::move(fds)}};
  }

  void created(const sc::SurfaceDescriptor& descriptor, std::vector<UniqueFd> fds) {
    run_gtk_surface_job(job(sc::SurfaceCreated{descriptor}, std::move(fds), descriptor.generation));
  }

  // Registers a YU12 surface backed by a memfd filled with `bytes`.
  void register_yu12(std::uint64_t generation, std::uint32_t buffer, std::uint32_t width, std::uint32_t height,
                     const std::vector<std::uint8_t>& bytes = {}) {
    created(yu12(generation, buffer, width, height), fds_of(memfd(yu12_size(width, height), bytes)));
  }

  static sc::SurfaceFrameReady frame(std::uint64_t generation, std::uint32_t buffer, std::uint64_t sequence,
                                     double pts = 0.5, bool fence = false) {
    return sc::SurfaceFrameReady{generation, buffer, sequence, pts, fence};
  }

  // The release is built from the frame's own numbers, so a test can match the answer to the frame
  // it sent. Staleness is judged against the generation in `state`, not against a mismatch between
  // job and frame.
  void ready(const sc::SurfaceFrameReady& ready_frame, std::vector<UniqueFd> fds = {},
             std::optional<std::uint64_t> expected = std::nullopt) {
    run_gtk_surface_job(job(sc::FrameReady{ready_frame}, std::move(fds), expected.value_or(ready_frame.generation),
                            sc::SurfaceFrameRelease{ready_frame.generation, ready_frame.buffer_id,
                                                    ready_frame.sequence}));
  }

  // Puts a surface into the registry as it would be after a registration, with a mapping of `length` bytes
  // (shorter than the descriptor's planes when a test needs it).
  void put_surface(const sc::SurfaceDescriptor& descriptor, std::size_t length) {
    auto fd = memfd(length);
    auto surface = std::make_shared<ShmSurface>();
    void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
    // ASSERT leaves only this helper, not the test that called it, so the calling row goes on and
    // reports its own mismatch as well.
    ASSERT_NE(mapping, MAP_FAILED);
    surface->descriptor = descriptor;
    surface->mapping = static_cast<const std::uint8_t*>(mapping);
    surface->length = length;
    surface->fd = std::move(fd);
    auto& registry = shm_surface_registry();
    // The registry's generation has to be that of the frame to come, as it is after a
    // registration; a frame that finds no matching registry is refused as stale before its
    // geometry matters.
    registry.generation = descriptor.generation;
    registry.surfaces.insert_or_assign(descriptor.buffer_id, std::move(surface));
  }

  // Drains the channel without waiting, so each call returns only what was answered since the
  // previous one. Messages of other kinds are taken out and dropped on the way.
  std::vector<sc::SurfaceFrameRelease> releases() {
    std::vector<sc::SurfaceFrameRelease> out;
    while (true) {
      auto got = receiver.try_recv();
      auto* message = std::get_if<hp::HelperSessionMessage>(&got);
      if (message == nullptr) return out;
      if (auto* release = std::get_if<hp::session_message::ReleaseFrame>(message)) out.push_back(release->release);
    }
  }

  // This goes through the fixture's own pointer, so it still works after clear_presentation(). The
  // reference is to the live deque: a frame obtained from front() is gone after pop_front().
  std::deque<ShmFrame>& queue() { return presentation->shm_gl_state->queue; }

  // Declared first and so destroyed last, after the app handle and the presentation that were made
  // from it.
  test::FakeShell shell;
  std::shared_ptr<nv::NativeVideoState> state;
  nv::AppHandle app;
  Sender<hp::HelperSessionMessage> sender;
  Receiver<hp::HelperSessionMessage> receiver;
  std::shared_ptr<NativePresentation> presentation;
  GtkWidget* toplevel = nullptr;
  GtkWidget* overlay = nullptr;
};

// ---- Bad input ----------------------------------------------------------------------------------------------

struct BadInput {
  std::string name;
  // Prepares the registry, then sends the packet; whether the packet was a frame (it must come back once).
  std::function<bool(FrameIntake&, std::uint64_t generation)> send;
  // The complete error text: run_row compares it with the whole payload of the error event and
  // expects it at the end of the log line.
  std::string text;
};

class FrameIntakeBadInput : public FrameIntake {
 public:
  // It returns void because gtest's ASSERT macros require that. A failed ASSERT ends one row, and
  // the loop in the test carries on with the next.
  void run_row(const BadInput& row, std::uint64_t generation);
};

// 2^31, one more than a signed 32-bit stride can hold. It still fits the unsigned field of the
// descriptor, so it gets as far as the conversion for GTK.
constexpr std::uint32_t TOO_WIDE_STRIDE = 2147483648U;

// Each row breaks one rule and keeps the rest of its packet valid, so the expected text identifies
// the check that fired. Rows use created() where registration accepts the surface or is itself
// under test, and put_surface() where registration would refuse it before the frame is looked at.
std::vector<BadInput> bad_inputs() {
  return {
      {"yuv strides with padding",
       [](FrameIntake& t, std::uint64_t g) {
         auto d = yu12(g, 0, 1921, 2);
         d.planes = {{1921, 0}, {961, 3842}, {961, 3842 + 961}};
         // The luma is 1921 * 2 = 3842 bytes and each chroma plane 961, 5764 in all, which is
         // exactly the size of this file. Registration therefore succeeds and the refusal comes
         // from the frame's geometry, not from missing data.
         t.created(d, fds_of(memfd(3842 + 961 * 2)));
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "native YUV frame geometry is invalid"},
      {"yuv planes past the mapping",
       [](FrameIntake& t, std::uint64_t g) {
         // The mapping has 383 bytes while the last chroma plane ends at 320 + 64 = 384.
         t.put_surface(yu12(g, 0, 64, 4), yu12_size(64, 4) - 1);
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "native YUV frame data is shorter than its planes"},
      {"yuv stride beyond GTK",
       [](FrameIntake& t, std::uint64_t g) {
         auto d = yu12(g, 0, 64, 4);
         d.planes[0].stride = TOO_WIDE_STRIDE;
         // The mapping is also far too short for such a stride, yet the expected text speaks of
         // the stride: that check has to come before the length check.
         t.put_surface(d, 4096);
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "shared YUV stride does not fit GTK"},
      {"rgba stride below the width",
       [](FrameIntake& t, std::uint64_t g) {
         // 16 pixels of 4 bytes need 64 bytes a row, so 63 is one short. The file holds all four
         // rows at that stride, which keeps its size from being the reason.
         t.created(ab24(g, 0, 16, 4, 63), fds_of(memfd(63 * 4)));
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "native viewport frame geometry is invalid"},
      {"rgba rows past the mapping",
       [](FrameIntake& t, std::uint64_t g) {
         // The rows fill 256 bytes but start at 8, so they end at 264, past the 256 bytes mapped.
         t.put_surface(ab24(g, 0, 16, 4, 64, 8), 64 * 4);
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "native viewport frame data is shorter than its stride"},
      {"rgba stride beyond GTK",
       [](FrameIntake& t, std::uint64_t g) {
         t.put_surface(ab24(g, 0, 16, 4, TOO_WIDE_STRIDE), 4096);
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "shared frame stride does not fit GTK"},
      {"surface file one byte short",
       [](FrameIntake& t, std::uint64_t g) {
         // Here the short file goes through registration. There is no frame yet, so there is
         // nothing to release and the row returns false.
         t.created(yu12(g, 0, 64, 4), fds_of(memfd(yu12_size(64, 4) - 1)));
         return false;
       },
       "shared-memory fd is smaller than its descriptor"},
      {"current frame before any surface",
       [](FrameIntake& t, std::uint64_t g) {
         t.ready(FrameIntake::frame(g, 0, 1));
         return true;
       },
       "stale shared-memory frame generation"},
      {"frame of an unknown buffer",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         t.ready(FrameIntake::frame(g, 7, 1));
         return true;
       },
       "frame references an unknown shared-memory buffer"},
      {"fence announced",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         ClosureProbe probe;
         // The flag and the single descriptor agree, so the count check passes and the refusal is
         // about fences as such.
         t.ready(FrameIntake::frame(g, 0, 1, 0.5, true), fds_of(std::move(probe.write_end)));
         EXPECT_TRUE(probe.closed()) << "the fence descriptor closes with the job";
         return true;
       },
       "native fences require the DMA-BUF importer"},
      {"descriptor without an announced fence",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         t.ready(FrameIntake::frame(g, 0, 1), fds_of(memfd(16)));
         return true;
       },
       "frame-ready expected 0 fence descriptors, received 1"},
      {"announced fence missing",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         t.ready(FrameIntake::frame(g, 0, 1, 0.5, true));
         return true;
       },
       "frame-ready expected 1 fence descriptors, received 0"},
      {"timestamp below zero",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         // Just under zero. NegativeZeroTimestampIsAccepted covers the other side of this limit.
         t.ready(FrameIntake::frame(g, 0, 1, -0.001));
         return true;
       },
       "frame-ready timestamp must be finite and non-negative"},
      {"infinite timestamp",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         t.ready(FrameIntake::frame(g, 0, 1, std::numeric_limits<double>::infinity()));
         return true;
       },
       "frame-ready timestamp must be finite and non-negative"},
      {"timestamp not a number",
       [](FrameIntake& t, std::uint64_t g) {
         t.register_yu12(g, 0, 64, 4);
         // NaN needs its own row because every ordered comparison with it is false: a plain "below
         // zero" test would let it through.
         t.ready(FrameIntake::frame(g, 0, 1, std::nan("")));
         return true;
       },
       "frame-ready timestamp must be finite and non-negative"},
      {"frame_release from the helper",
       [](FrameIntake& t, std::uint64_t g) {
         // Releases travel from the consumer to the helper, so one coming the other way is an
         // error. It must not be answered with another release, hence false.
         run_gtk_surface_job(t.job(sc::FrameRelease{sc::SurfaceFrameRelease{g, 0, 1}}, {}, g));
         return false;
       },
       "consumer received an unexpected frame_release message"},
      {"DMA-BUF descriptor",
       [](FrameIntake& t, std::uint64_t g) {
         auto d = yu12(g, 0, 64, 4);
         d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
         d.fourcc = sc::FOURCC_NV12;
         d.producer_drm_node = "/dev/dri/renderD128";
         // Two planes and two descriptors make a plausible NV12 surface, the second plane starting
         // after 64 * 4 = 256 bytes of luma. What gets it refused on this path is its handle kind.
         d.planes = {{64, 0}, {64, 256}};
         std::vector<UniqueFd> fds;
         fds.push_back(memfd(4096));
         fds.push_back(memfd(4096));
         t.created(d, std::move(fds));
         return false;
       },
       "DMA-BUF descriptors require the GPU importer"},
      {"zero width",
       [](FrameIntake& t, std::uint64_t g) {
         t.created(yu12(g, 0, 0, 4), fds_of(memfd(4096)));
         return false;
       },
       "surface dimensions are outside the supported range"},
      {"two backing descriptors",
       [](FrameIntake& t, std::uint64_t g) {
         std::vector<UniqueFd> fds;
         // Both files have the full size, so only their number is wrong.
         fds.push_back(memfd(yu12_size(64, 4)));
         fds.push_back(memfd(yu12_size(64, 4)));
         t.created(yu12(g, 0, 64, 4), std::move(fds));
         return false;
       },
       "shared-memory descriptor expected one backing descriptor, received 2"},
      {"planes inconsistent with the format",
       [](FrameIntake& t, std::uint64_t g) {
         auto d = ab24(g, 0, 16, 4, 64);
         // The first plane alone is a valid AB24 layout; the second one is what contradicts the
         // format.
         d.planes.push_back({32, 256});
         t.created(d, fds_of(memfd(4096)));
         return false;
       },
       "shared-memory surface format and planes are inconsistent"},
  };
}

void FrameIntakeBadInput::run_row(const BadInput& row, std::uint64_t generation) {
  SCOPED_TRACE(row.name);
  shm_surface_registry() = ShmSurfaceRegistry{};
  // A row ends in "web_fallback", so the next one needs a new selection that is preparing again.
  begin_generation(generation);
  test::LogCapture logs;
  // The shell keeps the events of earlier rows, so this row's events are read from this index on.
  const std::size_t events_before = shell.events().size();
  (void)releases();

  const bool was_frame = row.send(*this, generation);

  auto answered = releases();
  if (was_frame) {
    ASSERT_EQ(answered.size(), 1U);
    // The buffer id is taken from the answer because it differs between rows: 7 for the unknown
    // buffer, 0 for the others. The comparison is about the generation and the sequence, which is
    // 1 in every row that sends a frame.
    EXPECT_TRUE(answered[0] == (sc::SurfaceFrameRelease{generation, answered[0].buffer_id, 1}));
  } else {
    EXPECT_TRUE(answered.empty());
  }
  EXPECT_TRUE(queue().empty());

  auto events = shell.events();
  // Exactly two events, in this order: the snapshot that hands playback back, then the error text.
  ASSERT_EQ(events.size(), events_before + 2);
  const auto& snapshot = events[events_before];
  EXPECT_EQ(snapshot.name, nv::SNAPSHOT_EVENT);
  EXPECT_EQ(snapshot.payload["presentation"], "web_fallback");
  EXPECT_EQ(snapshot.payload["generation"], generation);
  EXPECT_EQ(snapshot.payload["position"], 12.5);
  const auto& error = events[events_before + 1];
  EXPECT_EQ(error.name, nv::RUNTIME_ERROR_EVENT);
  EXPECT_EQ(error.payload, row.text);

  auto logged = logs.matching("[NativeVideo] GTK surface message failed: " + row.text);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].level, spdlog::level::err);
  EXPECT_EQ(logged[0].target, COMMANDS_LOG_TARGET);
}

TEST_F(FrameIntakeBadInput, EachRefusalReleasesTheFrameAndHandsPlaybackToThePage) {
  // Every row gets a generation of its own, from 21 upwards, so a snapshot belonging to another
  // row cannot match.
  std::uint64_t generation = 20;
  for (const auto& row : bad_inputs()) run_row(row, ++generation);
}

TEST_F(FrameIntake, YuvEndOverflowIsRefusedAndLeavesTheReleaseWithTheCaller) {
  auto d = yu12(GENERATION, 0, 64, 4);
  put_surface(d, yu12_size(64, 4));
  auto surface = shm_surface_registry().surfaces.at(0);
  const FrameReturn owner{app, sender, {GENERATION, 0, 1}};
  // The last plane starts at 2^64 - 17 and is 32 * 2 = 64 bytes long, so its end would wrap round
  // to 47. That looks well inside the 384 mapped bytes, so the overflow has to be caught before
  // the end is compared with the length.
  auto accepted = accept_shm_yuv_frame(owner, surface, 0.0, 64, 4, {64, 32, 32},
                                       {0, 256, std::numeric_limits<std::uint64_t>::max() - 16});
  EXPECT_EQ(accepted.error(), "native YUV frame size overflow");
  EXPECT_TRUE(queue().empty());
  // The function only reports the error. Its caller sends the release, and a release from here as
  // well would answer the frame twice.
  EXPECT_TRUE(releases().empty());
}

TEST_F(FrameIntake, RefusedSurfaceKeepsThePreviousOnes) {
  register_yu12(GENERATION, 0, 64, 4);
  register_yu12(GENERATION, 1, 64, 4);
  auto& registry = shm_surface_registry();
  ASSERT_EQ(registry.surfaces.size(), 2U);
  // The raw address shows later whether buffer 0 is still the same object and not an equal one
  // registered again.
  const auto* first = registry.surfaces.at(0).get();

  created(yu12(GENERATION, 0, 64, 4), fds_of(memfd(yu12_size(64, 4) - 1)));
  begin_generation(GENERATION + 1);
  // A new generation normally clears the registry. As this surface is refused, neither the
  // clearing nor the new generation number may have taken effect.
  created(yu12(GENERATION + 1, 2, 64, 4), fds_of(memfd(yu12_size(64, 4) - 1)));
  ASSERT_EQ(registry.surfaces.size(), 2U);
  EXPECT_EQ(registry.surfaces.at(0).get(), first);
  EXPECT_EQ(registry.generation, GENERATION);

  // Back to the old generation, so that the frame below is current and can prove that the kept
  // surface is still usable.
  begin_generation(GENERATION);
  ready(frame(GENERATION, 0, 9));
  EXPECT_EQ(queue().size(), 1U);
  EXPECT_TRUE(releases().empty());
}

TEST_F(FrameIntake, NegativeZeroTimestampIsAccepted) {
  register_yu12(GENERATION, 0, 64, 4);
  // -0.0 compares equal to 0, so it counts as non-negative; a check of the sign bit would refuse
  // it.
  ready(frame(GENERATION, 0, 1, -0.0));
  ASSERT_EQ(queue().size(), 1U);
  EXPECT_TRUE(releases().empty());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(FrameIntake, StaleFrameIsReleasedSilently) {
  test::LogCapture logs;
  register_yu12(GENERATION, 0, 64, 4);
  ClosureProbe probe;
  // A fence on a current frame is an error that reaches the page. Here it has to pass without a
  // word, so staleness is decided before the fence is looked at, and the descriptor is closed all
  // the same.
  ready(frame(GENERATION - 1, 0, 3, 0.5, true), fds_of(std::move(probe.write_end)), GENERATION - 1);
  auto answered = releases();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_TRUE(answered[0] == (sc::SurfaceFrameRelease{GENERATION - 1, 0, 3}));
  EXPECT_TRUE(probe.closed());
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(logs.matching("[NativeVideo] GTK surface message failed").empty());
  // A stale surface is dropped the same way: nothing registered, nothing said.
  created(yu12(GENERATION - 1, 4, 64, 4), fds_of(memfd(yu12_size(64, 4))));
  EXPECT_FALSE(shm_surface_registry().surfaces.contains(4));
  EXPECT_TRUE(shell.events().empty());
}

// ---- Queue and frames ---------------------------------------------------------------------------------------

TEST_F(FrameIntake, YuvFramesAreReadInPlaceFromTheMapping) {
  register_yu12(GENERATION, 3, 64, 4);
  ready(frame(GENERATION, 3, 11, 1.5));
  ASSERT_EQ(queue().size(), 1U);
  const auto& queued = queue().front();
  const auto& surface = shm_surface_registry().surfaces.at(3);
  EXPECT_EQ(queued.surface.get(), surface.get());
  // The same address as the mapping means that no pixel was copied. The frame shares ownership of
  // the surface, which keeps the bytes valid for as long as it is queued.
  EXPECT_EQ(queued.data(), surface->mapping);
  EXPECT_EQ(queued.length(), yu12_size(64, 4));
  EXPECT_TRUE(queued.copied.empty());
  EXPECT_TRUE(queued.is_yuv);
  EXPECT_EQ(queued.buffer_id, 3U);
  EXPECT_EQ(queued.generation, GENERATION);
  EXPECT_EQ(queued.sequence, 11U);
  EXPECT_EQ(queued.pts_seconds, 1.5);
  EXPECT_EQ(queued.width, 64);
  EXPECT_EQ(queued.height, 4);
  EXPECT_EQ(queued.stride, 64);
  EXPECT_EQ(queued.strides, (std::array<std::int32_t, 3>{64, 32, 32}));
  EXPECT_EQ(queued.plane_offsets, (std::array<std::uint64_t, 3>{0, 256, 320}));
  EXPECT_EQ(queued.rotation, 90);
  EXPECT_EQ(queued.sample_aspect_ratio, 1.25);
  EXPECT_EQ(queued.color_range, COLOR_RANGE_FULL);
  EXPECT_EQ(queued.color_space, COLOR_SPACE_BT709);
  EXPECT_EQ(visible_child(), "shared-memory");
  EXPECT_EQ(nv::frame_counters().shm_frames_accepted.load(), 1U);
  EXPECT_EQ(nv::frame_counters().shm_queue_depth.load(), 1U);

  // A newer generation drops the registry's surfaces; the queued frame keeps its mapping.
  begin_generation(GENERATION + 1);
  register_yu12(GENERATION + 1, 0, 64, 4);
  EXPECT_FALSE(shm_surface_registry().surfaces.contains(3));
  EXPECT_NE(queue().front().data(), nullptr);
  EXPECT_EQ(queue().front().surface->descriptor.buffer_id, 3U);
}

TEST_F(FrameIntake, FourthFramePushesOutTheFirst) {
  register_yu12(GENERATION, 0, 64, 4);
  register_yu12(GENERATION, 1, 64, 4);
  // sequence % 2 alternates the buffers: frame 1 uses buffer 1, frame 2 buffer 0, frame 3 buffer
  // 1. The release expected below is therefore buffer 1, sequence 1.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) ready(frame(GENERATION, sequence % 2, sequence));
  EXPECT_TRUE(releases().empty());
  ASSERT_EQ(queue().size(), 3U);

  ready(frame(GENERATION, 0, 4));
  auto answered = releases();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_TRUE(answered[0] == (sc::SurfaceFrameRelease{GENERATION, 1, 1}));
  ASSERT_EQ(queue().size(), 3U);
  EXPECT_EQ(queue().front().sequence, 2U);
  EXPECT_EQ(queue().back().sequence, 4U);
  auto& counters = nv::frame_counters();
  EXPECT_EQ(counters.shm_frames_discarded.load(), 1U);
  EXPECT_EQ(counters.shm_frames_accepted.load(), 4U);
  EXPECT_EQ(counters.shm_queue_depth.load(), 3U);

  // The renderer's side: each frame answers once, whichever action runs.
  queue().front().complete();
  queue().front().discard();
  queue().pop_front();
  queue().front().discard();
  queue().front().complete();
  queue().pop_front();
  answered = releases();
  // Four calls on two frames give two releases: the first action on a frame uses up its answer and
  // the second does nothing.
  ASSERT_EQ(answered.size(), 2U);
  EXPECT_EQ(answered[0].sequence, 2U);
  EXPECT_EQ(answered[1].sequence, 3U);
  EXPECT_EQ(counters.shm_frames_draw_completed.load(), 1U);
  // One for the frame pushed out of the queue and one for frame 3, whose discard came before its
  // complete.
  EXPECT_EQ(counters.shm_frames_discarded.load(), 2U);
}

TEST_F(FrameIntake, RgbaFrameIsCopiedFromItsPlaneOffset) {
  // A row has 8 * 4 = 32 bytes of picture and 8 of padding. The pixels run from 0 to 79, so
  // neither a wrong offset nor the 0xEE filler could pass for them.
  constexpr std::uint32_t width = 8, height = 2, stride = 40, offset = 100;
  std::vector<std::uint8_t> bytes(offset, 0xEE);  // not part of the picture
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t index = 0; index < stride * height; ++index) pixels.push_back(static_cast<std::uint8_t>(index));
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  created(ab24(GENERATION, 6, width, height, stride, offset), fds_of(memfd(bytes.size(), bytes)));
  const auto accepted_before = nv::frame_counters().shm_frames_accepted.load();

  ready(frame(GENERATION, 6, 2));
  ASSERT_EQ(queue().size(), 1U);
  const auto& queued = queue().front();
  // The copy keeps the row padding, 40 * 2 = 80 bytes, which is why the stride stays 40 while the
  // plane offset becomes 0.
  EXPECT_EQ(queued.copied, pixels);
  EXPECT_EQ(queued.data(), queued.copied.data());
  EXPECT_EQ(queued.surface, nullptr);
  EXPECT_FALSE(queued.is_yuv);
  // A copied frame carries 0 here although its surface is buffer 6. The release at the end still
  // names 6, since it comes from the job and not from this field.
  EXPECT_EQ(queued.buffer_id, 0U);
  EXPECT_EQ(queued.stride, 40);
  EXPECT_EQ(queued.strides, (std::array<std::int32_t, 3>{40, 0, 0}));
  EXPECT_EQ(queued.plane_offsets, (std::array<std::uint64_t, 3>{0, 0, 0}));
  EXPECT_EQ(queued.color_range, COLOR_RANGE_NONE);
  EXPECT_EQ(queued.color_space, COLOR_SPACE_NONE);
  EXPECT_EQ(visible_child(), "shared-memory");
  // Copied frames are not counted.
  EXPECT_EQ(nv::frame_counters().shm_frames_accepted.load(), accepted_before);

  // The copy does not hold the mapping.
  EXPECT_EQ(shm_surface_registry().surfaces.at(6).use_count(), 1);
  queue().front().discard();
  auto answered = releases();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_TRUE(answered[0] == (sc::SurfaceFrameRelease{GENERATION, 6, 2}));
}

TEST_F(FrameIntake, RgbaRowsWithPaddingAreAccepted) {
  // 1280 * 4 = 5120, so every row has 64 bytes of padding.
  created(ab24(GENERATION, 0, 1280, 2, 5184), fds_of(memfd(5184 * 2)));
  ready(frame(GENERATION, 0, 1));
  ASSERT_EQ(queue().size(), 1U);
  EXPECT_EQ(queue().front().copied.size(), 5184U * 2);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(FrameIntake, CountersRestartOnANewGenerationEvenWhenTheDescriptorFails) {
  register_yu12(GENERATION, 0, 64, 4);
  for (std::uint64_t sequence = 1; sequence <= 5; ++sequence) ready(frame(GENERATION, 0, sequence));
  auto& counters = nv::frame_counters();
  // Nothing draws in this test, so these three are set by hand to show that the restart clears
  // them too.
  counters.shm_frames_submitted.store(7);
  counters.shm_queue_latency_us.store(900);
  counters.shm_frames_draw_completed.store(3);
  ASSERT_EQ(counters.shm_frames_accepted.load(), 5U);
  ASSERT_EQ(counters.shm_frames_discarded.load(), 2U);

  // The same generation again keeps them.
  register_yu12(GENERATION, 1, 64, 4);
  EXPECT_EQ(counters.shm_frames_accepted.load(), 5U);

  begin_generation(GENERATION + 1);
  // The zero width makes registration fail, yet the counters below are back at 0: they restart
  // before the descriptor is checked.
  created(yu12(GENERATION + 1, 0, 0, 4), fds_of(memfd(4096)));
  EXPECT_EQ(counters.shm_counter_generation.load(), GENERATION + 1);
  EXPECT_EQ(counters.shm_frames_accepted.load(), 0U);
  EXPECT_EQ(counters.shm_frames_discarded.load(), 0U);
  EXPECT_EQ(counters.shm_frames_draw_completed.load(), 0U);
  EXPECT_EQ(counters.shm_frames_submitted.load(), 0U);
  EXPECT_EQ(counters.shm_queue_depth.load(), 0U);
  EXPECT_EQ(counters.shm_queue_latency_us.load(), 0U);
}

// Checks target and level of every line and returns just the texts, so a test can compare the
// whole list, order and count included.
std::vector<std::string> messages_of(const std::vector<test::LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    EXPECT_EQ(line.target, LOG_TARGET);
    EXPECT_EQ(line.level, spdlog::level::info);
    out.push_back(line.message);
  }
  return out;
}

TEST_F(FrameIntake, FrameLinesAreWrittenOnTheFirstAndEverySixtieth) {
  test::LogCapture logs;
  register_yu12(GENERATION, 0, 64, 4);
  for (std::uint64_t sequence = 1; sequence <= 120; ++sequence) ready(frame(GENERATION, 0, sequence));
  // The depth is written after the new frame went in and before the oldest goes out, so a full
  // queue shows 3 + 1 = 4.
  EXPECT_EQ(messages_of(logs.matching("GTK accepted SHM frame")),
            (std::vector<std::string>{"[NativeVideo] GTK accepted SHM frame 1 queue_depth=1",
                                      "[NativeVideo] GTK accepted SHM frame 60 queue_depth=4",
                                      "[NativeVideo] GTK accepted SHM frame 120 queue_depth=4"}));
  // 117 frames were pushed out.
  EXPECT_EQ(messages_of(logs.matching("GTK discarded SHM frame")),
            (std::vector<std::string>{"[NativeVideo] GTK discarded SHM frame 1",
                                      "[NativeVideo] GTK discarded SHM frame 60"}));
  EXPECT_EQ(releases().size(), 117U);
  while (!queue().empty()) {
    queue().front().complete();
    queue().pop_front();
  }
  EXPECT_EQ(messages_of(logs.matching("GTK draw-completed SHM frame")),
            (std::vector<std::string>{"[NativeVideo] GTK draw-completed SHM frame 1"}));
  // The earlier releases() call took the 117 pushed-out frames, so these are the three that were
  // completed.
  EXPECT_EQ(releases().size(), 3U);
}

TEST_F(FrameIntake, FirstDrawnFrameMakesThePresentationNative) {
  test::LogCapture logs;
  state->pending_first_frame.with([](std::optional<nv::PendingFirstFrame>& pending) {
    // Starting the clock 40 ms in the past gives the latency a known lower bound without any
    // sleeping.
    pending = nv::PendingFirstFrame{GENERATION, std::chrono::steady_clock::now() - std::chrono::milliseconds(40)};
  });
  register_yu12(GENERATION, 0, 64, 4);
  created(ab24(GENERATION, 1, 4, 4, 16), fds_of(memfd(64)));
  ready(frame(GENERATION, 0, 1));
  ready(frame(GENERATION, 1, 2));
  ASSERT_EQ(queue().size(), 2U);

  queue().front().complete();
  queue().pop_front();
  auto answered = releases();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_EQ(answered[0].sequence, 1U);
  auto snapshots = shell.events_named(nv::SNAPSHOT_EVENT);
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_EQ(snapshots[0].payload["presentation"], "native_video");
  EXPECT_EQ(snapshots[0].payload["generation"], GENERATION);
  EXPECT_GE(nv::first_frame_latency_ms(*state), 40.0);
  auto first = logs.matching("[NativeVideo] GTK first frame presented for generation 5");
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].target, COMMANDS_LOG_TARGET);

  // Later frames, copied ones too, only go back.
  queue().front().complete();
  queue().pop_front();
  answered = releases();
  ASSERT_EQ(answered.size(), 1U);
  EXPECT_EQ(answered[0].sequence, 2U);
  EXPECT_EQ(shell.events_named(nv::SNAPSHOT_EVENT).size(), 1U);
  // Counts events of all kinds, so this also shows that no error was sent.
  EXPECT_EQ(shell.events().size(), 1U);
}

TEST_F(FrameIntake, FrameWithoutPresentationIsRefused) {
  register_yu12(GENERATION, 0, 64, 4);
  // The surface is registered first, so the missing viewport is the only thing wrong with the
  // frame.
  clear_presentation();
  ready(frame(GENERATION, 0, 1));
  EXPECT_EQ(releases().size(), 1U);
  auto errors = shell.events_named(nv::RUNTIME_ERROR_EVENT);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].payload, "native viewport is not attached");
  EXPECT_TRUE(queue().empty());
}

// ---- DMA-BUF ------------------------------------------------------------------------------------------------

sc::SurfaceDescriptor nv12(std::uint64_t generation, std::uint32_t buffer) {
  sc::SurfaceDescriptor d;
  d.generation = generation;
  d.buffer_id = buffer;
  d.width = 64;
  d.height = 4;
  d.fourcc = sc::FOURCC_NV12;
  d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
  d.producer_drm_node = "/dev/dri/renderD128";
  d.planes = {{64, 0}, {64, 256}};
  // One object of 384 bytes holds both planes: 64 * 4 = 256 of luma, then 64 * 2 = 128 of
  // interleaved chroma. That is why import_job passes a single descriptor.
  d.dmabuf = sc::DmabufLayout{{{384, sc::MODIFIER_NONE}}, {{sc::FOURCC_NV12, 64, 4, {{0, 64, 0}, {0, 64, 256}}}}};
  return d;
}

// The test moves only `job` away and keeps the reply receiver and the probe's read end, so it can
// watch the answer and the closing of the descriptors afterwards.
struct ImportJob {
  nv::DmabufImportJob job;
  ReplyReceiver reply;
  ClosureProbe probe;
};

std::unique_ptr<ImportJob> import_job(const nv::AppHandle& app, std::uint64_t generation, std::uint32_t buffer) {
  auto made = std::make_unique<ImportJob>();
  auto channel = make_reply_channel();
  made->reply = std::move(channel.receiver);
  made->job.reply = std::move(channel.sender);
  made->job.app = app;
  made->job.descriptor = nv12(generation, buffer);
  // A pipe end takes the place of the surface's object: its contents are not looked at here, while
  // its closing can be observed.
  made->job.object_fds.push_back(std::move(made->probe.write_end));
  made->job.generation = generation;
  return made;
}

TEST_F(FrameIntake, DmabufFrameReplacedBeforeRenderIsAnswered) {
  auto first = import_job(app, GENERATION, 0);
  auto second = import_job(app, GENERATION, 1);
  // Read before the job is moved, since the job no longer owns the descriptor afterwards.
  const int first_fd = first->job.object_fds[0].get();

  run_dmabuf_import_job(std::move(first->job));
  // A reference to the slot, not to one frame, so after the second job it shows the frame that
  // replaced the first.
  auto& pending = presentation->dmabuf_frame_state->frame;
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->object_fd_numbers(), std::vector<int>{first_fd});
  EXPECT_FALSE(first->probe.closed()) << "the waiting frame holds the job's descriptors";
  EXPECT_TRUE(gtk_widget_get_visible(overlay));
  // A GL area renders only while it is mapped, so the overlay has to be shown before there is a
  // picture; zero opacity keeps it unseen until then.
  EXPECT_EQ(gtk_widget_get_opacity(overlay), 0.0);
  EXPECT_TRUE(gtk_widget_get_visible(presentation->viewport_box.widget()));
  EXPECT_EQ(visible_child(), "dma-buf");

  run_dmabuf_import_job(std::move(second->job));
  auto answer = recv_reply_timeout(first->reply, std::chrono::seconds(5));
  // The reply has two layers: ok() says that an answer arrived in time, and the value inside it
  // carries the outcome of the import.
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().error(), "DMA-BUF frame was replaced before GTK render");
  EXPECT_TRUE(first->probe.closed());
  EXPECT_FALSE(second->probe.closed());
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->descriptor.buffer_id, 1U);
  auto& counters = nv::frame_counters();
  EXPECT_EQ(counters.dmabuf_counter_generation.load(), GENERATION);
  EXPECT_EQ(counters.dmabuf_frames_received.load(), 2U);
  EXPECT_EQ(counters.dmabuf_frames_failed.load(), 1U);
  // The second is the renderer's to answer: no answer yet.
  EXPECT_EQ(recv_reply_timeout(second->reply, std::chrono::nanoseconds(0)).error(), "timed out waiting on channel");

  // A later descriptor generation restarts the counters.
  begin_generation(GENERATION + 1);
  auto third = import_job(app, GENERATION + 1, 0);
  run_dmabuf_import_job(std::move(third->job));
  EXPECT_EQ(counters.dmabuf_frames_received.load(), 1U);
  // The second frame is replaced by the third. That this failure is still counted after the
  // restart shows that the counters restart before the old frame is answered.
  EXPECT_EQ(counters.dmabuf_frames_failed.load(), 1U);
  EXPECT_TRUE(second->probe.closed());
}

TEST_F(FrameIntake, DmabufJobOfAStaleGenerationIsRefused) {
  begin_generation(5);
  auto stale = import_job(app, 4, 0);
  run_dmabuf_import_job(std::move(stale->job));
  auto answer = recv_reply_timeout(stale->reply, std::chrono::seconds(5));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().error(), "discarded stale DMA-BUF generation 4");
  EXPECT_TRUE(stale->probe.closed());
  EXPECT_FALSE(presentation->dmabuf_frame_state->frame.has_value());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(FrameIntake, DmabufJobWithoutPresentationIsRefused) {
  clear_presentation();
  auto lonely = import_job(app, GENERATION, 0);
  run_dmabuf_import_job(std::move(lonely->job));
  auto answer = recv_reply_timeout(lonely->reply, std::chrono::seconds(5));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().error(), "native viewport is not attached");
  EXPECT_TRUE(lonely->probe.closed());
}

TEST_F(FrameIntake, RevealAfterFirstDmabufFrameActsForTheCurrentGenerationOnly) {
  reveal_after_first_dmabuf_frame(app, GENERATION - 1);
  reveal_after_first_dmabuf_frame(app, GENERATION);
  EXPECT_TRUE(shell.events().empty());
  // With a presentation neither call sent an event. Taking it away makes the difference visible:
  // the current generation now fails with an error, while the stale one returns before it needs a
  // viewport.
  clear_presentation();
  reveal_after_first_dmabuf_frame(app, GENERATION - 1);
  EXPECT_TRUE(shell.events().empty());
  reveal_after_first_dmabuf_frame(app, GENERATION);
  auto errors = shell.events_named(nv::RUNTIME_ERROR_EVENT);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].payload, "native viewport is not attached");
}

// ---- Cairo --------------------------------------------------------------------------------------------------

TEST_F(FrameIntake, CairoChildPaintsItsPictureAndCompletesOnce) {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 40, 20);
  gtk_container_add(GTK_CONTAINER(window), area);
  connect_cairo_drawing(area, presentation);
  gtk_widget_show_all(window);
  // gtk_widget_draw paints nothing for a widget that is not mapped. The picture is set only after
  // this wait, so a draw made while pumping cannot complete it early.
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(area); }));

  int completed = 0;
  int discarded = 0;
  CairoFrameState::Picture picture;
  picture.width = 2;
  picture.height = 1;
  picture.stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, 2);
  picture.pixels.assign(static_cast<std::size_t>(picture.stride), 0);
  // ARGB32 pixels are 32-bit words in the machine's own byte order, so they are copied as whole
  // words. Alpha is 0xFF, which leaves the colours unchanged by premultiplication.
  const std::uint32_t red = 0xFFFF0000U;
  const std::uint32_t blue = 0xFF0000FFU;
  std::memcpy(picture.pixels.data(), &red, 4);
  std::memcpy(picture.pixels.data() + 4, &blue, 4);
  picture.completion_action = OnceAction([&] { ++completed; });
  picture.discard_action = OnceAction([&] { ++discarded; });
  presentation->cairo_frame_state->picture = std::move(picture);

  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20);
  cairo_t* cr = cairo_create(target);
  gtk_widget_draw(area, cr);
  // The second draw repaints the same picture, and `completed` must still be 1 after it.
  gtk_widget_draw(area, cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixels of an image surface are read directly.
  cairo_surface_flush(target);
  const auto* data = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  // Scaled up with filtering: the left half reads red and the right half blue, within a few steps.
  auto channel = [&](int x, int y, int shift) {
    std::uint32_t value = 0;
    std::memcpy(&value, data + y * stride + x * 4, 4);
    return (value >> shift) & 0xFFU;
  };
  // The 2x1 picture is stretched over 40x20, so x = 10 and x = 30 lie in the middle of the two
  // halves, away from the blend around x = 20. Shift 16 selects red, shift 0 blue.
  EXPECT_GT(channel(10, 10, 16), 200U);
  EXPECT_LT(channel(10, 10, 0), 60U);
  EXPECT_GT(channel(30, 10, 0), 200U);
  EXPECT_LT(channel(30, 10, 16), 60U);
  cairo_surface_destroy(target);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(discarded, 0);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
