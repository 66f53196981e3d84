// The native player's Whisper job against the test sidecar playing the
// Whisper add-on (installed on a port found free for it), with the native
// side faked: a generation counter the table moves, a recording command
// channel that can be closed, a runtime start that can fail, and recorders
// of the web-view events and of what goes to the main loop. The sidecar's
// status answers are scripted per case.
#include "support/addon_fixture.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "app/native_whisper.h"
#include "app/runtime.h"
#include "routes/settings/whisper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace rs = routes::settings;
using namespace std::chrono_literals;

// Runs start_native_whisper_job once for each entry of cases() and checks what it did from three
// records. A Case holds both script and expectations: SetUp passes its `whisper` object to the
// add-on fixture as the server is built, and FakeNativeSide applies its generation, runtime and
// channel switches through the port's callbacks. The test waits for the job's future, then
// compares the fake's log, the requests the sidecar recorded and the track commands the fake
// accepted. The wait has to come first, as these records fill while the job runs.
constexpr std::string_view ADDON = "whisper-subtitles";
// The expected event text, the `main 7` lines and the id `whisper:7` spell this number out, so
// they have to change with it.
constexpr std::uint64_t GENERATION = 7;
constexpr std::int64_t ITEM_ID = 42;
constexpr double POSITION = 3.5;
constexpr auto PASS_INTERVAL = 20ms;
constexpr auto JOB_DEADLINE = 60s;
// The path a scripted "completed" answer names.
const std::string CUE_PATH = "/srv/subtitles/clip.whisper.vtt";
// A track whose path is the one the sidecar wrote for this job's stream.
const std::string SIDECAR_FILE = "<the sidecar's file>";
const std::string NOT_RUNNING = "Service unavailable: Whisper addon is not running. Install and start it first.";
// Serves as both the error the fake returns and the message expected in the event, which shows
// that the text is passed on unchanged.
const std::string RUNTIME_MISSING = "native video helper executable was not found";

json answer(json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }
json state(const std::string& name) { return answer({{"state", name}, {"progress", 10.0}, {"error", nullptr}}); }
// An absent argument leaves its key out of the body instead of sending null, which is how the
// cases without a language or cue path are scripted.
json completed(std::optional<std::string> language, std::optional<std::string> cue_path) {
  json body = {{"state", "completed"}, {"progress", 100.0}, {"error", nullptr}};
  if (language) body["language"] = *language;
  if (cue_path) body["cue_path"] = *cue_path;
  return answer(std::move(body));
}

// Takes the expected message from the parser itself, so the StatusNotJson case does not hard-code
// the library's wording.
std::string json_reader_error(const std::string& text) {
  try {
    const json parsed = json::parse(text);
    return parsed.dump();
  } catch (const json::exception& e) {
    return e.what();
  }
  return "parsed";
}

struct Event {
  std::string status;
  std::optional<std::string> message;
};

// The defaults describe a smooth run: add-on started, generation steady, runtime starting, channel
// open. A case names just what differs, in member order, as designated initializers require.
struct Case {
  std::string name;
  // fixture.json's "whisper" object.
  json whisper = json::object();
  bool start_addon = true;
  // The generation becomes GENERATION + 1 once the job has read it this often.
  std::optional<int> move_after_reads{};
  std::optional<std::string> runtime_error{};
  bool channel_closed = false;
  std::vector<Event> events{};
  // Empty means that no track may reach the command channel.
  std::optional<rs::NativeWhisperTrack> track{};
  // Status requests the sidecar received.
  std::size_t status_requests = 0;
};

// Cases are named by their name alone in test listings.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The label follows the language: `Whisper ja` for ja, `Whisper subtitles` when there is none.
rs::NativeWhisperTrack track(std::optional<std::string> language, std::string path = CUE_PATH) {
  return {.generation = GENERATION,
          .id = "whisper:7",
          .label = language ? "Whisper " + *language : "Whisper subtitles",
          .language = language,
          .path = std::move(path),
          .select = true};
}

