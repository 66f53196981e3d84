// The runtime's surface registry on the loop's side: where each surface packet goes, the DMA-BUF leases
// with their imports answered by a stand-in presentation, and the descriptors that every path closes.
#include <drm_fourcc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "native_video/channel.h"
#include "native_video/commands/app_handle.h"
#include "native_video/commands/state.h"
#include "native_video/commands/surfaces.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/native_helper_session.h"
#include "support/presentation_standin.h"

namespace quillmarsh::native_video::commands {
namespace {

namespace hp = helper_process;
namespace sc = surface_channel;
using test::PresentationStandIn;
using util::UniqueFd;

// The rig makes this the current generation, so G - 1 is a packet from the past and G + 1 one from
// the future.
constexpr std::uint64_t G = 4;

// The default size fits one 64 by 48 picture with half-size chroma: 64 * 48 = 3072 bytes of luma
// and 1536 of chroma, 4608 together. The checks are EXPECT because an ASSERT cannot be used in a
// function that returns a value.
UniqueFd memfd(const char* name, std::size_t size = 4608) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  return fd;
}

std::vector<UniqueFd> memfds(std::size_t count) {
  std::vector<UniqueFd> fds;
  for (std::size_t i = 0; i < count; ++i) fds.push_back(memfd("surface"));
  return fds;
}

// F_GETFD fails on a closed descriptor. The kernel hands out free numbers again, so the answer
// holds only as long as nothing else has been opened since.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Describes an NV12 picture whose two planes lie in one object, so the matching packet carries one
// descriptor.
sc::SurfaceDescriptor dmabuf_descriptor(std::uint64_t generation, std::uint32_t buffer_id) {
  sc::SurfaceDescriptor d;
  d.generation = generation;
  d.buffer_id = buffer_id;
  d.width = 64;
  d.height = 48;
  d.fourcc = DRM_FORMAT_NV12;
  d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
  d.producer_drm_node = "/dev/dri/renderD128";
  d.planes = {{64, 0}, {64, 3072}};
  sc::DmabufLayout layout;
  layout.objects = {{4608, sc::MODIFIER_NONE}};
  // The chroma layer is 32 by 24 with two bytes a pixel, so its pitch is 64 like the luma's. It
  // starts at 64 * 48 = 3072, right behind the luma.
  layout.layers = {{DRM_FORMAT_R8, 64, 48, {{0, 64, 0}}}, {DRM_FORMAT_RG88, 32, 24, {{0, 64, 3072}}}};
  d.dmabuf = layout;
  return d;
}

sc::SurfaceDescriptor shm_descriptor(std::uint64_t generation, std::uint32_t buffer_id) {
  sc::SurfaceDescriptor d;
  d.generation = generation;
  d.buffer_id = buffer_id;
  d.width = 64;
  d.height = 48;
  d.fourcc = sc::FOURCC_YU12;
  d.handle_kind = sc::SurfaceHandleKind::SharedMemory;
  // Three planes in one block: luma takes 3072 bytes and each chroma plane 32 * 24 = 768, which
  // puts the second one at 3072 + 768 = 3840 and the end at 4608.
  d.planes = {{64, 0}, {32, 3072}, {32, 3840}};
  return d;
}

hp::helper_output::Surface created(sc::SurfaceDescriptor descriptor, std::size_t fds = 1) {
  return {sc::SurfaceCreated{std::move(descriptor)}, memfds(fds)};
}

// The flag says whether the packet claims a fence, and the count says how many descriptors it
// really carries. They are separate so that a test can make them disagree.
hp::helper_output::Surface frame(std::uint64_t generation, std::uint32_t buffer_id, std::uint64_t sequence,
                                 double pts = 0.04, bool fence = false, std::size_t fds = 0) {
  return {sc::FrameReady{{generation, buffer_id, sequence, pts, fence}}, memfds(fds)};
}

// Stands in for the runtime's loop: the test's own thread hands over the packets and keeps the
// receiving end of the command channel, where the frame releases can be read.
struct Rig {
  test::FakeShell shell;
  std::shared_ptr<NativeVideoState> state = std::make_shared<NativeVideoState>();
  std::shared_ptr<PresentationStandIn> standin = std::make_shared<PresentationStandIn>();
  AppHandle app = app_handle(shell);
  Sender<RuntimeMessage> commands;
  Receiver<RuntimeMessage> sent;
  DmabufRegistry registry;

