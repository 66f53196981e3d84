// The runtime's event loop on a thread of its own, fed helper outputs directly: what the state, the page and
// the main thread see for each kind of event, and how a session's end is reported.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native_video/channel.h"
#include "native_video/commands/app_handle.h"
#include "native_video/commands/event_loop.h"
#include "native_video/commands/frame_counters.h"
#include "native_video/commands/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/native_helper_session.h"
#include "support/presentation_standin.h"
#include "support/scoped_env.h"

namespace quillmarsh::native_video::commands {
namespace {

namespace hp = helper_process;
using namespace hp::event;
using test::PresentationStandIn;

// G is the generation the rig makes current, so G - 1 below means an event left over from an
// earlier one. EPOCH names this run of the helper in the log lines and in the owner record.
constexpr std::uint64_t G = 6;
constexpr std::uint64_t EPOCH = 3;

// A plain report; the position of 1.5 also lets a test tell a stored report from the initial 0.0.
PlaybackState playback(std::uint64_t generation) {
  PlaybackState p;
  p.generation = generation;
  p.position = 1.5;
  p.duration = 10.0;
  return p;
}

struct LoopRig {
  test::FakeShell shell;
  std::shared_ptr<NativeVideoState> state = std::make_shared<NativeVideoState>();
  std::shared_ptr<PresentationStandIn> standin = std::make_shared<PresentationStandIn>();
  AppHandle app = app_handle(shell);
  Sender<hp::HelperOutput> outputs;
  Receiver<RuntimeMessage> commands;
  std::thread loop;

  LoopRig() {
    shell.state().manage(state);
    PresentationStandIn::install(shell, standin);
    set_generation_for_testing(*state, G);
    auto [command_sender, command_receiver] = make_channel<RuntimeMessage>();
    auto [output_sender, output_receiver] = make_channel<hp::HelperOutput>();
    commands = std::move(command_receiver);
    outputs = std::move(output_sender);
    // The loop's two channel ends move into the lambda, and mutable lets it pass them on by move.
    loop = std::thread([app = app, sender = std::move(command_sender), receiver = std::move(output_receiver)]() mutable {
      run_native_video_runtime(app, std::move(sender), std::move(receiver), EPOCH);
    });
  }
  // A std::thread destroyed while joinable ends the program, so the join also has to happen when
  // an ASSERT leaves a test early.
  ~LoopRig() { finish(); }

