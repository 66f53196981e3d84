// The helper session with the real helper program (quillmarsh-native-video, built next to the program): a
// clip played to its end with its frames checked against ffmpeg's own decode, the surface pool's leases, and
// the helper's answers to media and lines it cannot read. Clips are made at test time with ffmpeg.
#include "native_video/helper_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "native_video/launch_guard.h"
#include "support/native_helper_session.h"
#include "support/temp_dir.h"
#include "util/process.h"

using namespace quillmarsh;
using namespace std::chrono_literals;
using test::NativeHelperSession;
namespace hp = native_video::helper_process;
namespace sc = native_video::surface_channel;

namespace {

// Runs ffmpeg to completion, overwriting earlier output and printing errors only, so its stderr
// can serve as the failure message. The function returns void because ASSERT needs that, and a
// failed ASSERT leaves only this function: the caller continues with the failure recorded.
void run_ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = util::process::run(util::process::Options{.argv = argv});
  ASSERT_TRUE(result.success()) << result.err;
}

// A 2 s single-colour 320x240 H.264 clip tagged BT.709, and ffmpeg's decode of its first frame.
void make_colour_clip(const std::filesystem::path& clip, const std::filesystem::path& reference, int seconds = 2) {
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x3366cc:s=320x240:r=25:d=" + std::to_string(seconds), "-vf",
              "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-colorspace", "bt709", "-color_primaries",
              "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:v", "libx264", clip.string()});
  // One raw frame without padding: for 320x240 that is 76800 luma bytes followed by two chroma
  // planes of 19200 bytes each.
  run_ffmpeg({"-i", clip.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", reference.string()});
}

bool helper_built() { return std::filesystem::exists(test::native_video_helper_path()); }

// The helper is a target of the same build; a build without it (no GStreamer headers) cannot run these.
#define REQUIRE_HELPER() \
  if (!helper_built()) GTEST_SKIP() << "the helper program is not built: " << test::native_video_helper_path()

struct Samples {
  // Samples are bytes from 0 to 255, so -1 marks a surface that could not be sized or mapped.
  int y = -1, u = -1, v = -1;
};

// The samples at (x, y) of a mapped YU12 surface.
Samples sample(int fd, const sc::SurfaceDescriptor& descriptor, std::uint32_t x, std::uint32_t y) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) return {};
  // Maps the whole object for reading; the descriptor stays with the caller, and the mapping is
  // undone before returning.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return {};
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  const auto& planes = descriptor.planes;
  Samples samples;
  // Rows are stride bytes apart, and the two chroma planes have half the width and height. At
  // (160, 120) with strides 320 and 160, luma lies 120 * 320 + 160 = 38560 bytes into its plane
  // and chroma 60 * 160 + 80 = 9680 bytes into each of the others.
  samples.y = bytes[planes[0].offset + y * planes[0].stride + x];
  samples.u = bytes[planes[1].offset + (y / 2) * planes[1].stride + x / 2];
  samples.v = bytes[planes[2].offset + (y / 2) * planes[2].stride + x / 2];
  ::munmap(mapped, static_cast<std::size_t>(info.st_size));
  return samples;
}

// Reads the same three samples from a tightly packed file, where the planes follow one another and
// rows have no padding, so the width takes the place of the stride.
Samples reference_samples(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                          std::uint32_t x, std::uint32_t y) {
  const std::string raw = test::read_file(path);
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const std::size_t chroma = luma / 4;
  const std::size_t at = (y / 2) * (width / 2) + x / 2;
  // For (160, 120) these are bytes 38560, 86480 and 105680. The casts matter where char is signed:
  // a sample of 200 would otherwise come out as -56.
  return {static_cast<unsigned char>(raw[y * width + x]), static_cast<unsigned char>(raw[luma + at]),
          static_cast<unsigned char>(raw[luma + chroma + at])};
}

// What the helper has announced so far, by buffer id. A buffer's descriptor arrives once with its
// announcement, so it must be kept open here for the frames that later refer to it only by id.
struct Surfaces {
  std::map<std::uint32_t, sc::SurfaceDescriptor> descriptors;
  std::map<std::uint32_t, util::UniqueFd> fds;
};

}  // namespace