// The two generation cases differ in when the number moves. With move_after_reads = 2 the third
// read gives 8, and the job ends without a closing event after two pending ones, leaving the
// scripted completion unrequested. With 1 the second read gives 8 when the completion has already
// been fetched, so the job reports a stale result. A runtime that cannot start and a closed
// channel also show up only after completion, hence one status request each and no track.
std::vector<Case> cases() {
  const json pending = state("pending");
  return {
      {.name = "AddonStopped",
       .start_addon = false,
       .events = {{"starting", {}}, {"failed", NOT_RUNNING}}},
      {.name = "Cached",
       .whisper = {{"cached", true}},
       .events = {{"starting", {}}, {"completed", {}}},
       .track = track("ja", SIDECAR_FILE),
       .status_requests = 1},
      {.name = "PendingTwiceThenCompleted",
       .whisper = {{"status_sequence", {pending, pending, completed("ja", CUE_PATH)}}},
       .events = {{"starting", {}}, {"pending", {}}, {"pending", {}}, {"completed", {}}},
       .track = track("ja"),
       .status_requests = 3},
      {.name = "PendingGeneratingCompleted",
       .whisper = {{"status_sequence", {pending, state("generating"), completed("ja", CUE_PATH)}}},
       .events = {{"starting", {}}, {"pending", {}}, {"generating", {}}, {"completed", {}}},
       .track = track("ja"),
       .status_requests = 3},
      {.name = "NoStateCountsAsGenerating",
       .whisper = {{"status_sequence", {answer({{"progress", 5.0}}), completed("en", CUE_PATH)}}},
       .events = {{"starting", {}}, {"generating", {}}, {"completed", {}}},
       .track = track("en"),
       .status_requests = 2},
      {.name = "CompletedWithoutLanguage",
       .whisper = {{"status_sequence", {completed(std::nullopt, CUE_PATH)}}},
       .events = {{"starting", {}}, {"completed", {}}},
       .track = track(std::nullopt),
       .status_requests = 1},
      {.name = "CompletedWithoutCuePath",
       .whisper = {{"status_sequence", {completed("ja", std::nullopt)}}},
       .events = {{"starting", {}}, {"failed", "Whisper completed without a durable track"}},
       .status_requests = 1},
      {.name = "FailedWithoutError",
       .whisper = {{"status_sequence", {pending, answer({{"state", "failed"}, {"error", nullptr}})}}},
       .events = {{"starting", {}}, {"pending", {}}, {"failed", std::nullopt}},
       .status_requests = 2},
      {.name = "FailedWithError",
       .whisper = {{"status_sequence", {answer({{"state", "failed"}, {"error", "CUDA out of memory"}})}}},
       .events = {{"starting", {}}, {"failed", "CUDA out of memory"}},
       .status_requests = 1},
      {.name = "StreamNotFoundMidway",
       .whisper = {{"status_sequence", {pending, answer({{"detail", "Stream not found"}}, 404)}}},
       .events = {{"starting", {}}, {"pending", {}}, {"failed", "Internal error: Stream not found"}},
       .status_requests = 2},
      {.name = "RefusalWithoutDetail",
       .whisper = {{"status_sequence", {answer(json::array({1, 2}), 500)}}},
       .events = {{"starting", {}}, {"failed", "Internal error: Whisper status request failed"}},
       .status_requests = 1},
      {.name = "StatusNotJson",
       .whisper = {{"status_sequence", {json{{"status", 200}, {"text", "not json"}}}}},
       .events = {{"starting", {}},
                  {"failed", "Internal error: Invalid Whisper status: " + json_reader_error("not json")}},
       .status_requests = 1},
      {.name = "GenerationMovesWhilePending",
       .whisper = {{"status_sequence", {pending, pending, completed("ja", CUE_PATH)}}},
       .move_after_reads = 2,
       .events = {{"starting", {}}, {"pending", {}}, {"pending", {}}},
       .status_requests = 2},
      {.name = "GenerationMovesBeforeRegistration",
       .whisper = {{"status_sequence", {completed("ja", CUE_PATH)}}},
       .move_after_reads = 1,
       .events = {{"starting", {}}, {"failed", "Whisper result belongs to a stale native generation"}},
       .status_requests = 1},
      {.name = "RuntimeCannotStart",
       .whisper = {{"status_sequence", {completed("ja", CUE_PATH)}}},
       .runtime_error = RUNTIME_MISSING,
       .events = {{"starting", {}}, {"failed", RUNTIME_MISSING}},
       .status_requests = 1},
      {.name = "ChannelClosed",
       .whisper = {{"status_sequence", {completed("ja", CUE_PATH)}}},
       .channel_closed = true,
       .events = {{"starting", {}}, {"failed", "native video runtime is not running"}},
       .status_requests = 1},
  };
}