  void send(hp::HelperOutput output) { EXPECT_FALSE(outputs.send(std::move(output)).has_value()); }
  void event(hp::NativeVideoEvent e) { send(hp::helper_output::Event{std::move(e)}); }
  // Closes the outputs (unless an end was sent) and waits for the loop's end.
  void finish() {
    // Dropping the sender closes the channel, and the loop still handles what was queued before it
    // returns. A second call finds nothing to join, so the destructor may repeat a test's own
    // call.
    outputs.reset();
    if (loop.joinable()) loop.join();
    (void)shell.wait_main_idle();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) out.push_back(e.name);
    return out;
  }
};

TEST(NativeVideoRuntimeLoop, APlaybackReportIsStoredClampedAndForwardedAsReceived) {
  LoopRig rig;
  auto report = playback(G);
  // The numbers here lie outside their ranges. The stored copy is clamped: position -1.0 to 0.0,
  // speed 10.0 to 4.0, volume 1.5 to 1.0, subtitle_delay -45.0 to -30.0 and the target rate 500 to
  // 240, while the infinite duration becomes 0.0.
  report.position = -1.0;
  report.duration = std::numeric_limits<double>::infinity();
  report.speed = 10.0;
  report.volume = 1.5;
  report.subtitle_delay = -45.0;
  report.interpolation_engine = "svp";
  report.interpolation_preset = "film";
  report.interpolation_target_fps = 500;
  report.paused = true;
  report.selected_audio_track = "a2";
  rig.event(report);
  rig.finish();

  const auto events = rig.shell.events();
  // The snapshot goes out before the event that caused it, so the page has the new state when the
  // event arrives.
  ASSERT_EQ(rig.names(), (std::vector<std::string>{"native-video-snapshot", "native-video-event"}));
  const auto& snapshot = events[0].payload;
  EXPECT_EQ(snapshot["position"], 0.0);
  EXPECT_EQ(snapshot["playback"]["position"], 0.0);
  EXPECT_EQ(snapshot["playback"]["duration"], 0.0);
  EXPECT_EQ(snapshot["playback"]["speed"], 4.0);
  EXPECT_EQ(snapshot["playback"]["volume"], 1.0);
  EXPECT_EQ(snapshot["playback"]["subtitle_delay"], -30.0);
  EXPECT_EQ(snapshot["playback"]["svp_target_fps"], 240);
  EXPECT_EQ(snapshot["playback"]["svp_enabled"], true);
  EXPECT_EQ(snapshot["playback"]["svp_preset"], "film");
  EXPECT_EQ(snapshot["playback"]["paused"], true);
  EXPECT_EQ(snapshot["playback"]["selected_audio_track"], "a2");
  EXPECT_EQ(events[1].payload["position"], -1.0);
  EXPECT_EQ(events[1].payload["speed"], 10.0);
  EXPECT_TRUE(events[1].payload["duration"].is_null());
  EXPECT_TRUE(rig.state->helper_paused.load());
  EXPECT_EQ(rig.standin->calls(), std::vector<std::string>{"hud_playback 6"});
}

TEST(NativeVideoRuntimeLoop, ClampsAtTheOtherEnds) {
  LoopRig rig;
  auto report = playback(G);
  // The opposite limits: speed 0.1 rises to 0.25 and the target rate 0 to 24, subtitle_delay 45.0
  // falls to 30.0 and volume -1.0 rises to 0.0. The engine name is compared with its case, so SVP
  // doesn't count as enabled.
  report.speed = 0.1;
  report.interpolation_target_fps = 0;
  report.interpolation_engine = "SVP";
  report.subtitle_delay = 45.0;
  report.volume = -1.0;
  rig.event(report);
  // NaN compares false with both limits, so a bare comparison with them could let it through. It
  // has to become the normal speed, 1.0.
  report.speed = std::numeric_limits<double>::quiet_NaN();
  rig.event(report);  // identical reports give a snapshot each
  rig.finish();
  const auto snapshots = rig.shell.events_named("native-video-snapshot");
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].payload["playback"]["speed"], 0.25);
  EXPECT_EQ(snapshots[0].payload["playback"]["svp_target_fps"], 24);
  EXPECT_EQ(snapshots[0].payload["playback"]["svp_enabled"], false);
  EXPECT_EQ(snapshots[0].payload["playback"]["subtitle_delay"], 30.0);
  EXPECT_EQ(snapshots[0].payload["playback"]["volume"], 0.0);
  EXPECT_EQ(snapshots[1].payload["playback"]["speed"], 1.0);
}

