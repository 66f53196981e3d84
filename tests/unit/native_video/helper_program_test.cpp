// The native video helper program itself, driven over its own three channels: commands on a pipe to its
// standard input, events from a pipe on its standard output, surface packets on a sequenced-packet socket placed
// on its descriptor 3. Clips are made at test time with ffmpeg's generated sources; reference pixels come from
// ffmpeg's own decode of the same frame, so no colour matrix is assumed.
#include "native_video/surface_channel.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Helper copies the list to build the environment of
// its child.
extern char** environ;

namespace quillmarsh::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// GStreamer's first start on a loaded machine scans its plugins; every first event gets this long.
constexpr milliseconds STARTUP{30000};
// The four characters "YU12" packed lowest byte first: 0x59, 0x55, 0x31, 0x32 give 0x32315559,
// which is 842093913.
constexpr uint32_t FOURCC_YU12 = 842093913;

// Blocks until ffmpeg exits and throws on failure, so a clip that could not be made ends the test
// before the helper is judged on it.
void ffmpeg(std::vector<std::string> arguments) {
  util::process::Options options;
  options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.timeout = seconds(120);
  auto result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("ffmpeg failed: " + result.start_error + result.err);
}

// A single-colour H.264 clip in MP4, tagged BT.709 narrow range.
void make_solid_clip(const std::filesystem::path& path, double seconds_long) {
  // The scale filter does the actual conversion to BT.709 narrow range; the -color options after
  // it only label the stream. At 25 frames a second a 2.0 second clip has 50 frames, 0.04 seconds
  // apart.
  ffmpeg({"-f", "lavfi", "-i", "color=c=0x3080c0:size=320x240:rate=25:duration=" + std::to_string(seconds_long),
          "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-colorspace", "bt709",
          "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:v", "libx264",
          path.string()});
}

void write_text(const std::filesystem::path& path, const std::string& text) { write_file(path, text); }

// A plain view of one announced buffer. Copies share the same mapping and descriptor, which
// Helper's destructor unmaps and closes once, so nothing else may free them. The memory stays null
// when no descriptor came with the message or mapping it failed.
struct Surface {
  Json descriptor;
  int fd = -1;
  const uint8_t* memory = nullptr;
  size_t size = 0;
};

// Generation and buffer_id together pick the surface; sequence tells successive frames in the same
// buffer apart. All three go back to the helper in the release message.
struct Frame {
  uint32_t buffer_id;
  uint64_t generation;
  uint64_t sequence;
  double pts_seconds;
};