// Drives one playback from open to exit. The loop handles events and surface messages in whatever
// order they arrive, remembers what it has seen in three flags, and ends at the playback_ended
// event.
TEST(NativeHelperProgram, AClipPlaysToItsEndWithFramesMatchingFfmpegsDecode) {
  // Has to stand in the test body itself, since GTEST_SKIP returns from the function it appears
  // in.
  REQUIRE_HELPER();
  test::TempDir dir;
  const auto clip = dir / "colour.mp4";
  const auto reference = dir / "colour.yuv";
  make_colour_clip(clip, reference);
  const auto expected = reference_samples(reference, 320, 240, 160, 120);

  NativeHelperSession session(test::native_video_helper_path(), false, {});
  ASSERT_TRUE(session.reply().ok()) << session.reply().error();
  // The generation given here, 7, must come back in the media, end and frame messages checked
  // below.
  session.command(hp::command::OpenMedia{7, -5, clip.string(), 0.0, true});

  Surfaces surfaces;
  bool opened = false, framed = false, ended = false;
  // An overall limit on top of the 5 s allowed for each output, so a helper that keeps talking
  // without finishing cannot hold the test forever.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto output = session.next(5s);
    ASSERT_TRUE(output.has_value()) << "no output";
    if (auto* event = std::get_if<hp::helper_output::Event>(&*output)) {
      if (auto* media = std::get_if<hp::event::MediaOpened>(&event->event)) {
        EXPECT_EQ(media->generation, 7u);
        EXPECT_NEAR(media->duration, 2.0, 0.1);
        opened = true;
      } else if (auto* end = std::get_if<hp::event::PlaybackEnded>(&event->event)) {
        EXPECT_EQ(end->generation, 7u);
        ended = true;
      } else if (auto* fatal = std::get_if<hp::event::FatalError>(&event->event)) {
        FAIL() << "fatal_error: " << fatal->message;
      }
    } else if (auto* surface = std::get_if<hp::helper_output::Surface>(&*output)) {
      if (auto* created = std::get_if<sc::SurfaceCreated>(&surface->message)) {
        const auto& descriptor = created->descriptor;
        EXPECT_EQ(descriptor.handle_kind, sc::SurfaceHandleKind::SharedMemory);
        EXPECT_EQ(descriptor.fourcc, sc::FOURCC_YU12);
        EXPECT_EQ(descriptor.width, 320u);
        EXPECT_EQ(descriptor.height, 240u);
        ASSERT_EQ(descriptor.planes.size(), 3u);
        EXPECT_EQ(descriptor.planes[0].stride, 320u);
        EXPECT_EQ(descriptor.planes[1].stride, 160u);
        EXPECT_EQ(descriptor.planes[2].stride, 160u);
        // All three planes share one descriptor and are told apart by their offsets.
        ASSERT_EQ(surface->descriptors.size(), 1u);
        surfaces.descriptors[descriptor.buffer_id] = descriptor;
        // Takes ownership out of the message, so the descriptor outlives this pass of the loop.
        surfaces.fds[descriptor.buffer_id] = std::move(surface->descriptors[0]);
      } else if (auto* ready = std::get_if<sc::FrameReady>(&surface->message)) {
        const auto& frame = ready->frame;
        EXPECT_EQ(frame.generation, 7u);
        // The announcement must come before any frame on that buffer; without it there would be
        // nothing to map.
        ASSERT_TRUE(surfaces.fds.count(frame.buffer_id)) << "frame on an unannounced buffer " << frame.buffer_id;
        // Comparing one frame is enough to match the reference, which holds just the first frame
        // of a clip in a single colour.
        if (!framed) {
          const auto got = sample(surfaces.fds[frame.buffer_id].get(), surfaces.descriptors[frame.buffer_id], 160, 120);
          EXPECT_NEAR(got.y, expected.y, 2);
          EXPECT_NEAR(got.u, expected.u, 2);
          EXPECT_NEAR(got.v, expected.v, 2);
          framed = true;
        }
        // Sent only after sampling, because a released buffer may be written again by the helper.
        session.send(hp::session_message::ReleaseFrame{{frame.generation, frame.buffer_id, frame.sequence}});
      }
    } else {
      FAIL() << "the run ended early";
    }
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(framed);
  // The loop also stops at its deadline, so this tells a finished playback from one that ran out
  // of time.
  ASSERT_TRUE(ended);
  const auto asked = std::chrono::steady_clock::now();
  session.shutdown();
  const auto final_output = session.final_output(5s);
  ASSERT_TRUE(final_output.has_value());
  const auto* exited = std::get_if<hp::helper_output::Exited>(&*final_output);
  ASSERT_NE(exited, nullptr);
  EXPECT_TRUE(exited->success);
  // Stricter than the 5 s wait above: an exit after 3 s would be received but still fail.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// Tests the lease on a buffer in two phases: hold back the frames for a while and see no buffer
// come round twice, then release them and see frames flow again.
TEST(NativeHelperProgram, ABufferIsReusedOnlyAfterItsFrameComesBack) {
  REQUIRE_HELPER();
  test::TempDir dir;
  const auto clip = dir / "long.mp4";
  const auto reference = dir / "long.yuv";
  // Ten seconds of video, so the clip is still far from its end when the 2 s without releases are
  // over.
  make_colour_clip(clip, reference, 10);

  NativeHelperSession session(test::native_video_helper_path(), false, {});
  ASSERT_TRUE(session.reply().ok()) << session.reply().error();
  session.command(hp::command::OpenMedia{1, 1, clip.string(), 0.0, true});

  std::set<std::uint32_t> announced;
  std::map<std::uint32_t, sc::SurfaceFrameRelease> held;  // buffer -> its unreleased frame
  bool reused_unreleased = false;
  // Records announcements and frames, and returns false for an output that is neither an event nor
  // a surface message, which both loops treat as the end of the run. A frame on a buffer still in
  // the held map means it was reused too early.
  auto take = [&](hp::HelperOutput& output) -> bool {
    auto* surface = std::get_if<hp::helper_output::Surface>(&output);
    if (surface == nullptr) return std::holds_alternative<hp::helper_output::Event>(output);
    if (auto* created = std::get_if<sc::SurfaceCreated>(&surface->message)) announced.insert(created->descriptor.buffer_id);
    if (auto* ready = std::get_if<sc::FrameReady>(&surface->message)) {
      const auto& frame = ready->frame;
      if (held.count(frame.buffer_id)) reused_unreleased = true;
      held[frame.buffer_id] = {frame.generation, frame.buffer_id, frame.sequence};
    }
    return true;
  };
  // Nothing is released for 2 s of playback.
  const auto hold_until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < hold_until) {
    // The cast drops fractions of a millisecond, so the extra 1 ms avoids a zero wait in the last
    // moments. No output is fine here, because frames may stop while their buffers are held.
    auto output = session.next(std::chrono::duration_cast<std::chrono::milliseconds>(hold_until - std::chrono::steady_clock::now()) + 1ms);
    if (output) {
      ASSERT_TRUE(take(*output)) << "the run ended early";
    }
  }
  EXPECT_FALSE(reused_unreleased);
  EXPECT_LE(announced.size(), 4u);
  // Without at least one held frame the checks above would pass without having tested anything.
  ASSERT_FALSE(held.empty());
  for (const auto& [buffer, release] : held) session.send(hp::session_message::ReleaseFrame{release});
  // Must be emptied before reading on, or a proper reuse of a released buffer would be counted as
  // a violation.
  held.clear();
  // Frames come again.
  bool again = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!again && std::chrono::steady_clock::now() < deadline) {
    auto output = session.next(5s);
    ASSERT_TRUE(output.has_value());
    if (auto* surface = std::get_if<hp::helper_output::Surface>(&*output))
      again = std::holds_alternative<sc::FrameReady>(surface->message);
    // Frames of this phase are recorded as well and not released, so an early reuse is still
    // caught after the restart.
    ASSERT_TRUE(take(*output));
  }
  EXPECT_TRUE(again);
  EXPECT_FALSE(reused_unreleased);
  EXPECT_LE(announced.size(), 4u);
}