TEST(NativeVideoRuntimeLoop, EventsOfAnOlderGenerationAreDropped) {
  LoopRig rig;
  test::LogCapture log;
  // The three events with generation G - 1 are dropped. The three after them carry no generation,
  // so there is nothing to compare, and they are forwarded in the order sent.
  rig.event(playback(G - 1));
  rig.event(GpuPathChanged{G - 1, false, "copy", std::nullopt});
  rig.event(SubtitleText{G - 1, {"late"}});
  rig.event(GpuPathChanged{std::nullopt, true, "dmabuf", std::nullopt});
  rig.event(FatalError{std::nullopt, "decoder died"});
  rig.event(Ready{1000});
  rig.finish();
  const auto events = rig.shell.events_named("native-video-event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, R"({"type":"gpu_path_changed","generation":null,"zero_cpu_copy":true,"copy_mode":"dmabuf","fallback_reason":null})");
  EXPECT_EQ(events[1].text, R"({"type":"fatal_error","generation":null,"message":"decoder died"})");
  EXPECT_EQ(events[2].text, R"({"type":"ready","protocol_version":1000})");
  EXPECT_TRUE(rig.shell.events_named("native-video-snapshot").empty());
  EXPECT_TRUE(log.contains("[NativeVideo] helper reported a fatal error before exit: decoder died"));
  EXPECT_EQ(rig.state->state.with([](PresentationState& s) { return s.playback.position; }), 0.0);
  EXPECT_FALSE(rig.standin->wait_for_call("subtitle_lines 5", 1, std::chrono::milliseconds(0)));
}

TEST(NativeVideoRuntimeLoop, EachKindPostsItsMainThreadJob) {
  LoopRig rig;
  rig.event(CapabilitiesChanged{true, "dmabuf", {"off", "svp"}, "active_external"});
  rig.event(TrackList{G, {}, {}});
  rig.event(SubtitleTrackAdded{G, {}});
  rig.event(SubtitleText{G, {"hello"}});
  rig.event(RecoverableError{G, "seek slow"});
  rig.event(MediaOpened{G, 3.0});
  rig.event(HudVisibilityChanged{G, false});
  rig.finish();
  EXPECT_EQ(rig.standin->calls(), (std::vector<std::string>{"interpolation", "tracks 6", "subtitle_track 6",
                                                            "subtitle_lines 6", "status seek slow"}));
  EXPECT_EQ(rig.shell.events_named("native-video-event").size(), 7u);
}

TEST(NativeVideoRuntimeLoop, TheFirstFrameSwitchesThePresentationOnce) {
  LoopRig rig;
  test::LogCapture log;
  // The switch starts from PreparingNative with the same generation. The first frame turns that
  // into native video and sends a snapshot; the second finds it done, so it is forwarded without
  // another snapshot or log line.
  rig.state->state.with([](PresentationState& s) { s.presentation = presentation::PreparingNative{G}; });
  rig.event(FirstFrameReady{G});
  rig.event(FirstFrameReady{G});
  rig.finish();
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"native-video-snapshot", "native-video-event", "native-video-event"}));
  EXPECT_EQ(rig.shell.events()[0].payload["presentation"], "native_video");
  EXPECT_EQ(log.matching("[NativeVideo] helper first frame ready for generation 6").size(), 1u);
}

TEST(NativeVideoRuntimeLoop, DiagnosticsAreMergedWithTheDrawingSidesCounters) {
  // The counters are shared with the loop through this reference, so they are filled before a rig
  // starts its thread. Different numbers for the two paths show which set a diagnostics line took.
  auto& counters = frame_counters();
  counters.dmabuf_frames_received = 40;
  counters.dmabuf_frames_completed = 38;
  counters.dmabuf_frames_failed = 5;
  counters.shm_queue_depth = 2;
  counters.shm_queue_latency_us = 1500;
  counters.shm_frames_accepted = 11;
  counters.shm_frames_draw_completed = 10;
  counters.shm_frames_discarded = 1;

  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::uint64_t dropped;
    const char* line;
  };
  // The mode picks the counters. For dma_buf and dmabuf the 5 failed frames are added to the
  // helper's drops: 1 becomes 6, and the largest value less 2 stops at the maximum where plain
  // addition would wrap round to 2. For shared_memory, 1 discarded frame makes 2 drops, the queue
  // depth is 2 in place of the helper's 7, and 1500 microseconds print as 1.500 ms. A mode spelled
  // otherwise, or none, gets zero counts and keeps the helper's drops and depth.
  const std::vector<Case> cases = {
      {"dma_buf", "dma_buf", std::numeric_limits<std::uint64_t>::max() - 2,
       "[NativeVideo] diagnostics generation=6 produced_fps=24.0 presented_fps=23.5 accepted=40 draw_completed=38 "
       "dropped=18446744073709551615 queue_depth=7 queue_latency_ms=0.000 av_drift_ms=-1.250 zero_cpu_copy=true "
       "copy_mode=dma_buf fallback_reason=none"},
      {"dmabuf", "dmabuf", 1,
       "[NativeVideo] diagnostics generation=6 produced_fps=24.0 presented_fps=23.5 accepted=40 draw_completed=38 "
       "dropped=6 queue_depth=7 queue_latency_ms=0.000 av_drift_ms=-1.250 zero_cpu_copy=true copy_mode=dmabuf "
       "fallback_reason=none"},
      {"shared_memory", "shared_memory", 1,
       "[NativeVideo] diagnostics generation=6 produced_fps=24.0 presented_fps=23.5 accepted=11 draw_completed=10 "
       "dropped=2 queue_depth=2 queue_latency_ms=1.500 av_drift_ms=-1.250 zero_cpu_copy=true copy_mode=shared_memory "
       "fallback_reason=none"},
      {"capitals", "DMA-BUF", 1,
       "[NativeVideo] diagnostics generation=6 produced_fps=24.0 presented_fps=23.5 accepted=0 draw_completed=0 "
       "dropped=1 queue_depth=7 queue_latency_ms=0.000 av_drift_ms=-1.250 zero_cpu_copy=true copy_mode=DMA-BUF "
       "fallback_reason=none"},
      {"absent", std::nullopt, 1,
       "[NativeVideo] diagnostics generation=6 produced_fps=24.0 presented_fps=23.5 accepted=0 draw_completed=0 "
       "dropped=1 queue_depth=7 queue_latency_ms=0.000 av_drift_ms=-1.250 zero_cpu_copy=true copy_mode=unknown "
       "fallback_reason=none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    test::LogCapture log;
    Diagnostics d;
    d.generation = G;
    d.produced_fps = 24.0;
    d.presented_fps = 23.5;
    d.dropped_frames = c.dropped;
    d.zero_cpu_copy = true;
    d.queue_depth = 7;
    d.av_drift_ms = -1.25;
    d.surface_mode = c.mode;
    rig.event(d);
    rig.finish();
    ASSERT_EQ(log.matching("[NativeVideo] diagnostics ").size(), 1u);
    EXPECT_EQ(log.matching("[NativeVideo] diagnostics ")[0].message, c.line);
    const auto forwarded = rig.shell.events_named("native-video-event");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].payload["type"], "diagnostics");
  }
}

TEST(NativeVideoRuntimeLoop, TheSpikeLoopSeeksBackAndResumes) {
  test::ScopedEnv env("QUILLMARSH_NATIVE_RUNTIME_SPIKE_LOOP", "");
  LoopRig rig;
  test::LogCapture log;
  rig.event(PlaybackEnded{G, 9.5});
  rig.event(PlaybackEnded{G - 1, 9.5});
  rig.finish();
  std::vector<std::string> lines;
  for (;;) {
    auto next = rig.commands.try_recv();
    auto* message = std::get_if<RuntimeMessage>(&next);
    if (message == nullptr) break;
    if (auto* command = std::get_if<hp::session_message::Command>(message))
      lines.push_back(hp::encode_helper_command(command->command));
  }
  // The seek comes first, so that playback resumes from the start and not from the end.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"seek\",\"position\":0.0}\n",
                                             "{\"type\":\"set_paused\",\"paused\":false}\n"}));
  EXPECT_TRUE(log.contains("[NativeVideo] managed runtime spike looping generation 6"));
  EXPECT_EQ(rig.shell.events_named("native-video-event").size(), 1u);
}