// One running helper with the test at the other end of its channels.
class Helper {
 public:
  explicit Helper(const char* dmabuf = "1") {
    int input[2];
    int output[2];
    int channel[2];
    // Close-on-exec keeps the test's own pipe ends out of every child. A helper that inherited the
    // write end of its own standard input would never see end of file there, and the tests rely on
    // that to stop it.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
      throw std::runtime_error("cannot make the helper's channels");
    }
    // Above the three standard descriptors, so the child's dup2 onto 3 always copies (and clears close-on-exec).
    int child_channel = ::fcntl(channel[1], F_DUPFD_CLOEXEC, 10);
    ::close(channel[1]);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      // rfind with position 0 is a prefix test. Dropping inherited entries leaves exactly one
      // value for each variable, the one pushed below.
      if (text.rfind("QUILLMARSH_SURFACE_FD=", 0) == 0 || text.rfind("QUILLMARSH_NATIVE_DMABUF=", 0) == 0) continue;
      environment.push_back(text);
    }
    environment.push_back("QUILLMARSH_SURFACE_FD=3");
    environment.push_back(std::string("QUILLMARSH_NATIVE_DMABUF=") + dmabuf);
    // These pointers refer into the strings of `environment`, so that vector must not grow or
    // change until the spawn is done.
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    // The actions run in the child before the program starts. The duplicates at 0, 1 and 3 lose
    // close-on-exec and survive, while the originals are closed by it. Standard error is left as
    // the test's own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, child_channel, 3);
    std::string program = QUILLMARSH_NATIVE_VIDEO_HELPER;
    char* argv[] = {program.data(), nullptr};
    // posix_spawn returns the error number instead of setting errno, so the value is kept across
    // the closes below and turned into text afterwards.
    int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(child_channel);
    // The child's ends are already closed on this side, so end of file on stdout_ means that the
    // helper no longer holds its output open.
    stdin_ = input[1];
    stdout_ = output[0];
    channel_ = channel[0];
    if (failed != 0) throw std::runtime_error(std::string("cannot start the helper: ") + std::strerror(failed));
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }

  ~Helper() {
    close_input();
    // Once wait_exit has reaped the child its pid may belong to another process, so it must not be
    // signalled again. Otherwise the child is killed outright and waited for, which leaves no
    // zombie.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A mapping and its descriptor are independent: closing one does not free the other, so both
    // are undone here.
    for (auto& [id, surface] : surfaces_) {
      if (surface.memory) ::munmap(const_cast<uint8_t*>(surface.memory), surface.size);
      if (surface.fd >= 0) ::close(surface.fd);
    }
    ::close(stdout_);
    ::close(channel_);
  }

  // The object owns a process, descriptors and mappings; a copy would release them twice.
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Takes raw text, so a test can send lines that are not valid JSON. The newline ends the
  // command.
  void send_line(const std::string& line) {
    std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
      // A pipe may accept only part of the bytes, so the loop carries on from `done`. It reads no
      // events meanwhile.
      ssize_t written = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw std::runtime_error(std::string("writing a command failed: ") + std::strerror(errno));
      done += static_cast<size_t>(written);
    }
  }
  void send(const Json& command) { send_line(command.dump()); }

  // Has to come before the other commands in a test. It returns void because ASSERT_TRUE can only
  // be used in such a function.
  void hello() {
    send({{"type", "hello"}, {"protocol_version", 1000}});
    auto ready = wait_event([](const Json& event) { return event["type"] == "ready"; }, STARTUP);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["protocol_version"], 1000);
  }

  // Returns as soon as the command is written; callers wait for media_opened or fatal_error with
  // the same generation. Each test picks its own generation number and uses it to tell whose
  // events it is reading.
  void open(uint64_t generation, const std::filesystem::path& path, bool autoplay = true, double resume = 0.0) {
    send({{"type", "open_media"},
          {"generation", generation},
          {"item_id", -5},
          {"path", path.string()},
          {"resume_position", resume},
          {"autoplay", autoplay}});
  }

  // The socket keeps message boundaries, so the packet is the whole JSON text with no newline, and
  // a send of any other length is a failure.
  void release(const Frame& frame) {
    std::string text = Json{{"type", "frame_release"},
                            {"release",
                             {{"generation", frame.generation},
                              {"buffer_id", frame.buffer_id},
                              {"sequence", frame.sequence}}}}
                           .dump();
    // MSG_NOSIGNAL turns a helper that has gone away into a failed assertion here; without it
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(channel_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // The list has to be emptied along with the releases, or a later frame in one of these buffers
  // would be counted as a rewrite of a held one.
  void release_held() {
    for (const Frame& frame : held_) release(frame);
    held_.clear();
  }

  // Reads both channels until `accept` holds for an event or `within` has passed; every event and packet seen
  // on the way is kept.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& accept, milliseconds within = seconds(20)) {
    // Each event answers one wait at most, so waits for the same kind take successive events.
    size_t scanned = 0;
    // One deadline covers the whole call, so unrelated events arriving on the way do not extend
    // the wait.
    const auto deadline = Clock::now() + within;
    for (;;) {
      // The scan starts at the oldest event on each call, so an event that arrived before the call
      // still satisfies it. Tests can therefore wait for different kinds in any order.
      for (; scanned < events_.size(); ++scanned) {
        if (!taken_.count(scanned) && accept(events_[scanned])) {
          taken_.insert(scanned);
          return events_[scanned];
        }
      }
      // Checked only after the stored events are scanned, so the last events of a helper that has
      // exited are still found. After end of output no more can come, and waiting out the deadline
      // would be pointless.
      if (output_ended_ || Clock::now() >= deadline) return std::nullopt;
      pump(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    }
  }

  // Waits for `condition` about the helper's outputs, reading them meanwhile.
  bool wait_until(const std::function<bool()>& condition, milliseconds within) {
    const auto deadline = Clock::now() + within;
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left.
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      // The 50 millisecond cap gets the condition looked at again even when the helper is silent.
      pump(std::min<milliseconds>(milliseconds(50), std::chrono::duration_cast<milliseconds>(deadline - Clock::now())));
    }
    return true;
  }

  // End of input is the helper's signal to exit. Setting -1 makes a second call harmless, which
  // the destructor needs after a test has closed the input itself.
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status once the helper has exited within `within`, else none.
  std::optional<int> wait_exit(milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      int status = 0;
      // WNOHANG keeps this from blocking, so the loop can go on reading the helper's output. A
      // helper stuck on a full pipe could otherwise never reach its exit.
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        // Death by signal is reported the way shells do it: SIGKILL, number 9, gives 137. A result
        // of 0 therefore means a normal exit with status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pump(milliseconds(10));
    }
  }

  // Read afresh for each frame_ready. While it is false frames collect in held(), and setting it
  // back to true does not release those; release_held() does.
  bool auto_release = true;
  const std::vector<Json>& events() const { return events_; }
  const std::map<std::pair<uint64_t, uint32_t>, Surface>& surfaces() const { return surfaces_; }
  const std::vector<Frame>& frames() const { return frames_; }
  const std::vector<Frame>& held() const { return held_; }
  // A frame_ready naming a buffer whose previous frame the test had not released.
  int rewrites_of_held_buffers = 0;
  // Counts surface_created messages that carried exactly one descriptor. Equal to
  // surfaces().size() when each announced buffer came with its own.
  size_t descriptors_with_surface = 0;
  // Called with each frame_ready before it is released.
  std::function<void(const Frame&, const Surface&)> on_frame;

 private:
  // Waits once for either channel, then drains what is ready. This is the one place where output
  // is read, so events, frames and surfaces change only inside the waiting methods.
  void pump(milliseconds within) {
    // poll ignores a negative descriptor. Without this an output at end of file would report ready
    // every time and turn each wait into a busy loop.
    pollfd fds[2] = {{output_ended_ ? -1 : stdout_, POLLIN, 0}, {channel_, POLLIN, 0}};
    // A negative timeout would make poll wait for ever, so a deadline that has just passed is
    // raised to 0.
    int ready = ::poll(fds, 2, static_cast<int>(std::max<long>(0, within.count())));
    if (ready <= 0) return;
    // Any flag counts here, not just POLLIN: a hang-up alone must still lead to the read that
    // returns 0 and sets output_ended_.
    if (fds[0].revents) read_events();
    if (fds[1].revents & POLLIN) read_packets();
  }

  // Reads until the pipe is empty, which works because the constructor made stdout_ non-blocking;
  // the read that finds nothing returns -1 and ends the loop.
  void read_events() {
    char chunk[65536];
    for (;;) {
      ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) output_ended_ = true;
        return;
      }
      pending_.append(chunk, static_cast<size_t>(got));
      size_t newline;
      // A read can end in the middle of a line. After `{"a":1}`, a newline and `{"b"`, one event
      // is stored and `{"b"` waits in pending_ for the rest. A complete line that is not JSON
      // throws and fails the test.
      while ((newline = pending_.find('\n')) != std::string::npos) {
        events_.push_back(Json::parse(pending_.substr(0, newline)));
        pending_.erase(0, newline + 1);
      }
    }
  }

  void read_packets() {
    for (;;) {
      char data[65536];
      // There is room for five descriptors although one is expected, so surplus ones can be
      // received and closed below.
      auto received = native_video::surface_channel::receive_packet(channel_, data, CMSG_SPACE(sizeof(int) * 5), MSG_DONTWAIT);
      auto* packet = std::get_if<native_video::surface_channel::ReceivedPacket>(&received);
      // Any result other than a packet, as well as an empty packet, ends the drain until the next
      // poll.
      if (packet == nullptr || packet->bytes == 0) return;
      const auto got = packet->bytes;
      std::vector<int> descriptors;
      // release() takes the descriptor away from its wrapper, so from here on this method must
      // store or close each one.
      for (auto& fd : packet->fds) descriptors.push_back(fd.release());
      Json message = Json::parse(std::string(data, static_cast<size_t>(got)));
      if (message["type"] == "surface_created") {
        const Json& descriptor = message["descriptor"];
        Surface surface;
        surface.descriptor = descriptor;
        if (descriptors.size() == 1) ++descriptors_with_surface;
        if (!descriptors.empty()) {
          surface.fd = descriptors[0];
          struct stat info {};
          ::fstat(surface.fd, &info);
          surface.size = static_cast<size_t>(info.st_size);
          // A shared mapping shows what the helper writes into the buffer later, so one mapping
          // serves every frame placed there. It is read-only, so the test cannot alter the pixels.
          void* memory = ::mmap(nullptr, surface.size, PROT_READ, MAP_SHARED, surface.fd, 0);
          surface.memory = memory == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(memory);
        }
        for (size_t i = 1; i < descriptors.size(); ++i) ::close(descriptors[i]);
        // Keyed by generation as well as buffer_id, so equal buffer numbers in two media stay
        // separate surfaces.
        surfaces_[{descriptor["generation"].get<uint64_t>(), descriptor["buffer_id"].get<uint32_t>()}] = surface;
      } else {
        for (int fd : descriptors) ::close(fd);
      }
      if (message["type"] == "frame_ready") {
        const Json& ready = message["frame"];
        Frame frame{ready["buffer_id"].get<uint32_t>(), ready["generation"].get<uint64_t>(),
                    ready["sequence"].get<uint64_t>(), ready["pts_seconds"].get<double>()};
        // Runs before this frame joins held_, so it cannot match itself. With generation 3, buffer
        // 1 held, another frame_ready for generation 3, buffer 1 adds one.
        for (const Frame& waiting : held_) {
          if (waiting.generation == frame.generation && waiting.buffer_id == frame.buffer_id) ++rewrites_of_held_buffers;
        }
        frames_.push_back(frame);
        auto surface = surfaces_.find({frame.generation, frame.buffer_id});
        // The callback has to look at the pixels before the release below, after which the helper
        // is free to overwrite them. It is skipped for a buffer that has not been announced.
        if (on_frame && surface != surfaces_.end()) on_frame(frame, surface->second);
        if (auto_release) {
          release(frame);
        } else {
          held_.push_back(frame);
        }
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  int channel_ = -1;
  bool output_ended_ = false;
  std::string pending_;
  std::vector<Json> events_;
  // Indexes into events_ that have already answered a wait. Marking them instead of erasing keeps
  // events() a full log that tests can search afterwards.
  std::set<size_t> taken_;
  std::map<std::pair<uint64_t, uint32_t>, Surface> surfaces_;
  std::vector<Frame> frames_;
  std::vector<Frame> held_;
};

// Builds a matcher for wait_event. With a generation given, an event lacking that field does not
// match; contains() must come first because operator[] on a const object requires the key to
// exist.
std::function<bool(const Json&)> is(const std::string& type, std::optional<uint64_t> generation = std::nullopt) {
  return [type, generation](const Json& event) {
    if (event["type"] != type) return false;
    return !generation || (event.contains("generation") && event["generation"] == *generation);
  };
}

// Compares the centre pixel of each plane in the helper's memory with ffmpeg's decode of the first
// frame. The clip is one flat colour, so it does not matter which frame is sampled.
TEST(NativeVideoHelperProgram, SingleColourClipPlaysIntoSharedMemorySurfaces) {
  TempDir dir;
  const auto clip = dir / "solid.mp4";
  make_solid_clip(clip, 2.0);
  util::process::Options reference;
  reference.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", clip.string(), "-frames:v", "1",
                    "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"};
  reference.timeout = seconds(60);
  auto decoded = util::process::run(reference);
  ASSERT_TRUE(decoded.success()) << decoded.err;
  // A full luma plane plus two chroma planes of a quarter the size: 320 * 240 * 3 / 2 = 115200
  // bytes, with no padding.
  ASSERT_EQ(decoded.out.size(), 320u * 240u * 3u / 2u);
  // Luma is at 120 * 320 + 160 = 38560. The first chroma plane starts at 76800, giving 86480, and
  // the second at 96000, giving 105680. The cast to uint8_t keeps bytes above 127 from turning
  // negative.
  const int expected[3] = {static_cast<uint8_t>(decoded.out[120 * 320 + 160]),
                           static_cast<uint8_t>(decoded.out[320 * 240 + 60 * 160 + 80]),
                           static_cast<uint8_t>(decoded.out[320 * 240 + 160 * 120 + 60 * 160 + 80])};

  Helper helper("1");
  std::optional<std::array<int, 3>> sampled;
  helper.on_frame = [&](const Frame& frame, const Surface& surface) {
    // Only the first mapped frame of generation 7 is sampled; later ones return at once.
    if (sampled || frame.generation != 7 || !surface.memory) return;
    const Json& planes = surface.descriptor["planes"];
    std::array<int, 3> values{};
    const size_t rows[3] = {120, 60, 60};
    const size_t columns[3] = {160, 80, 80};
    for (int plane = 0; plane < 3; ++plane) {
      // Offset and stride come from the descriptor, so the reading follows the layout the helper
      // announced and not the packed one used for the reference.
      const size_t at = planes[plane]["offset"].get<size_t>() + rows[plane] * planes[plane]["stride"].get<size_t>() +
                        columns[plane];
      // An index past the end gives -1 instead of a bad read, and the comparison below then fails
      // unless the expected value is near zero.
      values[plane] = at < surface.size ? surface.memory[at] : -1;
    }
    sampled = values;
  };
  helper.hello();
  auto capabilities = helper.wait_event(is("capabilities_changed"));
  ASSERT_TRUE(capabilities);
  EXPECT_EQ((*capabilities)["zero_cpu_copy"], false);
  EXPECT_EQ((*capabilities)["copy_mode"], "shared_memory");
  EXPECT_EQ((*capabilities)["interpolation_engines"], Json::array());
  auto gpu_path = helper.wait_event(is("gpu_path_changed"));
  ASSERT_TRUE(gpu_path);
  EXPECT_EQ((*gpu_path)["zero_cpu_copy"], false);
  EXPECT_TRUE((*gpu_path)["fallback_reason"].is_string());

  helper.open(7, clip);
  auto opened = helper.wait_event(is("media_opened", 7), STARTUP);
  ASSERT_TRUE(opened);
  EXPECT_NEAR((*opened)["duration"].get<double>(), 2.0, 0.1);
  ASSERT_TRUE(helper.wait_event(is("first_frame_ready", 7)));
  ASSERT_TRUE(helper.wait_event(is("playback_ended", 7)));

  ASSERT_FALSE(helper.surfaces().empty());
  // The 50 frames have to share at most four buffers, which the automatic releases make possible.
  EXPECT_LE(helper.surfaces().size(), 4u);
  EXPECT_EQ(helper.descriptors_with_surface, helper.surfaces().size());
  for (const auto& [key, surface] : helper.surfaces()) {
    const Json& descriptor = surface.descriptor;
    EXPECT_EQ(descriptor["generation"], 7);
    EXPECT_EQ(descriptor["handle_kind"], "shared_memory");
    EXPECT_EQ(descriptor["fourcc"], FOURCC_YU12);
    EXPECT_EQ(descriptor["modifier"], 0);
    EXPECT_EQ(descriptor["width"], 320);
    EXPECT_EQ(descriptor["height"], 240);
    EXPECT_EQ(descriptor["color_space"], "bt709");
    EXPECT_EQ(descriptor["color_range"], "narrow");
    ASSERT_EQ(descriptor["planes"].size(), 3u);
    EXPECT_EQ(descriptor["planes"][0]["stride"], 320);
    EXPECT_EQ(descriptor["planes"][1]["stride"], 160);
    EXPECT_EQ(descriptor["planes"][2]["stride"], 160);
    // Only a lower bound, since the shared memory object may be larger than the picture.
    EXPECT_GE(surface.size, 320u * 240u * 3u / 2u);
  }
  ASSERT_FALSE(helper.frames().empty());
  EXPECT_EQ(helper.frames().front().generation, 7u);
  ASSERT_TRUE(sampled);
  // Allows a difference of two levels per plane between the two decodes.
  for (int plane = 0; plane < 3; ++plane) EXPECT_NEAR((*sampled)[plane], expected[plane], 2) << "plane " << plane;

  // The flags prove that each kind of event was seen at all; without them a loop that found no
  // diagnostics would pass unnoticed.
  bool diagnostics = false;
  bool state = false;
  for (const Json& event : helper.events()) {
    if (event["type"] == "diagnostics" && event["generation"] == 7) {
      diagnostics = true;
      EXPECT_EQ(event["surface_mode"], "shared_memory");
      EXPECT_EQ(event["zero_cpu_copy"], false);
    }
    if (event["type"] == "playback_state" && event["generation"] == 7) state = true;
  }
  EXPECT_TRUE(diagnostics);
  EXPECT_TRUE(state);

  const auto closed = Clock::now();
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
  EXPECT_LT(Clock::now() - closed, seconds(2));
}

// Holds every frame to use up the pool, then releases them and checks that delivery resumes with
// no new buffers.
TEST(NativeVideoHelperProgram, UnreleasedFramesAreNeverRewrittenAndThePoolStaysAtFour) {
  TempDir dir;
  const auto clip = dir / "long.mp4";
  make_solid_clip(clip, 8.0);
  Helper helper("0");
  // Set before anything is opened, so not even the first frame is released.
  helper.auto_release = false;
  helper.hello();
  helper.open(3, clip);
  ASSERT_TRUE(helper.wait_event(is("first_frame_ready", 3), STARTUP));
  const auto first_frame = Clock::now();
  // Nothing is released for two seconds; the helper drops what it cannot place and says so.
  ASSERT_TRUE(helper.wait_event(
      [&](const Json& event) {
        return event["type"] == "diagnostics" && event["dropped_frames"].get<uint64_t>() > 0 &&
               Clock::now() - first_frame >= seconds(2);
      },
      seconds(20)));
  EXPECT_LE(helper.surfaces().size(), 4u);
  EXPECT_EQ(helper.rewrites_of_held_buffers, 0);
  EXPECT_LE(helper.held().size(), 4u);
  // The mark to beat: only a frame numbered above it shows that delivery has started again.
  const uint64_t last_sequence = helper.frames().back().sequence;

  // Switched on before the next wait reads any packets, or the new frames would be held too and
  // the pool would fill again.
  helper.auto_release = true;
  helper.release_held();
  ASSERT_TRUE(helper.wait_until(
      [&] { return !helper.frames().empty() && helper.frames().back().sequence > last_sequence; }, seconds(20)));
  EXPECT_EQ(helper.rewrites_of_held_buffers, 0);
  EXPECT_LE(helper.surfaces().size(), 4u);
  for (const auto& [key, surface] : helper.surfaces()) EXPECT_EQ(surface.descriptor["generation"], 3);

  // Closing the input mid-play still ends the helper at once.
  const auto closed = Clock::now();
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
  EXPECT_LT(Clock::now() - closed, seconds(2));
}

TEST(NativeVideoHelperProgram, BadInputIsReportedAndTheNextMediaPlays) {
  TempDir dir;
  const auto broken = dir / "broken.mp4";
  write_text(broken, "this is a text file, not a video\n");
  const auto clip = dir / "solid.mp4";
  make_solid_clip(clip, 1.0);
  Helper helper("0");
  helper.hello();

  // `names` is text the error message has to contain, so the report points at what was wrong with
  // the line.
  struct Case {
    std::string line;
    std::string names;
  };
  // In order: not JSON, JSON but no object, no type, an unknown type, a missing argument, and an
  // argument of the wrong type.
  const std::vector<Case> bad_lines = {
      {"not json", "JSON"},
      {"[1,2]", "object"},
      {R"({"generation":1})", "type"},
      {R"({"type":"rewind"})", "rewind"},
      {R"({"type":"seek"})", "position"},
      {R"({"type":"set_paused","paused":"yes"})", "paused"},
  };
  for (const Case& bad : bad_lines) {
    helper.send_line(bad.line);
    // Each wait uses up one event, so six bad lines need six separate errors; one report cannot
    // answer for two lines.
    auto error = helper.wait_event(is("recoverable_error"));
    ASSERT_TRUE(error) << bad.line;
    EXPECT_TRUE(!error->contains("generation") || (*error)["generation"].is_null()) << bad.line;
    EXPECT_NE((*error)["message"].get<std::string>().find(bad.names), std::string::npos)
        << bad.line << ": " << (*error)["message"];
  }

  helper.open(8, broken);
  // Unreadable media is fatal for its generation only: the same process must go on to play
  // generation 9.
  auto fatal = helper.wait_event(is("fatal_error", 8), STARTUP);
  ASSERT_TRUE(fatal);
  EXPECT_FALSE((*fatal)["message"].get<std::string>().empty());

  helper.open(9, clip);
  ASSERT_TRUE(helper.wait_event(is("media_opened", 9), STARTUP));
  ASSERT_TRUE(helper.wait_event(is("playback_ended", 9)));
  for (const Json& event : helper.events()) EXPECT_FALSE(event["type"] == "fatal_error" && event["generation"] == 9);
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
}

// Sends the commands in one batch, then uses a request that must be refused as a marker for the
// end of their handling.
TEST(NativeVideoHelperProgram, AcceptsEveryCommandKind) {
  TempDir dir;
  const auto clip = dir / "solid.mp4";
  make_solid_clip(clip, 4.0);
  const auto subtitles = dir / "extra.srt";
  // The cue lasts ten seconds and so covers the whole four second clip; the line is due wherever
  // the seek lands.
  write_text(subtitles, "1\n00:00:00,000 --> 00:00:10,000\nExternal line\n\n");
  Helper helper("0");
  helper.hello();
  helper.open(4, clip, false);
  ASSERT_TRUE(helper.wait_event(is("media_opened", 4), STARTUP));
  ASSERT_TRUE(helper.wait_event(is("first_frame_ready", 4)));

  const std::vector<Json> commands = {
      {{"type", "set_viewport"}, {"width", 1280}, {"height", 720}, {"scale_factor", 2.0}},
      {{"type", "set_visible"}, {"visible", true}},
      {{"type", "set_volume"}, {"volume", 0.5}},
      {{"type", "set_muted"}, {"muted", true}},
      {{"type", "set_speed"}, {"speed", 1.5}},
      {{"type", "set_subtitle_delay"}, {"seconds", 0.25}},
      {{"type", "select_subtitle_track"}, {"track_id", nullptr}},
      {{"type", "register_subtitle_track"},
       {"generation", 4},
       {"id", "extra"},
       {"path", subtitles.string()},
       {"label", "Extra"},
       {"language", nullptr},
       {"select", true}},
      {{"type", "set_interpolation"}, {"engine", "off"}, {"preset", nullptr}, {"target_fps", 60}},
      {{"type", "pointer_move"}, {"x", 1.0}, {"y", 2.0}},
      {{"type", "pointer_down"}, {"x", 1.0}, {"y", 2.0}, {"button", 0}},
      {{"type", "pointer_up"}, {"x", 1.0}, {"y", 2.0}, {"button", 0}},
      {{"type", "scroll"}, {"delta_x", 0.0}, {"delta_y", -1.0}},
      {{"type", "key"}, {"key", "Space"}, {"pressed", true}},
      {{"type", "set_hud_visible"}, {"visible", false}},
      {{"type", "set_fullscreen"}, {"fullscreen", false}},
      {{"type", "seek"}, {"position", 1.0}},
      {{"type", "set_paused"}, {"paused", false}},
  };
  // Limits the error count below to events that arrive after this point.
  const size_t before = helper.events().size();
  for (const Json& command : commands) helper.send(command);
  // Commands are handled in order: everything they caused is out before the answer to this one.
  helper.send({{"type", "set_interpolation"}, {"engine", "svp"}, {"preset", "smooth"}, {"target_fps", 120}});
  // A seek and a subtitle track on a loaded machine can take the helper a while.
  constexpr milliseconds HANDLED{60000};
  auto refused = helper.wait_event(
      [](const Json& event) {
        return event["type"] == "recoverable_error" && event["message"].get<std::string>().find("svp") != std::string::npos;
      },
      HANDLED);
  ASSERT_TRUE(refused);
  int errors = 0;
  // The refusal is the only error allowed. Any other one would mean that a command in the list was
  // rejected.
  for (size_t index = before; index < helper.events().size(); ++index) {
    if (helper.events()[index]["type"] == "recoverable_error") {
      ++errors;
      EXPECT_EQ(helper.events()[index], *refused);
    }
  }
  EXPECT_EQ(errors, 1);
  auto added = helper.wait_event(is("subtitle_track_added", 4));
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["track"]["id"], "extra");
  EXPECT_EQ((*added)["track"]["source_type"], "sidecar");
  ASSERT_TRUE(helper.wait_event([](const Json& event) {
    return event["type"] == "subtitle_text" && event["lines"] == Json::array({"External line"});
  }));
  // Earlier state events still show old values. Unpausing is the last command in the list, so a
  // state with paused false and speed 1.5 should also carry the settings sent before it.
  auto state = helper.wait_event([](const Json& event) {
    return event["type"] == "playback_state" && event["paused"] == false && event["speed"] == 1.5;
  });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["volume"], 0.5);
  EXPECT_EQ((*state)["muted"], true);
  EXPECT_EQ((*state)["subtitle_delay"], 0.25);
  EXPECT_EQ((*state)["selected_subtitle_track"], "extra");
  EXPECT_EQ((*state)["interpolation_engine"], "off");

  helper.send({{"type", "close_media"}, {"generation", 4}});
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
}