// The native side, faked. Everything it is asked is written to one log in
// order: "event <payload>" for a web-view event, "main <generation>
// <status>" for a button refresh the main loop ran.
class FakeNativeSide {
 public:
  explicit FakeNativeSide(const Case& c) : case_(c) {}

  // The callbacks capture this object by bare pointer, so it has to outlive the job that uses the
  // port.
  std::shared_ptr<rs::NativeWhisperPort> port() {
    auto port = std::make_shared<rs::NativeWhisperPort>();
    port->current_generation = [this] {
      std::lock_guard lock(mutex_);
      ++reads_;
      // The read is counted before the comparison: with move_after_reads = 2, the first two reads
      // return 7 and the third returns 8. The value is never set back, so later reads return 8
      // too.
      if (case_.move_after_reads && reads_ > *case_.move_after_reads) generation_ = GENERATION + 1;
      return generation_;
    };
    port->current_whisper_media = [] {
      return std::optional<rs::NativeWhisperMedia>();
    };
    port->start_runtime = [this] {
      std::lock_guard lock(mutex_);
      ++runtime_starts_;
      return case_.runtime_error;
    };
    port->send_helper_command = [this](const rs::NativeWhisperTrack& track) {
      std::lock_guard lock(mutex_);
      // A refused command is not recorded, so commands_ holds only accepted ones.
      if (case_.channel_closed) return false;
      commands_.push_back(track);
      return true;
    };
    port->emit_json_event = [this](std::string_view event, const std::string& text) {
      std::lock_guard lock(mutex_);
      log_.push_back(fmt::format("event {} {}", event, text));
      return true;
    };
    // The main loop runs what it is handed at once.
    port->post_to_event_loop = [](std::function<void()> job) {
      // Runs on the calling thread without holding mutex_, because update_hud_whisper_button locks
      // that same non-recursive mutex. Running at once also fixes where the `main` line falls in
      // the log.
      job();
      return true;
    };
    port->update_hud_whisper_button = [this](std::uint64_t generation, const std::string& status) {
      std::lock_guard lock(mutex_);
      log_.push_back(fmt::format("main {} {}", generation, status));
    };
    return port;
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<rs::NativeWhisperTrack> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int runtime_starts() const {
    std::lock_guard lock(mutex_);
    return runtime_starts_;
  }

 private:
  const Case& case_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = GENERATION;
  int reads_ = 0;
  int runtime_starts_ = 0;
  // Events and button refreshes share one list so that their relative order can be checked.
  std::vector<std::string> log_;
  std::vector<rs::NativeWhisperTrack> commands_;
};

// Tracks are compared through this text, so a field left out here would go unchecked.
std::string describe(const rs::NativeWhisperTrack& t) {
  return fmt::format("generation={} id={} label={} language={} path={} select={}", t.generation, t.id, t.label,
                     t.language ? *t.language : "<none>", t.path, t.select);
}

class NativeWhisperJobSidecarPorts : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    // Stored before the server is built, because the sidecar_port callback below reads it when
    // called.
    port_ = test::free_port();
    json behaviour = {{"whisper", c.whisper}};
    server_ = std::make_unique<test::TestServer>(test::TestServer::Options{
        .settings_json = "{}",
        .prepare = [behaviour](const fs::path& data_dir) { test::make_fixture_addon(data_dir, ADDON, behaviour); },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              options.sidecar_port = [this](std::string_view) { return port_.load(); };
            }});
    const fs::path watched = media_.path() / "watched";
    test::add_watch_directory(*server_->state().libraries.primary(), watched);
    test::write_video(watched / "clip.mp4", 1, 64, 48);
    // canonical() needs an existing file, so it follows write_video. It resolves links in the
    // temporary path, and the result is both given to the job and expected back as file_path.
    clip_ = fs::canonical(watched / "clip.mp4").string();
    if (c.start_addon) {
      // A failed start is fatal here: GoogleTest then skips the test body but still runs TearDown.
      const auto started = server_->request("POST", "/api/addons/whisper-subtitles/start");
      ASSERT_EQ(started.status, 200) << started.body;
    }
  }

  void TearDown() override {
    // server_ is null if SetUp threw before creating it. The stop is also sent for the case that
    // never started the add-on, and its answer is ignored.
    if (server_) server_->request("POST", "/api/addons/whisper-subtitles/stop");
  }

  std::vector<test::RecordedRequest> sidecar(std::string_view prefix) {
    std::vector<test::RecordedRequest> found;
    for (auto& request : test::recorded_requests(server_->data_dir(), ADDON))
      if (request.path.starts_with(prefix)) found.push_back(std::move(request));
    return found;
  }

  // Declared ahead of server_, as is media_, so the server is destroyed first, while the port its
  // callback reads and the media folder still exist.
  std::atomic<std::uint16_t> port_{0};
  test::TempDir media_;
  std::unique_ptr<test::TestServer> server_;
  std::string clip_;
};