namespace {

// The helper started directly, so that the test can write lines no command writer would.
struct DirectHelper {
  // The test talks to the helper through its stdin and stdout, while a background thread receives
  // surface messages and returns the frames. That thread keeps a pointer to this object and uses
  // its socket until the destructor has joined it.
  util::process::Child child;
  util::UniqueFd in, out, surface;
  // Output read but not yet returned as a line; it may end in the middle of one.
  std::string pending;
  std::thread releaser;
  // Set by the destructor and read by the releaser thread, hence atomic.
  std::atomic<bool> stop = false;

  DirectHelper() {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    surface = util::UniqueFd(pair[0]);
    // A local on purpose: the parent's copy of the child's end closes when the constructor
    // returns, so the socket can report end of file once the child is gone.
    util::UniqueFd child_end(pair[1]);
    util::process::Options options;
    options.argv = {test::native_video_helper_path().string()};
    options.stdin_mode = util::process::Input::Pipe;
    options.stdout_mode = util::process::Output::Pipe;
    options.stderr_mode = util::process::Output::Inherit;
    options.kill_on_drop = true;
    options.env = {{"QUILLMARSH_SURFACE_FD", std::string("3")}, {"QUILLMARSH_NATIVE_DMABUF", std::string("0")}};
    hp::prepare_helper_child(options, child_end.get());
    child = util::process::Child::spawn(options);
    in = child.take_stdin();
    out = child.take_stdout();
    // Every frame goes back at once.
    releaser = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!stop) {
        pollfd fd{surface.get(), POLLIN, 0};
        // The 50 ms limit lets the thread notice the stop flag even when no message arrives.
        if (::poll(&fd, 1, 50) <= 0) continue;
        // Every descriptor that came with it is closed as it goes.
        auto received = sc::receive_packet(surface.get(), buffer, 256);
        const auto* packet = std::get_if<sc::ReceivedPacket>(&received);
        // An unsuccessful receive or an empty one ends the thread, since there is nothing further
        // to return frames for.
        if (packet == nullptr || packet->bytes == 0) return;
        const auto got = packet->bytes;
        auto message = sc::decode_message(std::string_view(buffer.data(), got));
        if (!message.ok()) continue;
        // Only frames need an answer; the release repeats the frame's generation, buffer id and
        // sequence to identify it.
        if (auto* ready = std::get_if<sc::FrameReady>(&message.value())) {
          const auto release =
              sc::encode_frame_release(ready->frame.generation, ready->frame.buffer_id, ready->frame.sequence);
          ::send(surface.get(), release.data(), release.size(), MSG_NOSIGNAL);
        }
      }
    });
  }

  // The order matters. The thread is joined first, as destroying a joinable thread ends the
  // process. Closing stdin then gives the helper end of file, and if it has not exited within 5 s
  // its group is killed and the child reaped.
  ~DirectHelper() {
    stop = true;
    releaser.join();
    in.reset();
    if (!child.wait_for(5s)) {
      child.kill_group();
      child.wait();
    }
  }

  // Sends the text as it stands, so the caller supplies the newline, and expects a single write to
  // take the whole line.
  void write(const std::string& line) { ASSERT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size())); }

  // The next event line, decoded; nothing at the deadline or the end.
  std::optional<hp::NativeVideoEvent> next_event(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      // Lines already buffered are served before the deadline is looked at, so one read that
      // brought several events yields them over several calls.
      const auto feed = pending.find('\n');
      if (feed != std::string::npos) {
        const std::string line = pending.substr(0, feed);
        pending.erase(0, feed + 1);
        auto event = hp::parse_helper_event(line);
        // A line that does not decode is recorded as a test failure and then skipped, so it cannot
        // be mistaken for silence.
        EXPECT_TRUE(event.ok()) << line << ": " << event.error();
        if (event.ok()) return std::move(event).value();
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time is worked out
      // afresh and ends the wait if none is left.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Waits for one kind of event and discards the others on the way, so a test has to ask for
  // events in the order they are sent. Nothing is returned at the deadline or when the output
  // ends.
  template <class Event>
  std::optional<Event> wait_for(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) return std::nullopt;
      if (auto* wanted = std::get_if<Event>(&*event)) return *wanted;
    }
    return std::nullopt;
  }
};

}  // namespace