TEST(NativeVideoRuntimeLoop, TheSpikeLoopOnAClosedChannelReportsTheRuntimeGone) {
  test::ScopedEnv env("QUILLMARSH_NATIVE_RUNTIME_SPIKE_LOOP", "1");
  LoopRig rig;
  // With the command receiver gone, the loop's seek can't be delivered. That is reported to the
  // page, and the ended event still follows.
  rig.commands.reset();
  rig.event(PlaybackEnded{G, 9.5});
  rig.finish();
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"native-video-runtime-error", "native-video-event"}));
  EXPECT_EQ(rig.shell.events()[0].payload, "native video runtime is not running");
}

TEST(NativeVideoRuntimeLoop, WithoutTheSpikeVariableTheEndIsOnlyForwarded) {
  test::ScopedEnv env("QUILLMARSH_NATIVE_RUNTIME_SPIKE_LOOP", std::nullopt);
  LoopRig rig;
  rig.event(PlaybackEnded{G, 9.5});
  rig.finish();
  EXPECT_TRUE(std::holds_alternative<RecvError>(rig.commands.try_recv()));
  EXPECT_EQ(rig.names(), std::vector<std::string>{"native-video-event"});
}

TEST(NativeVideoRuntimeLoop, SessionEndsWithoutAnOwnerAreReported) {
  {
    LoopRig rig;
    test::LogCapture log;
    // No set_runtime_owner call was made, so no generation is tied to this epoch and the loop
    // reports the end without trying a recovery.
    rig.send(hp::helper_output::Exited{false});
    rig.finish();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"native-video-runtime-exited"});
    EXPECT_EQ(rig.shell.events()[0].text, "false");
    EXPECT_TRUE(log.contains("[NativeVideo] helper runtime epoch 3 exited success=false"));
  }
  {
    LoopRig rig;
    test::LogCapture log;
    // The text mentions an exit, yet it is sent as an error: the word alone doesn't make a failure
    // count as the helper's exit.
    rig.send(hp::helper_output::Failed{"native video helper exited with 9"});
    rig.event(MediaOpened{G, 1.0});  // nothing after the end is read
    rig.finish();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"native-video-runtime-error"});
    EXPECT_EQ(rig.shell.events()[0].payload, "native video helper exited with 9");
    EXPECT_TRUE(
        log.contains("[NativeVideo] helper runtime epoch 3 error before recovery: native video helper exited with 9"));
  }
  // A helper that died while the session was busy with it is reported as the failure of that I/O: it
  // counts as the helper's exit.
  struct Died {
    const char* failure;
    const char* payload;
  };
  // Success is taken from the text: among these, only exit status: 0 gives true. A signal, a
  // helper that is still running and a broken connection without a status give false.
  for (const auto& died : std::vector<Died>{
           {"failed to read helper surface message: surface channel closed; helper exited with signal: 9 (SIGKILL)",
            "false"},
           {"failed to read helper surface message: surface channel closed; helper still running", "false"},
           {"failed to read helper surface message: surface channel closed; helper exited with exit status: 0", "true"},
           {"failed to release helper surface: Connection refused", "false"},
           {"failed to write helper command: Broken pipe", "false"},
       }) {
    SCOPED_TRACE(died.failure);
    LoopRig rig;
    test::LogCapture log;
    rig.send(hp::helper_output::Failed{died.failure});
    rig.finish();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"native-video-runtime-exited"});
    EXPECT_EQ(rig.shell.events()[0].text, died.payload);
    EXPECT_TRUE(log.contains(std::string("[NativeVideo] helper runtime epoch 3 exited success=") + died.payload));
  }
  // These failures stay errors. The second starts like the broken pipe case above, so the opening
  // words are not enough to tell the two kinds apart.
  for (const char* failure : {"invalid helper event: expected value at line 1 column 1",
                              "failed to write helper command: native video helper stopped reading its commands"}) {
    SCOPED_TRACE(failure);
    LoopRig rig;
    rig.send(hp::helper_output::Failed{failure});
    rig.finish();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"native-video-runtime-error"});
  }
  {
    // A closed channel without an end says nothing.
    LoopRig rig;
    rig.event(MediaOpened{G, 1.0});
    rig.finish();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"native-video-event"});
  }
}