TEST(NativeVideoHelperProgram, OpensPausedAtTheResumePosition) {
  TempDir dir;
  const auto clip = dir / "solid.mp4";
  make_solid_clip(clip, 3.0);
  Helper helper("0");
  helper.hello();
  helper.open(2, clip, false, 2.0);
  ASSERT_TRUE(helper.wait_event(is("media_opened", 2), STARTUP));
  ASSERT_TRUE(helper.wait_event(is("first_frame_ready", 2)));
  // first_frame_ready comes on standard output and the frame itself on the socket. Nothing orders
  // the two channels, so the frame may still be on its way.
  ASSERT_TRUE(helper.wait_until([&] { return !helper.frames().empty(); }, seconds(20)));
  // Frames are 0.04 seconds apart, so 0.05 allows the picture at the resume position or a direct
  // neighbour.
  EXPECT_NEAR(helper.frames().front().pts_seconds, 2.0, 0.05);
  // The position test skips states reported before the seek to the resume point took effect.
  auto state = helper.wait_event([](const Json& event) {
    return event["type"] == "playback_state" && event["generation"] == 2 && event["position"].get<double>() >= 1.95;
  });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["paused"], true);

  helper.send({{"type", "set_paused"}, {"paused", false}});
  auto ended = helper.wait_event(is("playback_ended", 2));
  ASSERT_TRUE(ended);
  EXPECT_NEAR((*ended)["position"].get<double>(), 3.0, 0.1);
  // No picture from before the resume point may be shown, not even briefly while opening; a frame
  // at 0.0 would fail here.
  for (const Frame& frame : helper.frames()) EXPECT_GE(frame.pts_seconds, 1.95);
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
}

TEST(NativeVideoHelperProgram, Vp9WebmWithOpusPlays) {
  TempDir dir;
  const auto clip = dir / "pattern.webm";
  // Input 0 is a moving test picture and input 1 a tone, giving one video and one audio track. The
  // realtime deadline trades quality for a faster encode.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=1", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus",
          clip.string()});
  Helper helper("0");
  helper.hello();
  helper.open(5, clip);
  auto opened = helper.wait_event(is("media_opened", 5), STARTUP);
  ASSERT_TRUE(opened);
  EXPECT_NEAR((*opened)["duration"].get<double>(), 1.0, 0.1);
  auto tracks = helper.wait_event(is("track_list", 5));
  ASSERT_TRUE(tracks);
  EXPECT_EQ((*tracks)["audio"].size(), 1u);
  ASSERT_TRUE(helper.wait_event(is("first_frame_ready", 5)));
  ASSERT_TRUE(helper.wait_event(is("playback_ended", 5)));
  ASSERT_FALSE(helper.frames().empty());
  // The surface format is the same as for the H.264 clip, so it does not depend on the codec.
  for (const auto& [key, surface] : helper.surfaces()) EXPECT_EQ(surface.descriptor["fourcc"], FOURCC_YU12);
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
}

TEST(NativeVideoHelperProgram, MatroskaTracksAndSubtitlesAreListed) {
  TempDir dir;
  const auto srt = dir / "cues.srt";
  write_text(srt, "1\n00:00:00,000 --> 00:00:05,000\nHello from the file\n\n");
  const auto clip = dir / "tracks.mkv";
  // The -map options fix the track order: video, the 440 Hz tone, the 660 Hz tone, then the
  // subtitles. That makes the track tagged "fra" the second audio entry, which the checks below
  // rely on.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=3", "-f", "lavfi", "-i", "sine=frequency=660:duration=3", "-i", srt.string(),
          "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-c:v", "libx264", "-c:a", "aac", "-c:s", "srt",
          "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra", "-metadata:s:s:0", "language=eng",
          clip.string()});
  Helper helper("0");
  helper.hello();
  helper.open(6, clip);
  ASSERT_TRUE(helper.wait_event(is("media_opened", 6), STARTUP));
  auto tracks = helper.wait_event(is("track_list", 6));
  ASSERT_TRUE(tracks);
  ASSERT_EQ((*tracks)["audio"].size(), 2u) << *tracks;
  ASSERT_EQ((*tracks)["subtitles"].size(), 1u) << *tracks;
  // A set drops duplicates, so two entries at the end prove that the two audio ids differ.
  std::set<std::string> ids;
  for (const Json& track : (*tracks)["audio"]) {
    ids.insert(track["id"].get<std::string>());
    EXPECT_EQ(track["source_type"], "embedded");
    EXPECT_TRUE(track["label"].is_string());
  }
  EXPECT_EQ(ids.size(), 2u);
  // Only the first two letters are compared, so both "fr" and "fra" pass.
  EXPECT_EQ((*tracks)["audio"][1]["language"].get<std::string>().substr(0, 2), "fr");
  // Events with no lines are passed over, so the wait ends at the first one that shows text.
  auto text = helper.wait_event([](const Json& event) {
    return event["type"] == "subtitle_text" && event["generation"] == 6 && !event["lines"].empty();
  });
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["lines"], Json::array({"Hello from the file"}));

  // The id is taken from the helper's own list, so the test assumes nothing about its form. The
  // state event must then report the same id as selected.
  const std::string second = (*tracks)["audio"][1]["id"];
  helper.send({{"type", "select_audio_track"}, {"track_id", second}});
  ASSERT_TRUE(helper.wait_event([&](const Json& event) {
    return event["type"] == "playback_state" && event["selected_audio_track"] == second;
  }));
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(seconds(2)), 0);
}

}  // namespace
}  // namespace quillmarsh::test