  Rig() {
    shell.state().manage(state);
    PresentationStandIn::install(shell, standin);
    set_generation_for_testing(*state, G);
    auto [sender, receiver] = make_channel<RuntimeMessage>();
    commands = std::move(sender);
    sent = std::move(receiver);
  }
  // Jobs may still be queued for the main thread, so they are allowed to finish before the members
  // they may use are destroyed.
  ~Rig() { (void)shell.wait_main_idle(); }

  void handle(hp::helper_output::Surface surface) {
    handle_surface_message(registry, app, commands, std::move(surface));
  }

  // The frame releases sent so far, as "generation/buffer/sequence".
  std::vector<std::string> releases() {
    std::vector<std::string> out;
    for (;;) {
      // Takes what is queued without waiting and stops at the first empty answer. Messages are
      // removed as they are read, so a second call returns the releases sent since the first.
      auto next = sent.try_recv();
      auto* message = std::get_if<RuntimeMessage>(&next);
      if (message == nullptr) return out;
      if (auto* release = std::get_if<hp::session_message::ReleaseFrame>(message))
        out.push_back(std::to_string(release->release.generation) + "/" + std::to_string(release->release.buffer_id) +
                      "/" + std::to_string(release->release.sequence));
    }
  }
  // Waits for a release the main thread sends.
  std::vector<std::string> wait_releases(std::size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when enough releases have come or after ten seconds, so a missing release gives a short
    // list and not a hang. A 100 ms timeout only starts another round.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto next = sent.recv_timeout(std::chrono::milliseconds(100));
      if (auto* message = std::get_if<RuntimeMessage>(&next))
        if (auto* release = std::get_if<hp::session_message::ReleaseFrame>(message))
          out.push_back(std::to_string(release->release.generation) + "/" +
                        std::to_string(release->release.buffer_id) + "/" +
                        std::to_string(release->release.sequence));
    }
    return out;
  }
  // The shell keeps its events, so unlike releases() this list goes on growing and holds the
  // earlier errors too.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& event : shell.events_named("native-video-runtime-error")) out.push_back(event.payload.get<std::string>());
    return out;
  }
};

TEST(NativeVideoRuntimeSurfaces, RefusedSurfacesCloseTheirDescriptorsAndSayWhy) {
  struct Case {
    const char* name;
    sc::SurfaceDescriptor descriptor;
    std::size_t fds;
    const char* error;
  };
  auto empty_node = dmabuf_descriptor(G, 1);
  empty_node.producer_drm_node = "";
  auto no_node = dmabuf_descriptor(G, 1);
  no_node.producer_drm_node.reset();
  auto no_layout = dmabuf_descriptor(G, 1);
  no_layout.dmabuf.reset();
  auto bad_size = dmabuf_descriptor(G, 1);
  bad_size.width = 0;
  // In the last case the descriptor announces one object while the packet brings two descriptors,
  // and both have to be closed.
  const std::vector<Case> cases = {
      {"empty node", empty_node, 1, "DMA-BUF descriptor is missing its producer DRM node"},
      {"no node", no_node, 1, "DMA-BUF descriptor is missing its producer DRM node"},
      {"no layout", no_layout, 1, "DMA-BUF descriptor is missing object/layer metadata"},
      {"descriptor check", bad_size, 1, "surface dimensions are outside the supported range"},
      {"descriptor count", dmabuf_descriptor(G, 1), 2, "DMA-BUF descriptor expected 1 object descriptors, received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Counted after the rig is built and before the packet's descriptors are opened, so an equal
    // count afterwards means that the refusal closed them.
    const auto before = test::open_descriptor_count();
    rig.handle(created(c.descriptor, c.fds));
    EXPECT_EQ(test::open_descriptor_count(), before);
    EXPECT_EQ(rig.errors(), std::vector<std::string>{c.error});
    // A refused surface does not even set the registry's generation, so it cannot make later
    // surfaces look stale.
    EXPECT_FALSE(rig.registry.generation.has_value());
    EXPECT_TRUE(rig.registry.surfaces.empty());
  }
}

TEST(NativeVideoRuntimeSurfaces, RegistrationFollowsTheNewestGenerationAndKeepsLeasedSurfaces) {
  DmabufRegistry registry;
  const auto before = test::open_descriptor_count();
  // There is no rig here, so the registry judges by its own generation, and the first surface sets
  // it to 5.
  ASSERT_TRUE(register_dmabuf_surface(registry, sc::SurfaceCreated{dmabuf_descriptor(5, 1)}, memfds(1)));
  ASSERT_TRUE(register_dmabuf_surface(registry, sc::SurfaceCreated{dmabuf_descriptor(5, 2)}, memfds(1)));
  EXPECT_EQ(register_dmabuf_surface(registry, sc::SurfaceCreated{dmabuf_descriptor(4, 3)}, memfds(1)).error(),
            "stale DMA-BUF surface generation");
  EXPECT_EQ(registry.surfaces.size(), 2u);

  // A second announcement of a free buffer replaces it, closing the old descriptor.
  const int old_fd = registry.surfaces.at(1).fds.front().get();
  ASSERT_TRUE(register_dmabuf_surface(registry, sc::SurfaceCreated{dmabuf_descriptor(5, 1)}, memfds(1)));
  EXPECT_NE(registry.surfaces.at(1).fds.front().get(), -1);
  // Two surfaces with one descriptor each. The refused and the replaced surface are closed, or the
  // count would be higher. Descriptor numbers prove nothing here, since a closed one can be given
  // out again.
  EXPECT_EQ(test::open_descriptor_count(), before + 2);
  (void)old_fd;

  registry.surfaces.at(2).lease = DmabufLease{9, memfd("fence")};
  // A leased buffer is still being read by its consumer, so a new announcement for it must be
  // refused and the lease left as it was.
  EXPECT_EQ(register_dmabuf_surface(registry, sc::SurfaceCreated{dmabuf_descriptor(5, 2)}, memfds(1)).error(),
            "cannot replace a consumer-owned DMA-BUF surface");
  EXPECT_EQ(registry.surfaces.at(2).lease->sequence, 9u);
  // Two surface descriptors and the lease's fence make three. The descriptor of the refused
  // surface is not among them.
  EXPECT_EQ(test::open_descriptor_count(), before + 3);

  EXPECT_EQ(register_dmabuf_surface(registry, sc::SurfaceCreated{shm_descriptor(5, 7)}, memfds(1)).error(),
            "DMA-BUF consumer received a non-DMA-BUF surface");
  EXPECT_EQ(register_dmabuf_surface(registry, sc::FrameReady{}, {}).error(), "expected a surface-created message");

  // A newer generation clears the registry first (the lease's fence closes with it).
  ASSERT_TRUE(register_dmabuf_surface(registry, sc::SurfaceCreated{dmabuf_descriptor(6, 3)}, memfds(1)));
  EXPECT_EQ(registry.generation, 6u);
  EXPECT_EQ(registry.surfaces.size(), 1u);
  // The two old surfaces and the fence are closed, three descriptors in all, and the new surface's
  // one is what remains.
  EXPECT_EQ(test::open_descriptor_count(), before + 1);

  clear(registry);
  EXPECT_FALSE(registry.generation.has_value());
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(NativeVideoRuntimeSurfaces, RefusedFramesAreReleasedAndReported) {
  Rig rig;
  // The surface is known and free, so the refusals that follow come from the frames themselves.
  rig.handle(created(dmabuf_descriptor(G, 1)));
  ASSERT_TRUE(rig.errors().empty());
  const auto before = test::open_descriptor_count();

  // Claims a fence but brings no descriptor. The next frame does the opposite, and both are
  // refused because flag and count must agree.
  rig.handle(frame(G, 1, 1, 0.04, true, 0));
  rig.handle(frame(G, 1, 2, 0.04, false, 1));
  rig.handle(frame(G, 1, 3, -0.5));
  rig.handle(frame(G, 1, 4, std::numeric_limits<double>::infinity()));
  // A refused frame is still released, since the helper would otherwise wait for a buffer that
  // nobody holds. "4/1/3" is generation 4, buffer 1, sequence 3.
  EXPECT_EQ(rig.releases(), (std::vector<std::string>{"4/1/1", "4/1/2", "4/1/3", "4/1/4"}));
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{"frame-ready expected 1 fence descriptors, received 0",
                                                    "frame-ready expected 0 fence descriptors, received 1",
                                                    "frame-ready timestamp must be finite and non-negative",
                                                    "frame-ready timestamp must be finite and non-negative"}));
  EXPECT_FALSE(rig.registry.surfaces.at(1).lease.has_value());
  // The unannounced descriptor that came with sequence 2 has been closed too.
  EXPECT_EQ(test::open_descriptor_count(), before);

  // Negative zero is a valid timestamp.
  rig.handle(frame(G, 1, 5, -0.0));
  // Minus zero compares equal to zero, so it passes the non-negative check. The frame is released
  // without a fifth error.
  EXPECT_EQ(rig.releases(), std::vector<std::string>{"4/1/5"});
  EXPECT_EQ(rig.errors().size(), 4u);

  // The checks behind the registry's own lookup, called directly.
  EXPECT_EQ(consume_dmabuf_frame(rig.registry, rig.app, sc::FrameReady{{G, 9, 6, 0.1, false}}, {}).error(),
            "DMA-BUF frame references an unknown surface");
  // Frame generation 5 against the registry's 4: a newer frame is refused just like an older one,
  // because the two must be equal.
  EXPECT_EQ(consume_dmabuf_frame(rig.registry, rig.app, sc::FrameReady{{G + 1, 1, 6, 0.1, false}}, {}).error(),
            "stale DMA-BUF frame generation");
  EXPECT_EQ(consume_dmabuf_frame(rig.registry, rig.app, sc::SurfaceCreated{}, {}).error(),
            "expected a frame-ready message");
  rig.registry.surfaces.at(1).lease = DmabufLease{7, {}};
  // A buffer has one lease at a time. Accepting sequence 8 would overwrite the lease for sequence
  // 7 and lose track of the frame in use.
  EXPECT_EQ(consume_dmabuf_frame(rig.registry, rig.app, sc::FrameReady{{G, 1, 8, 0.1, false}}, {}).error(),
            "DMA-BUF surface already has a consumer lease");
}