TEST_P(NativeWhisperJobSidecarPorts, FollowsTheGenerationToItsTrack) {
  const Case& c = GetParam();
  FakeNativeSide native(c);
  // Declared after `native`, so it is destroyed first and the fake outlives it.
  lib::AsyncRuntime runtime(2);
  auto done = lib::start_native_whisper_job(runtime.executor(), native.port(), server_->state_ptr(),
                                            rs::NativeWhisperMedia{.path = clip_,
                                                                   .generation = GENERATION,
                                                                   .item_id = ITEM_ID,
                                                                   .position = POSITION},
                                            PASS_INTERVAL);
  ASSERT_EQ(done.wait_for(JOB_DEADLINE), std::future_status::ready) << "the job did not end";
  // Rethrows an exception the job may have ended with, which the wait alone would not show.
  done.get();

  // Every event, then its button refresh on the main loop.
  std::vector<std::string> expected;
  for (const auto& event : c.events) {
    // dump() adds quotes and escapes, giving `"message":"CUDA out of memory"`, while an empty
    // message gives `null`. The keys below are in alphabetical order, as nlohmann's default object
    // type writes them.
    const std::string message = event.message ? json(*event.message).dump() : "null";
    expected.push_back(fmt::format(
        R"(event native-video-whisper-status {{"generation":7,"message":{},"status":"{}"}})", message, event.status));
    expected.push_back(fmt::format("main 7 {}", event.status));
  }
  EXPECT_EQ(native.log(), expected);

  const auto generated = sidecar("/whisper/generate");
  if (!c.start_addon) {
    // With the add-on stopped, the job has to give up before sending any request.
    EXPECT_TRUE(test::recorded_requests(server_->data_dir(), ADDON).empty());
  } else {
    // The media's path, item and position; language and task come from the
    // settings section the operation sends as `config`.
    ASSERT_EQ(generated.size(), 1u);
    const auto body = json::parse(generated[0].body);
    EXPECT_EQ(body["file_path"], clip_);
    EXPECT_EQ(body["image_id"], ITEM_ID);
    EXPECT_EQ(body["start_position"], POSITION);
    EXPECT_FALSE(body.contains("language"));
    EXPECT_FALSE(body.contains("task"));
    EXPECT_TRUE(body["config"].is_object());
    // The stream id is not known in advance, so it is taken from the generate request, and each
    // status request must ask for the same one.
    const std::string stream_id = body["stream_id"];
    for (const auto& request : sidecar("/whisper/status/")) EXPECT_EQ(request.path, "/whisper/status/" + stream_id);
  }
  // Also covers the loop above, which would pass if no status request had been made.
  EXPECT_EQ(sidecar("/whisper/status/").size(), c.status_requests);
  // The job never stops the sidecar's generation.
  EXPECT_TRUE(sidecar("/whisper/stop").empty());

  const auto commands = native.commands();
  if (!c.track) {
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(commands.empty()) << describe(commands.front());
    return;
  }
  auto want = *c.track;
  if (want.path == SIDECAR_FILE) {
    const std::string stream_id = json::parse(generated.at(0).body)["stream_id"];
    // The cached file is named after the stream id, so the placeholder can be resolved only now:
    // an id of `abc` gives `whisper-out/abc.vtt` in the add-on's folder.
    want.path = (server_->data_dir() / "addons" / ADDON / "whisper-out" / (stream_id + ".vtt")).string();
    EXPECT_TRUE(fs::exists(want.path)) << want.path;
  }
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(describe(commands[0]), describe(want));
  EXPECT_EQ(native.runtime_starts(), 1);
}

// Case names become the last part of the test name, so they have to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(StatusSequences, NativeWhisperJobSidecarPorts, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmarsh
