// The mpv properties SVP Manager reads, before and during playback.
#include "svp_manager_bridge/properties.h"

#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

using namespace quillmarsh;
namespace bridge = quillmarsh::svp_manager_bridge;
using nlohmann::json;

namespace {

// Also the name of the host's PID file inside the hosts directory.
const std::string HOST = "quillmarsh-svp-host-a";

// A property's value, or "!" followed by its failure text.
json answer_of(const bridge::PropertyAnswer& answer) {
  // The mark keeps a failure apart from a property whose value is the same text, and lets one json
  // comparison serve both outcomes.
  if (const auto* failure = std::get_if<bridge::PropertyFailure>(&answer)) return "!" + failure->text;
  return std::get<json>(answer);
}

// Asks for properties directly, with no socket or listener; the tests set the shared bridge state
// themselves. `dir` is declared before `context` and so outlives it, which matters as the context
// refers to that directory.
struct Properties : ::testing::Test {
  Properties() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    context.video_hosts->hosts_directory = dir.path();
  }
  json value(std::string_view name) { return answer_of(bridge::property_value(context, name, shell)); }
  // Puts the state into playback without a host or a page. The filter fields are left as they are,
  // and the estimate starts equal to the container's rate. The lock ends on return, before a test
  // reads the state through value().
  void play(std::uint32_t width, std::uint32_t height, double fps) {
    auto state = context.bridge->lock();
    state->playback_active = true;
    state->media_path = "/v/clip.mp4";
    state->media_key = "k";
    state->width = width;
    state->height = height;
    state->container_fps = fps;
    state->estimated_filter_fps = fps;
    state->duration = 10.5;
    state->paused = false;
  }

  test::TempDir dir;
  bridge::SvpHostContext context;
  test::FakeShell shell;
};

const json USER_DATA = json::parse(R"({"osc":{"margins":{"b":0,"l":0,"r":0,"t":0},"visibility":"auto"}})");
const json FRAME_INFO = json::parse(R"({"interlaced":false,"picture-type":"B","repeat":false,"tff":false})");

TEST_F(Properties, BeforeAndDuringPlayback) {
  const std::string unavailable = "!property unavailable";
  const std::string cwd = std::filesystem::current_path().string();
  // Both columns are checked with the same names, so a property that does not depend on playback
  // has the same value twice.
  struct Case {
    std::string name;
    json before;
    json during;  // at 1920x1080, 23.976 fps, the filter off
  };
  // Before playback, pause is true and vf is an empty list, while properties of the media are
  // unavailable. Names are matched by case, so "VF" and "Pause" stay unknown throughout.
  const std::vector<Case> cases{
      {"mpv-version", "mpv v0.41.0", "mpv v0.41.0"},
      {"pause", true, false},
      {"vf", json::array(), json::array()},
      {"user-data", USER_DATA, USER_DATA},
      {"display-names", json::array({""}), json::array({""})},
      {"working-directory", cwd, cwd},
      {"input-ipc-server", unavailable, unavailable},
      {"path", unavailable, "/v/clip.mp4"},
      {"duration", unavailable, 10.5},
      {"container-fps", unavailable, 23.976},
      {"estimated-vf-fps", unavailable, 23.976},
      {"video-codec", unavailable, "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"},
      {"video-format", unavailable, "h264"},
      {"video-frame-info", unavailable, FRAME_INFO},
      {"VF", unavailable, unavailable},
      {"Pause", unavailable, unavailable},
      {"estimated-display-fps", unavailable, unavailable},
      {"", unavailable, unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.name), c.before) << c.name;
  EXPECT_EQ(value("video-params"), unavailable);

  // Active needs a media path as well as the flag.
  play(1920, 1080, 23.976);
  // playback_active is still true here; only the path is gone.
  context.bridge->lock()->media_path.reset();
  EXPECT_EQ(value("path"), unavailable);

  // Restores the path just removed, so that the second column is read in full playback.
  play(1920, 1080, 23.976);
  for (const auto& c : cases) EXPECT_EQ(value(c.name), c.during) << c.name;

  const double aspect = 1920.0 / 1080.0;
  const json params{
      {"alpha", "none"},      {"aspect", aspect},        {"average-bpp", 12},  {"chroma-location", "mpeg2/4/h264"},
      {"colorlevels", "limited"}, {"colormatrix", "bt.709"}, {"crop-h", 1080},  {"crop-w", 1920},
      {"crop-x", 0},          {"crop-y", 0},             {"dh", 1080},         {"dw", 1920},
      {"gamma", "bt.1886"},   {"h", 1080},               {"light", "display"}, {"par", 1.0},
      {"pixelformat", "yuv420p"}, {"primaries", "bt.709"}, {"rotate", 0},      {"sar", aspect},
      {"sig-peak", 0.0},      {"stereo-in", "mono"},     {"w", 1920}};
  EXPECT_EQ(value("video-params"), params);
  // The text SVP Manager reads: mpv's key order, integers without a point.
  const auto text = value("video-params").dump();
  EXPECT_TRUE(text.starts_with(R"({"alpha":"none","aspect":1.7777777777777777,"average-bpp":12,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("sig-peak":0.0,"stereo-in":"mono","w":1920})")) << text;
}

