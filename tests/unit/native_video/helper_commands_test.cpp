/*
 * Pins down the bytes that helper commands turn into and the errors their writer reports. A table
 * pairs commands with the exact JSON line expected, and each line is also sent through a real pipe
 * to show that the encoder and the descriptor writer agree. Other tests cover string escaping,
 * dead or invalid descriptors, writes larger than a pipe, and the peer version rule. Where a pipe
 * is read back, the write end must be closed, because the reader stops only at end of file.
 */
#include "native_video/helper_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>

#include "util/unique_fd.h"

namespace hp = quillmarsh::native_video::helper_process;
namespace cmd = quillmarsh::native_video::helper_process::command;
using quillmarsh::util::UniqueFd;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads until end of file or an error, not just what is waiting now. The pipes here block, so this
// does not return while a write end stays open.
std::string read_available(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(HelperCommands, EveryKindIsOneCompactLineWithItsMembersInOrder) {
  struct Case {
    hp::HelperCommand command;
    std::string line;
  };
  // Several values sit at an edge. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // would change if integers passed through floating point. Whole doubles keep a fraction (1
  // becomes 1.0), negative zero keeps its sign, non-finite numbers become null, and an empty
  // optional is written as null rather than left out.
  const Case cases[] = {
      {cmd::Hello{}, R"({"type":"hello","protocol_version":1000})"},
      {cmd::OpenMedia{7, -5, "/m/a.mp4", 0.0, true},
       R"({"type":"open_media","generation":7,"item_id":-5,"path":"/m/a.mp4","resume_position":0.0,"autoplay":true})"},
      {cmd::OpenMedia{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), "p",
                      12.5, false},
       R"({"type":"open_media","generation":18446744073709551615,"item_id":-9223372036854775808,"path":"p",)"
       R"("resume_position":12.5,"autoplay":false})"},
      {cmd::CloseMedia{9007199254740993ULL}, R"({"type":"close_media","generation":9007199254740993})"},
      {cmd::SetViewport{1920, 1080, 1.25},
       R"({"type":"set_viewport","width":1920,"height":1080,"scale_factor":1.25})"},
      {cmd::SetVisible{true}, R"({"type":"set_visible","visible":true})"},
      {cmd::SetPaused{false}, R"({"type":"set_paused","paused":false})"},
      {cmd::Seek{NaN}, R"({"type":"seek","position":null})"},
      {cmd::Seek{Inf}, R"({"type":"seek","position":null})"},
      {cmd::Seek{-Inf}, R"({"type":"seek","position":null})"},
      {cmd::Seek{1e30}, R"({"type":"seek","position":1e+30})"},
      {cmd::Seek{1.5e-7}, R"({"type":"seek","position":1.5e-07})"},
      {cmd::SetVolume{0.5}, R"({"type":"set_volume","volume":0.5})"},
      {cmd::SetVolume{1}, R"({"type":"set_volume","volume":1.0})"},
      {cmd::SetVolume{NaN}, R"({"type":"set_volume","volume":null})"},
      {cmd::SetMuted{true}, R"({"type":"set_muted","muted":true})"},
      {cmd::SetSpeed{Inf}, R"({"type":"set_speed","speed":null})"},
      {cmd::SetSpeed{0.1}, R"({"type":"set_speed","speed":0.1})"},
      {cmd::SelectAudioTrack{"a1"}, R"({"type":"select_audio_track","track_id":"a1"})"},
      {cmd::SelectSubtitleTrack{std::nullopt}, R"({"type":"select_subtitle_track","track_id":null})"},
      {cmd::SelectSubtitleTrack{"s2"}, R"({"type":"select_subtitle_track","track_id":"s2"})"},
      {cmd::SetSubtitleDelay{-0.25}, R"({"type":"set_subtitle_delay","seconds":-0.25})"},
      {cmd::RegisterSubtitleTrack{3, "ext", "/s/a.srt", "English", std::nullopt, true},
       R"({"type":"register_subtitle_track","generation":3,"id":"ext","path":"/s/a.srt","label":"English",)"
       R"("language":null,"select":true})"},
      {cmd::RegisterSubtitleTrack{3, "ext", "/s/a.srt", "English", "en", false},
       R"({"type":"register_subtitle_track","generation":3,"id":"ext","path":"/s/a.srt","label":"English",)"
       R"("language":"en","select":false})"},
      {cmd::SetInterpolation{"svp", std::nullopt, 60},
       R"({"type":"set_interpolation","engine":"svp","preset":null,"target_fps":60})"},
      {cmd::SetInterpolation{"off", "smooth", 4294967295U},
       R"({"type":"set_interpolation","engine":"off","preset":"smooth","target_fps":4294967295})"},
      {cmd::PointerMove{NaN, 2}, R"({"type":"pointer_move","x":null,"y":2.0})"},
      {cmd::PointerDown{1.5, 2.5, 255}, R"({"type":"pointer_down","x":1.5,"y":2.5,"button":255})"},
      {cmd::PointerUp{0, -0.0, 1}, R"({"type":"pointer_up","x":0.0,"y":-0.0,"button":1})"},
      {cmd::Scroll{0, -Inf}, R"({"type":"scroll","delta_x":0.0,"delta_y":null})"},
      {cmd::Key{"ArrowLeft", true}, R"({"type":"key","key":"ArrowLeft","pressed":true})"},
      {cmd::SetHudVisible{false}, R"({"type":"set_hud_visible","visible":false})"},
      {cmd::SetFullscreen{true}, R"({"type":"set_fullscreen","fullscreen":true})"},
  };
  // One flag per alternative of the variant, set by index, so a command kind added without a row
  // in the table fails the loop at the end.
  bool kinds[std::variant_size_v<hp::HelperCommand>] = {};
  for (const Case& c : cases) {
    kinds[c.command.index()] = true;
    EXPECT_EQ(hp::encode_helper_command(c.command), c.line + "\n");
    // The pipe receives the very same bytes.
    Pipe pipe = make_pipe();
    // Writing before anyone reads works on one thread only because these lines are far shorter
    // than a pipe's capacity.
    ASSERT_TRUE(hp::write_helper_command(pipe.write.get(), c.command).ok()) << c.line;
    pipe.write.reset();
    EXPECT_EQ(read_available(pipe.read.get()), c.line + "\n");
  }
  for (bool seen : kinds) EXPECT_TRUE(seen);
  EXPECT_EQ(hp::encode_helper_command(cmd::Hello{}).size(), 41u);
}

TEST(HelperCommands, StringsEscapeQuotesBackslashesAndControlBytesOnly) {
  struct Case {
    std::string path;
    std::string written;
  };
  // The explicit length matters for the embedded NUL: a plain literal would stop after "nul",
  // while 5 keeps the zero byte and the x. Byte 0x7f and the bytes from 0x80 up pass through
  // unchanged, even where they are not valid UTF-8.
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\t", R"("line\nfeed\r\t")"},
      {std::string("\b\f\x01\x1f", 4), R"("\b\f\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f\x80\xff caf\xC3\xA9 \xE6\x97\xA5", "\"\x7f\x80\xff caf\xC3\xA9 \xE6\x97\xA5\""},
  };
  for (const Case& c : cases) {
    const std::string line = hp::encode_helper_command(cmd::SelectAudioTrack{c.path});
    EXPECT_EQ(line, R"({"type":"select_audio_track","track_id":)" + c.written + "}\n");
    // The newline ends a command, so one left unescaped inside a string would split it into two
    // broken lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(HelperCommands, WriteFailuresNameTheirStep) {
  // A reader that has gone: the first piece fails. The program ignores SIGPIPE; so does this test.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe gone = make_pipe();
  gone.read.reset();
  const auto status = hp::write_helper_command(gone.write.get(), cmd::SetVolume{0.5});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "failed to encode helper command: Broken pipe");

  // A descriptor that is not open fails at the first piece with the system's text as well.
  const auto closed = hp::write_helper_command(-1, cmd::SetPaused{true});
  EXPECT_EQ(closed.error(), "failed to encode helper command: Bad file descriptor");

  // The lower-level call gives the bare system text; the prefix expected above belongs to
  // write_helper_command. With nothing to write it succeeds even on an invalid descriptor.
  EXPECT_EQ(hp::fd_write_all(-1, "x").error(), "Bad file descriptor");
  EXPECT_TRUE(hp::fd_write_all(-1, "").ok());
}

TEST(HelperCommands, FdWriteAllContinuesAfterShortWrites) {
  // More than a pipe holds: the writes come back short or block until the reader drains them.
  Pipe pipe = make_pipe();
  const std::string payload(1 << 20, 'x');
  std::string received;
  // The reader has to run alongside the write: the payload is 1 MiB, a Linux pipe usually holds 64
  // KiB, and a blocking write cannot finish until someone drains it.
  std::thread reader([&] { received = read_available(pipe.read.get()); });
  // EXPECT rather than ASSERT, because an early return would destroy a thread that is still
  // joinable and so end the process.
  EXPECT_TRUE(hp::fd_write_all(pipe.write.get(), payload).ok());
  pipe.write.reset();
  // The close above lets the reader's loop end, and the join must come before the comparison
  // because the thread assigns the string.
  reader.join();
  EXPECT_EQ(received, payload);
}

TEST(HelperCommands, ProtocolVersionsOfTheSameThousandPass) {
  struct Case {
    std::uint32_t peer;
    std::string error;
  };
  // The rows follow the version divided by 1000 without remainder: 1999 gives 1 like the local
  // 1000, while 999 gives 0 and 2000 gives 2.
  const Case cases[] = {
      {1000, ""},
      {1999, ""},
      {1500, ""},
      {999, "incompatible native-video protocol: local 1000, peer 999"},
      {2000, "incompatible native-video protocol: local 1000, peer 2000"},
      {0, "incompatible native-video protocol: local 1000, peer 0"},
      {4294967295U, "incompatible native-video protocol: local 1000, peer 4294967295"},
  };
  for (const Case& c : cases) {
    const auto status = hp::check_protocol_version(c.peer);
    // An empty expected error doubles as the mark for success, so error() must also return an
    // empty string for an accepted version.
    EXPECT_EQ(status.ok(), c.error.empty()) << c.peer;
    EXPECT_EQ(status.error(), c.error);
  }
}