TEST(NativeVideoRuntimeSurfaces, StalePacketsGoBackSilently) {
  Rig rig;
  const auto before = test::open_descriptor_count();
  // The release carries the frame's own generation, 3, and not the current one, so the helper can
  // match it to what it sent.
  rig.handle(frame(G - 1, 1, 3, 0.04, true, 1));
  rig.handle(created(dmabuf_descriptor(G - 1, 1)));
  // A generation ahead of the current one is dropped as well, so the test is for equality and not
  // only for age.
  rig.handle(created(shm_descriptor(G + 1, 2)));
  // Only the frame is answered. A dropped surface is not on loan, so closing its descriptors is
  // enough.
  EXPECT_EQ(rig.releases(), std::vector<std::string>{"3/1/3"});
  EXPECT_TRUE(rig.shell.events().empty());
  EXPECT_TRUE(rig.registry.surfaces.empty());
  ASSERT_TRUE(rig.shell.wait_main_idle());
  EXPECT_TRUE(rig.standin->calls().empty());
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(NativeVideoRuntimeSurfaces, WithoutAPresentationEveryFrameIsLeasedAndReturnedAtOnce) {
  Rig rig;
  test::LogCapture log;
  rig.handle(created(dmabuf_descriptor(G, 1)));
  // The frames all use buffer 1, which works only because each lease is given back before the next
  // frame arrives. A lease left behind would have the following frame refused.
  for (std::uint64_t sequence = 1; sequence <= 240; ++sequence) rig.handle(frame(G, 1, sequence));
  const auto releases = rig.releases();
  ASSERT_EQ(releases.size(), 240u);
  EXPECT_EQ(releases.back(), "4/1/240");
  EXPECT_TRUE(rig.errors().empty());
  EXPECT_EQ(rig.registry.consumed_frames, 240u);
  std::vector<std::string> lines;
  for (const auto& line : log.matching("DMA-BUF registry consumed")) lines.push_back(line.message);
  // The count is logged for the first frame and then for each 120th, so 240 frames give three
  // lines.
  EXPECT_EQ(lines, (std::vector<std::string>{"[NativeVideo] DMA-BUF registry consumed 1 frames",
                                             "[NativeVideo] DMA-BUF registry consumed 120 frames",
                                             "[NativeVideo] DMA-BUF registry consumed 240 frames"}));
  ASSERT_TRUE(rig.shell.wait_main_idle());
  EXPECT_TRUE(rig.standin->calls().empty());  // no import was asked for
}

TEST(NativeVideoRuntimeSurfaces, AnImportedFirstFrameSwitchesThePresentation) {
  Rig rig;
  test::LogCapture log;
  // The switch to native video starts from the preparing state of the same generation.
  rig.state->state.with([](PresentationState& s) { s.presentation = presentation::PreparingNative{G}; });
  // An attached presentation is what makes the registry ask for an import. Without it, frames are
  // returned straight away.
  rig.standin->set_attached(true);
  rig.handle(created(dmabuf_descriptor(G, 1)));
  rig.handle(frame(G, 1, 1, 0.0, true, 1));
  rig.handle(frame(G, 1, 2));
  EXPECT_EQ(rig.releases(), (std::vector<std::string>{"4/1/1", "4/1/2"}));
  EXPECT_TRUE(rig.errors().empty());
  const auto snapshots = rig.shell.events_named("native-video-snapshot");
  // Two frames were imported, but only the first changes the presentation, so there is one
  // snapshot.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].payload["presentation"], "native_video");
  EXPECT_TRUE(log.contains("[NativeVideo] GTK DMA-BUF first frame rendered for generation 4"));
  ASSERT_TRUE(rig.standin->wait_for_call("first_dmabuf 4"));
  EXPECT_EQ(rig.standin->calls(), (std::vector<std::string>{"import 4", "first_dmabuf 4", "import 4"}));
}

// A failed import must undo the lease completely: fence closed, frame released and buffer free,
// with the surface itself still registered.
TEST(NativeVideoRuntimeSurfaces, AFailedImportGivesItsLeaseBack) {
  Rig rig;
  rig.standin->set_attached(true);
  rig.standin->answer_imports(PresentationStandIn::Answer::Fail, "EGL image import failed: 0x3003");
  rig.handle(created(dmabuf_descriptor(G, 1)));
  // Taken with the surface already registered, so the fence of the next frame is the one
  // descriptor that could be left over.
  const auto before = test::open_descriptor_count();
  rig.handle(frame(G, 1, 1, 0.0, true, 1));
  EXPECT_EQ(rig.releases(), std::vector<std::string>{"4/1/1"});
  EXPECT_EQ(rig.errors(), std::vector<std::string>{"EGL image import failed: 0x3003"});
  EXPECT_FALSE(rig.registry.surfaces.at(1).lease.has_value());
  EXPECT_EQ(test::open_descriptor_count(), before);  // the fence closed with the lease

  // The buffer is still the helper's to use: the next frame imports.
  rig.standin->answer_imports(PresentationStandIn::Answer::Succeed);
  // The surface does not have to be announced again after the failure. The error count stays at 1,
  // the one from the first frame.
  rig.handle(frame(G, 1, 2));
  EXPECT_EQ(rig.releases(), std::vector<std::string>{"4/1/2"});
  EXPECT_EQ(rig.errors().size(), 1u);
}

TEST(NativeVideoRuntimeSurfaces, AnUnansweredImportTimesOutAndTheJobKeepsItsOwnDescriptors) {
  Rig rig;
  rig.standin->set_attached(true);
  rig.standin->answer_imports(PresentationStandIn::Answer::Never);
  rig.handle(created(dmabuf_descriptor(G, 1)));
  // Just the number, kept for comparison. The registry still owns the descriptor.
  const int registry_fd = rig.registry.surfaces.at(1).fds.front().get();
  const auto before = test::open_descriptor_count();
  // This call blocks until the wait for the import gives up. The frame is then released and the
  // lease dropped, although the job itself is still pending.
  rig.handle(frame(G, 1, 1));
  EXPECT_EQ(rig.releases(), std::vector<std::string>{"4/1/1"});
  EXPECT_EQ(rig.errors(), std::vector<std::string>{"DMA-BUF import timed out: timed out waiting on channel"});
  EXPECT_FALSE(rig.registry.surfaces.at(1).lease.has_value());

  auto imports = rig.standin->take_imports();
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(imports[0].object_fds.size(), 1u);
  const int job_fd = imports[0].object_fds[0].get();
  // The job holds a duplicate: another number for the same memory, which accounts for the one
  // extra descriptor counted below.
  EXPECT_NE(job_fd, registry_fd);
  EXPECT_EQ(test::open_descriptor_count(), before + 1);
  // A plain dup() would clear this flag, and a helper started later would then inherit the
  // descriptor and keep the memory alive.
  EXPECT_NE(::fcntl(job_fd, F_GETFD) & FD_CLOEXEC, 0);

  // The registry goes (as on a new generation); the frame the main thread holds stays readable.
  clear(rig.registry);
  EXPECT_FALSE(is_open(registry_fd));
  EXPECT_TRUE(is_open(job_fd));
  imports.clear();
  EXPECT_FALSE(is_open(job_fd));
  // The earlier count included the registry's descriptor. That one and the job's copy are both
  // closed now, which leaves one fewer.
  EXPECT_EQ(test::open_descriptor_count(), before - 1);
}

TEST(NativeVideoRuntimeSurfaces, SharedMemorySurfacesGoToTheMainThreadAndClearTheRegistry) {
  Rig rig;
  test::LogCapture log;
  rig.handle(created(dmabuf_descriptor(G, 1)));
  // Includes the one descriptor of the registered DMA-BUF surface.
  const auto before = test::open_descriptor_count();
  rig.handle(created(shm_descriptor(G, 2)));
  // The new surface has the same generation, so it is the change of kind that empties the registry
  // here.
  EXPECT_TRUE(rig.registry.surfaces.empty());
  EXPECT_FALSE(rig.registry.generation.has_value());
  // The format is logged as a number: the letters Y, U, 1 and 2 are the bytes 0x59, 0x55, 0x31 and
  // 0x32, lowest byte first, which gives 0x32315559.
  EXPECT_TRUE(log.contains("[NativeVideo] registering SHM surface buffer=2 fourcc=0x32315559 planes=3"));
  // The old DMA-BUF buffer's frame is now an ordinary frame for the main thread, which releases it.
  rig.handle(frame(G, 1, 1));
  rig.handle({sc::FrameRelease{{G, 2, 1}}, {}});
  // Three packets reach the main thread: the shared-memory surface, the frame and the release.
  ASSERT_TRUE(rig.standin->wait_for_call("surface 4", 3));
  // The release comes from the main thread, so it is waited for and not just read from the queue.
  EXPECT_EQ(rig.wait_releases(1), std::vector<std::string>{"4/1/1"});
  ASSERT_TRUE(rig.shell.wait_main_idle());
  EXPECT_EQ(test::open_descriptor_count(), before - 1);  // the DMA-BUF surface's descriptor went with the clear
  EXPECT_TRUE(rig.errors().empty());
}

TEST(NativeVideoRuntimeSurfaces, AMainLoopThatIsGoneReleasesTheFrameAndSaysSo) {
  Rig rig;
  rig.shell.close_main_loop();
  test::LogCapture log;
  const auto before = test::open_descriptor_count();
  // Buffer 3 is not in the registry, so the frame is meant for the main thread. Scheduling fails,
  // and the frame and its descriptor have to be dealt with on this side.
  rig.handle(frame(G, 3, 8, 0.0, false, 1));
  rig.handle(created(shm_descriptor(G, 2)));
  // Both packets report the failure, but only the frame has a buffer to give back, so there are
  // two errors and one release.
  EXPECT_EQ(rig.releases(), std::vector<std::string>{"4/3/8"});
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{"failed to schedule GTK surface message: the main loop has ended",
                                                    "failed to schedule GTK surface message: the main loop has ended"}));
  EXPECT_TRUE(log.contains("[NativeVideo] GTK surface scheduling failed: the main loop has ended"));
  EXPECT_EQ(test::open_descriptor_count(), before);
}

}  // namespace
}  // namespace quillmarsh::native_video::commands