// Sends a file that is no video, then a line that is no JSON, and finally a good clip to the same
// process, which must still play it to the end.
TEST(NativeHelperProgram, BrokenMediaAndUnreadableLinesLeaveTheHelperReady) {
  REQUIRE_HELPER();
  test::TempDir dir;
  const auto broken = dir / "broken.mp4";
  test::write_file(broken, "this is a text file, not a video\n");
  const auto clip = dir / "good.mp4";
  make_colour_clip(clip, dir / "good.yuv");

  DirectHelper helper;
  helper.write(hp::encode_helper_command(hp::command::Hello{}));
  const auto ready = helper.wait_for<hp::event::Ready>(15s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->protocol_version, 1000u);

  helper.write(hp::encode_helper_command(hp::command::OpenMedia{8, 1, broken.string(), 0.0, true}));
  const auto fatal = helper.wait_for<hp::event::FatalError>(15s);
  ASSERT_TRUE(fatal.has_value());
  // The failure names the generation of the open that caused it.
  EXPECT_EQ(fatal->generation, std::optional<std::uint64_t>(8));
  EXPECT_FALSE(fatal->message.empty());

  helper.write("not json\n");
  const auto recoverable = helper.wait_for<hp::event::RecoverableError>(15s);
  ASSERT_TRUE(recoverable.has_value());
  // A line that cannot be parsed belongs to no generation, so the error must carry none, not the 8
  // of the media before it.
  EXPECT_EQ(recoverable->generation, std::nullopt);

  helper.write(hp::encode_helper_command(hp::command::OpenMedia{9, 2, clip.string(), 0.0, true}));
  const auto ended = helper.wait_for<hp::event::PlaybackEnded>(30s);
  ASSERT_TRUE(ended.has_value());
  // Generation 9 shows that this end belongs to the good clip and not to the broken one opened as
  // 8.
  EXPECT_EQ(ended->generation, 9u);
}