TEST(NativeVideoRuntimeLoop, AnOwnerWhoseRecoveryFailsFallsBackToThePage) {
  LoopRig rig;
  test::LogCapture log;
  // A session in the middle of playback: the fallback snapshot has to carry its generation and its
  // last position of 4.25 over to the page.
  rig.state->state.with([](PresentationState& s) {
    s.presentation = presentation::NativeVideo{G};
    s.presentation_item = 12;
    s.last_position = 4.25;
  });
  // Ties the epoch to the generation, which is what makes the loop attempt a recovery. It has to
  // be set before the exit is sent.
  set_runtime_owner(*rig.state, EPOCH, G);
  rig.send(hp::helper_output::Exited{true});
  rig.finish();
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"native-video-snapshot", "native-video-runtime-exited"}));
  const auto snapshot = rig.shell.events()[0].payload;
  EXPECT_EQ(snapshot["presentation"], "web_fallback");
  EXPECT_EQ(snapshot["generation"], G);
  EXPECT_EQ(snapshot["position"], 4.25);
  EXPECT_EQ(rig.shell.events()[1].text, "true");
  EXPECT_TRUE(log.contains(
      "[NativeVideo] one-shot helper recovery failed for generation 6: native recovery generation is no longer active"));
  EXPECT_FALSE(runtime_owner_generation(*rig.state, EPOCH).has_value());
}

TEST(NativeVideoRuntimeLoop, TheLoopsEndClosesEveryRegisteredSurface) {
  const auto before = test::open_descriptor_count();
  {
    LoopRig rig;
    const auto built = test::open_descriptor_count();
    namespace sc = surface_channel;
    sc::SurfaceDescriptor d;
    d.generation = G;
    d.buffer_id = 1;
    d.width = 64;
    d.height = 48;
    d.fourcc = surface_channel::FOURCC_NV12;
    d.handle_kind = sc::SurfaceHandleKind::DmaBuf;
    d.producer_drm_node = "/dev/dri/renderD128";
    // NV12 at 64 by 48 takes 64 * 48 = 3072 bytes of luma and 64 * 24 = 1536 of chroma, hence the
    // second plane's offset of 3072 and the object size of 4608.
    d.planes = {{64, 0}, {64, 3072}};
    d.dmabuf = sc::DmabufLayout{{{4608, sc::MODIFIER_NONE}, {4608, sc::MODIFIER_NONE}},
                                {{0x20203852, 64, 48, {{0, 64, 0}}}, {0x38384752, 32, 24, {{1, 64, 0}}}}};
    for (std::uint32_t buffer = 1; buffer <= 3; ++buffer) {
      d.buffer_id = buffer;
      std::vector<util::UniqueFd> fds;
      fds.emplace_back(::memfd_create("object", MFD_CLOEXEC));
      fds.emplace_back(::memfd_create("object", MFD_CLOEXEC));
      rig.send(hp::helper_output::Surface{sc::SurfaceCreated{d}, std::move(fds)});
    }
    // Outputs are handled in order, so once this event has reached the page the three surfaces
    // before it have been dealt with. Three surfaces with two descriptors each make the 6 expected
    // below.
    rig.event(MediaOpened{G, 1.0});
    ASSERT_TRUE(rig.shell.wait_for_events("native-video-event", 1));
    EXPECT_EQ(test::open_descriptor_count(), built + 6);
    rig.send(hp::helper_output::Exited{true});
    rig.finish();
    EXPECT_TRUE(rig.shell.events_named("native-video-runtime-error").empty());
  }
  // The rig is gone by now, so a count above the first one would mean that a descriptor outlived
  // the loop.
  EXPECT_EQ(test::open_descriptor_count(), before);
}

}  // namespace
}  // namespace quillmarsh::native_video::commands