TEST_F(Properties, TheFilterShowsInVfAndTheEstimate) {
  play(1920, 1080, 24);
  {
    // The block ends the lock before value() reads the same state.
    auto state = context.bridge->lock();
    state->filter_enabled = true;
    state->filter_script_path = "/m/script.vpy";
    state->estimated_filter_fps = 60;
  }
  // The two frame counts are strings in the answer, not numbers.
  EXPECT_EQ(value("vf"), json::parse(R"([{"label":"svp","name":"vapoursynth","params":)"
                                     R"({"buffered-frames":"4","concurrent-frames":"25","file":"/m/script.vpy"}}])"));
  EXPECT_EQ(value("estimated-vf-fps"), 60.0);
  context.bridge->lock()->filter_script_path.reset();
  // The filter is still listed when its script path is missing, with a null file.
  EXPECT_EQ(value("vf")[0]["params"]["file"], nullptr);
  // An estimate of 0 falls back to the container's rate.
  context.bridge->lock()->estimated_filter_fps = 0;
  EXPECT_EQ(value("estimated-vf-fps"), 24.0);
}

// With height 0 the ratio 1920 / 0 would not be finite, so 1.0 is answered. JSON has no NaN or
// infinity, so such floats are answered as null; a json float holding NaN would not compare equal
// to null, so the value itself has to be null, not just its text.
TEST_F(Properties, HeightZeroAndNonFiniteFloats) {
  play(1920, 0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(value("video-params")["aspect"], 1.0);
  EXPECT_EQ(value("video-params")["sar"], 1.0);
  EXPECT_EQ(value("container-fps"), nullptr);
  EXPECT_EQ(value("estimated-vf-fps"), nullptr);
  context.bridge->lock()->duration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(value("duration"), nullptr);
}

TEST_F(Properties, InputIpcServerFollowsTheActiveHost) {
  EXPECT_EQ(value("input-ipc-server"), "!property unavailable");
  // The line end after the PID must not reach the socket path built from it.
  test::write_file(dir / HOST, "4242\n");
  {
    // Only the host record is set. Playback never starts in this test, so the property does not
    // depend on it.
    auto record = context.video_hosts->record.lock();
    record->active_host_id = HOST;
    record->host_epoch = 1;
    record->host_revision = 1;
  }
  EXPECT_EQ(value("input-ipc-server"), "/tmp/mpvSockets/4242");
  // The record still names the host, so the change shows that the PID file is consulted again for
  // each request.
  std::filesystem::remove(dir / HOST);
  EXPECT_EQ(value("input-ipc-server"), "!property unavailable");
}

// Only the window labelled "main" counts. Without it, or without a monitor name, the answer is a
// list with one empty string and not a failure.
TEST_F(Properties, DisplayNamesComeFromTheMainWindowsMonitor) {
  EXPECT_EQ(value("display-names"), json::array({""}));  // no window
  auto other = shell.add_window("settings");
  other->set_monitor_name("Other");
  EXPECT_EQ(value("display-names"), json::array({""}));
  auto main = shell.add_window("main");
  EXPECT_EQ(value("display-names"), json::array({""}));  // no monitor name
  main->set_monitor_name("DELL U2720Q");
  EXPECT_EQ(value("display-names"), json::array({"DELL U2720Q"}));
}

TEST_F(Properties, ABrokenBridgeStateIsUnavailable) {
  try {
    auto state = context.bridge->lock();
    // The exception leaves the block while the lock is held, which marks the state as broken for
    // later readers. From then on even "mpv-version" and the unknown "VF" give "unavailable", a
    // different text from the usual "property unavailable".
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const auto* name : {"mpv-version", "pause", "path", "VF"}) EXPECT_EQ(value(name), "!unavailable") << name;
}

// The estimate is the container rate times num / den of the first well-formed match: 24 * 5 / 2 =
// 60. A malformed entry is passed over, so the next one gives 24 * 3 / 1 = 72. With den 0, a sign,
// a space after "rate:" or no readable file, the container rate is returned unchanged.
TEST(FilterRate, TheScriptsRateTimesTheContainerRate) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> script;  // nothing: no file
    double container_fps;
    double expected;
  };
  const std::vector<Case> cases{
      {"five halves", "r = dict(rate:{num:5,den:2})", 24, 60},
      {"the first match counts", "rate:{num:2,den:1} rate:{num:5,den:2}", 24, 48},
      {"a malformed one before a good one", "rate:{num:x,den:1} rate:{num:3,den:1}", 24, 72},
      {"den 0", "rate:{num:5,den:0}", 24, 24},
      {"no match", "rate: {num:5,den:2}", 24, 24},
      {"signed numbers", "rate:{num:-5,den:2}", 24, 24},
      {"no container rate", "rate:{num:5,den:2}", 0, 0},
      {"an unreadable file", std::nullopt, 23.976, 23.976},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "script.vpy";
    // All cases share one path, so the last script has to go first, or the case without a file
    // would read it.
    std::filesystem::remove(path);
    if (c.script) test::write_file(path, *c.script);
    EXPECT_DOUBLE_EQ(bridge::estimated_filter_fps(path, c.container_fps), c.expected);
  }
  EXPECT_DOUBLE_EQ(bridge::estimated_filter_fps(dir.path(), 25), 25);  // a directory
}

}  // namespace
