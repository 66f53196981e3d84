// The helper session against the fake helper: confinement, handshake, the main loop's reading and writing,
// the stop, and what every failure reports. Each test waits for exact outputs with deadlines.
#include "native_video/helper_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/native_helper_session.h"
#include "support/temp_dir.h"

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
using test::NativeHelperSession;
namespace hp = native_video::helper_process;

namespace {

// Gives a pointer into the caller's optional, valid only as long as that object lives. Null covers
// both no output at all and an output of another kind, so a failed check needs describe() to tell
// the two apart.
const hp::helper_output::Failed* as_failed(const std::optional<hp::HelperOutput>& output) {
  return output ? std::get_if<hp::helper_output::Failed>(&*output) : nullptr;
}

const hp::helper_output::Exited* as_exited(const std::optional<hp::HelperOutput>& output) {
  return output ? std::get_if<hp::helper_output::Exited>(&*output) : nullptr;
}

// Turns what arrived instead into text for failed assertions. Surface is reached by elimination,
// so a further kind of output would also be printed as "Surface" until it gets its own branch.
std::string describe(const std::optional<hp::HelperOutput>& output) {
  if (!output) return "no output";
  if (auto* failed = as_failed(output)) return "Failed: " + failed->message;
  if (auto* exited = as_exited(output)) return std::string("Exited: ") + (exited->success ? "true" : "false");
  if (auto* event = std::get_if<hp::helper_output::Event>(&*output)) return "Event: " + hp::render_helper_event(event->event);
  return "Surface";
}

// After the session has returned, the outputs channel holds nothing and is closed.
bool outputs_closed_and_empty(NativeHelperSession& session) {
  // One call settles both halves of the name: a waiting output makes get_if return null, and a
  // channel that is empty but still open gives an error other than Closed.
  auto got = session.outputs().try_recv();
  auto* error = std::get_if<native_video::RecvError>(&got);
  return error != nullptr && *error == native_video::RecvError::Closed;
}

// A file that does not exist yet reads as an empty string instead of an error. The SIGTERM test at
// the end relies on this while it polls for a file the helper has still to write.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(NativeHelperSession, TheHelperStartsConfinedAfterTheHelloLine) {
  // Both modes go through the same checks; only the reported "dmabuf" value depends on the flag,
  // "0" when copying is forced and "1" otherwise.
  for (const bool force_copy : {false, true}) {
    SCOPED_TRACE(force_copy);
    NativeHelperSession session(json{{"report", true}}, force_copy);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful reply.
    ASSERT_TRUE(session.reply().ok()) << session.reply().error();
    const auto lines = session.wait_log("line", 1);
    ASSERT_EQ(lines.size(), 1u);
    // The log holds the line without its newline. It is put back so that the size check covers
    // every byte on the pipe: 40 for the JSON and 1 for the newline make 41.
    const std::string hello = lines[0].bytes + "\n";
    EXPECT_EQ(hello, "{\"type\":\"hello\",\"protocol_version\":1000}\n");
    EXPECT_EQ(hello.size(), 41u);

    const json report = session.wait_report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["dmabuf"], force_copy ? "0" : "1");
    EXPECT_EQ(report["surface_fd"], "3");
    EXPECT_EQ(report["fd3"]["seqpacket"], true) << report.dump();
    // With close-on-exec still set, the kernel would close the socket as the helper is executed,
    // and the helper would find nothing on descriptor 3.
    EXPECT_EQ(report["fd3"]["cloexec"], false) << report.dump();
    // Both numbers of each pair are checked, since an unprivileged process may raise a soft limit
    // again up to its hard limit.
    EXPECT_EQ(report["nofile"], json::array({256, 256}));
    EXPECT_EQ(report["core"], json::array({0, 0}));
    EXPECT_EQ(report["no_new_privs"], 1);
    // Only the setting is read here. TheHelperGetsSigtermWhenTheSessionsProcessDies checks that
    // the signal really arrives.
    EXPECT_EQ(report["pdeathsig"], SIGTERM);
    EXPECT_EQ(report["group_leader"], true);

    session.shutdown();
    const auto final_output = session.final_output(5s);
    ASSERT_NE(as_exited(final_output), nullptr) << describe(final_output);
    EXPECT_TRUE(as_exited(final_output)->success);
    session.join();
    // Asked only after join(), because the session has to have reaped its child by the time it
    // returns; before that the process may still be there.
    EXPECT_TRUE(test::process_gone(report["pid"].get<int>()));
  }
}

TEST(NativeHelperSession, HandshakeFailuresReplyWithTheReasonAndLeaveNothingBehind) {
  // One byte more than the 65536 the handshake allows.
  const std::string long_first_line(65537, 'a');
  struct Case {
    json scenario;
    std::string reply;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  // 999 and 2000 lie just outside the range of accepted peer versions, whose two ends, 1000 and
  // 1999, AcceptedPeerVersionsReplySuccess checks. The two cases marked as prefixes end in text
  // that is left open here: the event's readable form and the parser's own message.
  const Case cases[] = {
      {{{"ready_version", 999}}, "incompatible native-video protocol: local 1000, peer 999"},
      {{{"ready_version", 2000}}, "incompatible native-video protocol: local 1000, peer 2000"},
      {{{"ready_version", 0}}, "incompatible native-video protocol: local 1000, peer 0"},
      {{{"handshake", "line"}, {"first_line", R"({"type":"close_requested","generation":1})"}},
       "unexpected helper handshake event: CloseRequested", true},
      {{{"handshake", "line"}, {"first_line", "not an event"}}, "invalid helper handshake: ", true},
      {{{"handshake", "exit"}}, "native video helper exited before handshake"},
      {{{"handshake", "line"}, {"first_line", long_first_line}}, "helper handshake exceeds the 65536-byte limit"},
  };
  for (const auto& test_case : cases) {
    // Cut short because one scenario carries a first line of 65537 characters, which would bury
    // the rest of a failure message.
    SCOPED_TRACE(test_case.scenario.dump().substr(0, 120));
    // Counted before the session exists and compared after the inner block has destroyed it, so a
    // socket, pipe end or other descriptor left open on a failure path shows up as a difference.
    const auto descriptors_before = test::open_descriptor_count();
    json scenario = test_case.scenario;
    // Added to every scenario because the report carries the helper's pid, without which the
    // process check below could not be made.
    scenario["report"] = true;
    {
      NativeHelperSession session(scenario);
      const auto reply = session.reply();
      ASSERT_FALSE(reply.ok());
      if (test_case.prefix) {
        EXPECT_EQ(reply.error().substr(0, test_case.reply.size()), test_case.reply) << reply.error();
      } else {
        EXPECT_EQ(reply.error(), test_case.reply);
      }
      // Has to come before the channel check: the outputs count as closed only once the session
      // has returned and let go of its sender.
      session.join();
      EXPECT_TRUE(outputs_closed_and_empty(session));
      const json report = session.wait_report();
      ASSERT_TRUE(report.is_object());
      EXPECT_TRUE(test::process_gone(report["pid"].get<int>()));
    }
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
  }
}

TEST(NativeHelperSession, TheUnexpectedFirstEventIsShownInItsReadableForm) {
  const std::string line = R"({"type":"close_requested","generation":1})";
  NativeHelperSession session(json{{"handshake", "line"}, {"first_line", line}});
  const auto reply = session.reply();
  ASSERT_FALSE(reply.ok());
  // The expected text is built by parsing and rendering the same line, so the wording of the
  // rendering can change without breaking this test, but the session must go on using that
  // rendering.
  auto event = hp::parse_helper_event(line);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(reply.error(), "unexpected helper handshake event: " + hp::render_helper_event(event.value()));
}

TEST(NativeHelperSession, AcceptedPeerVersionsReplySuccess) {
  for (const int version : {1000, 1999}) {
    NativeHelperSession session(json{{"ready_version", version}});
    EXPECT_TRUE(session.reply().ok()) << version << ": " << session.reply().error();
  }
}

TEST(NativeHelperSession, AHelperThatCannotBeExecutedIsReportedWithTheSystemText) {
  test::TempDir dir;
  const auto path = dir / "not-executable";
  // The file exists but its mode has no execute bit, which makes exec fail with EACCES, even for
  // root. That is where "Permission denied" comes from.
  test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0644);
  const auto descriptors_before = test::open_descriptor_count();
  {
    auto [message_sender, message_receiver] = native_video::make_channel<hp::HelperSessionMessage>();
    auto [output_sender, output_receiver] = native_video::make_channel<hp::HelperOutput>();
    auto reply = native_video::make_reply_channel();
    // Runs on the test's own thread, so the session has returned before the reply is read. The
    // message sender is still alive at this point, so it is the failed spawn that ends the call
    // and not a closed channel.
    hp::run_helper_session(std::move(reply.sender), std::move(message_receiver), std::move(output_sender),
                           path.string(), false);
    auto got = native_video::recv_reply_timeout(reply.receiver, 1s);
    // Two results are nested here: the outer one says whether a reply came within the second, the
    // inner one is the reply itself, which has to be an error.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().error(), "failed to spawn native video helper: Permission denied");
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

TEST(NativeHelperSession, AHelperThatNeverAnswersIsGivenUpAfterTenSeconds) {
  const auto descriptors_before = test::open_descriptor_count();
  {
    // Taken before the helper is spawned, so the measured time includes the start. The session's
    // own timer can only begin later, which keeps the 10 second lower bound valid.
    const auto started = std::chrono::steady_clock::now();
    NativeHelperSession session(json{{"handshake", "silent"}, {"report", true}});
    // Waits longer than the limit under test, so that a reply coming somewhat late is still
    // received and then fails the 10.5 second bound with its real time.
    const auto reply = session.reply(12s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "native video helper did not complete its handshake within 10 seconds");
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 10500ms);
    session.join();
    EXPECT_TRUE(test::process_gone(session.wait_report()["pid"].get<int>()));
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

TEST(NativeHelperSession, RunningFailuresEndTheRunWithTheirText) {
  const std::string invalid = "invalid helper event: ";
  const std::string surface = "failed to read helper surface message: ";
  // The text is compared whole unless prefix is set. Where only the start is fixed, mentions can
  // name a piece of the offending input that must appear somewhere in the message.
  struct Case {
    std::string name;
    json steps;
    std::string text;
    bool prefix = false;
    std::string mentions = {};
  };
  // Sizes sit one past the limit: 65537 against 65536. The nesting case has 127 brackets inside
  // the event's own object, which makes 128 levels. An empty packet reads as zero bytes, just like
  // a closed peer, hence "surface channel closed". The helper exits 40 ms after it and its status
  // is still in the message, while the six-descriptor helper stays alive and is reported as "still
  // running".
  const Case cases[] = {
      {"line over the limit", json::array({{{"line_length", 65537}}}), "helper event exceeds the 65536-byte limit"},
      {"empty line", json::array({{{"line", ""}}}), invalid, true},
      {"unknown tag", json::array({{{"line", R"({"type":"bogus_event"})"}}}), invalid, true, "bogus_event"},
      {"fraction in an integer", json::array({{{"line", R"({"type":"first_frame_ready","generation":3.0})"}}}),
       invalid, true},
      {"null where a number belongs",
       json::array({{{"line", R"({"type":"playback_state","generation":1,"position":0.0,"duration":1.0,"paused":false,"volume":null,"muted":false,"speed":1.0,"subtitle_delay":0.0,"interpolation_engine":"off","interpolation_target_fps":0})"}}}),
       invalid, true},
      {"128 levels of nesting",
       json::array({{{"line", R"({"type":"recoverable_error","message":"m","extra":)" + std::string(127, '[') +
                                   std::string(127, ']') + "}"}}}),
       invalid, true},
      {"duplicate member",
       json::array({{{"line", R"({"type":"first_frame_ready","generation":3,"generation":4})"}}}), invalid, true},
      {"six descriptors",
       json::array({{{"packet", {{"type", "frame_ready"}}}, {"fds", 6}}}),
       surface + "surface channel received too many descriptors; helper still running"},
      {"packet over the limit", json::array({{{"packet_size", 65537}}}),
       surface + "surface channel packet or descriptors were truncated; ", true},
      {"empty packet, then exit",
       json::array({{{"packet_raw", ""}}, {{"pause_ms", 40}}, {{"exit", 0}}}),
       surface + "surface channel closed; helper exited with exit status: 0"},
      {"packet that is no message", json::array({{{"packet_raw", R"({"type":"bogus_packet"})"}}}), surface, true,
       "bogus_packet"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto descriptors_before = test::open_descriptor_count();
    {
      NativeHelperSession session(json{{"steps", test_case.steps}});
      ASSERT_TRUE(session.reply().ok()) << session.reply().error();
      const auto final_output = session.final_output(10s);
      const auto* failed = as_failed(final_output);
      ASSERT_NE(failed, nullptr) << describe(final_output);
      if (test_case.prefix) {
        EXPECT_EQ(failed->message.substr(0, test_case.text.size()), test_case.text) << failed->message;
      } else {
        EXPECT_EQ(failed->message, test_case.text);
      }
      if (!test_case.mentions.empty()) {
        EXPECT_NE(failed->message.find(test_case.mentions), std::string::npos);
      }
      // The bad input must not produce an event or surface ahead of the failure. front() is
      // evaluated only if the check fails, that is, when there is an element to show.
      EXPECT_TRUE(session.seen.empty()) << describe(std::move(session.seen.front()));
      session.join();
      EXPECT_TRUE(outputs_closed_and_empty(session));
    }
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
  }
}

TEST(NativeHelperSession, ALineOfExactlyTheLimitIsAnEvent) {
  // The counterpart of the 65537 case above: the limit itself is still allowed.
  NativeHelperSession session(json{{"steps", json::array({{{"line_length", 65536}}})}});
  ASSERT_TRUE(session.reply().ok());
  const auto output = session.next(10s);
  ASSERT_TRUE(output.has_value());
  const auto* event = std::get_if<hp::helper_output::Event>(&*output);
  ASSERT_NE(event, nullptr) << describe(output);
  const auto* error = std::get_if<hp::event::RecoverableError>(&event->event);
  ASSERT_NE(error, nullptr);
  // The JSON around the message takes 41 bytes, so 65495 are left for the message. The newline is
  // not part of the 65536.
  EXPECT_EQ(error->message.size(), 65536u - std::string(R"({"type":"recoverable_error","message":""})").size());
}

TEST(NativeHelperSession, EveryLineOfAFloodArrivesInOrderWithoutWaitingForMoreInput) {
  constexpr int count = 100000;
  // The fake numbers the flood's events from 0 in their generation and ends with one event of
  // another type, which marks the end of the burst.
  NativeHelperSession session(json{{"steps", json::array({{{"flood", count}}, {{"line", R"({"type":"playback_ended","generation":9,"position":2.0})"}}})}});
  ASSERT_TRUE(session.reply().ok());
  for (int index = 0; index < count; ++index) {
    const auto output = session.next(10s);
    ASSERT_TRUE(output.has_value()) << index;
    const auto* event = std::get_if<hp::helper_output::Event>(&*output);
    ASSERT_NE(event, nullptr) << describe(output);
    const auto* next = std::get_if<hp::event::NavigateNext>(&event->event);
    ASSERT_NE(next, nullptr) << hp::render_helper_event(event->event);
    // Comparing each generation with the loop index catches a lost, repeated or swapped line at
    // the first place it happens.
    ASSERT_EQ(next->generation, static_cast<std::uint64_t>(index));
  }
  // The last line came with the others and nothing follows it on the pipe.
  const auto last = session.next(10s);
  // If the session left complete lines in its buffer until the pipe became readable again, this
  // one would not arrive, as the helper writes nothing more to wake it.
  ASSERT_TRUE(last.has_value());
  const auto* event = std::get_if<hp::helper_output::Event>(&*last);
  ASSERT_NE(event, nullptr) << describe(last);
  EXPECT_NE(std::get_if<hp::event::PlaybackEnded>(&event->event), nullptr);
  session.shutdown();
  const auto final_output = session.final_output(5s);
  ASSERT_NE(as_exited(final_output), nullptr) << describe(final_output);
  EXPECT_TRUE(as_exited(final_output)->success);
}

// The helper's input ends when a stop is asked for, and on_eof chooses its answer: exit with
// success, exit with status 3, or carry on regardless. Each has its own final output, and in each
// the process must be gone afterwards.
TEST(NativeHelperSession, StopEndsEveryWayWithItsOwnResult) {
  struct Case {
    std::string on_eof;
    std::string failed;  // empty: Exited with success
  };
  const Case cases[] = {
      {"exit", ""},
      {"3", "native video helper exited with exit status: 3"},
      {"ignore", "native video helper did not stop within 2 seconds"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.on_eof);
    const auto descriptors_before = test::open_descriptor_count();
    {
      NativeHelperSession session(json{{"on_eof", test_case.on_eof}, {"report", true}});
      ASSERT_TRUE(session.reply().ok());
      // Waiting for the report before asking for the stop makes sure the helper is up, and keeps
      // its start out of the measured time.
      const int pid = session.wait_report()["pid"].get<int>();
      const auto asked = std::chrono::steady_clock::now();
      session.shutdown();
      const auto final_output = session.final_output(5s);
      const auto took = std::chrono::steady_clock::now() - asked;
      if (test_case.failed.empty()) {
        ASSERT_NE(as_exited(final_output), nullptr) << describe(final_output);
        EXPECT_TRUE(as_exited(final_output)->success);
      } else {
        ASSERT_NE(as_failed(final_output), nullptr) << describe(final_output);
        EXPECT_EQ(as_failed(final_output)->message, test_case.failed);
      }
      // Leaves 200 ms beyond the session's 2 second stop limit. The helper that ignores the end of
      // its input is the case that comes close to it.
      EXPECT_LT(took, 2200ms);
      session.join();
      EXPECT_TRUE(test::process_gone(pid));
    }
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
  }
}

TEST(NativeHelperSession, AHelperThatExitsOnItsOwnEndsTheRun) {
  NativeHelperSession session(json{{"steps", json::array({{{"exit", 3}}})}});
  ASSERT_TRUE(session.reply().ok());
  const auto final_output = session.final_output(10s);
  // Its socket end closes with it, so the surface channel may be the first to tell.
  if (const auto* failed = as_failed(final_output)) {
    EXPECT_EQ(failed->message,
              "failed to read helper surface message: surface channel closed; helper exited with exit status: 3");
  } else {
    // Without a requested stop, status 3 is an Exited with success false. After a stop the same
    // status is a Failed with a text, as StopEndsEveryWayWithItsOwnResult shows.
    ASSERT_NE(as_exited(final_output), nullptr) << describe(final_output);
    EXPECT_FALSE(as_exited(final_output)->success);
  }
}

TEST(NativeHelperSession, CommandsAndReleasesReachTheHelperAsTheirExactBytes) {
  NativeHelperSession session(json::object());
  ASSERT_TRUE(session.reply().ok());
  session.command(hp::command::SetVolume{0.5});
  session.command(hp::command::SetVolume{1.0});
  // JSON has no way to write NaN, so the position has to reach the helper as null.
  session.command(hp::command::Seek{std::numeric_limits<double>::quiet_NaN()});
  session.send(hp::session_message::ReleaseFrame{{3, 7, 120}});
  // Four lines for three commands, because lines[0] is the hello from the handshake. The release
  // is not among them: it travels as a packet on the surface socket.
  const auto lines = session.wait_log("line", 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].bytes, R"({"type":"set_volume","volume":0.5})");
  EXPECT_EQ(lines[2].bytes, R"({"type":"set_volume","volume":1.0})");
  EXPECT_EQ(lines[3].bytes, R"({"type":"seek","position":null})");
  const auto packets = session.wait_log("packet", 1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bytes, R"({"type":"frame_release","release":{"generation":3,"buffer_id":7,"sequence":120}})");
  // The packet is the bare JSON, 80 bytes with no newline, since the socket keeps message
  // boundaries by itself.
  EXPECT_EQ(packets[0].bytes.size(), 80u);
  EXPECT_EQ(packets[0].fds, 0);
}

TEST(NativeHelperSession, SurfacePacketsArriveWithTheirDescriptorsWhichCloseWithTheOutput) {
  // The planes fill the file exactly: 16 rows of 16 bytes end at 256, and two planes of 8 rows of
  // 8 bytes end at 320 and 384. The file sent along therefore has a size of 384.
  const json descriptor = {
      {"generation", 1}, {"buffer_id", 0}, {"width", 16}, {"height", 16}, {"fourcc", 842093913},
      {"modifier", 0}, {"handle_kind", "shared_memory"},
      {"planes", json::array({{{"stride", 16}, {"offset", 0}}, {{"stride", 8}, {"offset", 256}},
                              {{"stride", 8}, {"offset", 320}}})}};
  const auto descriptors_before = test::open_descriptor_count();
  {
    NativeHelperSession session(json{{"steps", json::array({{{"packet", {{"type", "surface_created"}, {"descriptor", descriptor}}},
                                                             {"fds", 1},
                                                             {"fd_size", 384}}})}});
    ASSERT_TRUE(session.reply().ok());
    const auto output = session.next(10s);
    ASSERT_TRUE(output.has_value());
    const auto* surface = std::get_if<hp::helper_output::Surface>(&*output);
    ASSERT_NE(surface, nullptr) << describe(output);
    ASSERT_EQ(surface->descriptors.size(), 1u);
    struct stat info {};
    // A successful fstat shows that the received number is an open descriptor in this process, and
    // the size shows that it refers to the file the helper sent.
    ASSERT_EQ(::fstat(surface->descriptors[0].get(), &info), 0);
    EXPECT_EQ(info.st_size, 384);
    const auto* created = std::get_if<native_video::surface_channel::SurfaceCreated>(&surface->message);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->descriptor.width, 16u);
  }
  // Both the output and the session are gone here, so the descriptor that came with the surface
  // must have been closed with its owner.
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

TEST(NativeHelperSession, OutputsLeftUnreadCloseTheirDescriptors) {
  const auto descriptors_before = test::open_descriptor_count();
  {
    constexpr int count = 5;
    // The packets wait for a command after the handshake, so that the count taken below holds none of them.
    json steps = json::array({{{"wait_commands", 2}}});
    // Each packet brings one descriptor, so five packets raise this process's count by exactly
    // five.
    for (int i = 0; i < count; ++i)
      steps.push_back({{"packet",
                        {{"type", "frame_ready"},
                         {"frame", {{"generation", 1}, {"buffer_id", 0}, {"sequence", i}, {"pts_seconds", 0.0},
                                    {"has_native_fence", true}}}}},
                       {"fds", 1}});
    NativeHelperSession session(json{{"steps", steps}});
    ASSERT_TRUE(session.reply().ok());
    // The packets' descriptors reach this process as the session receives them: once all are here, every
    // output waits unread in the channel.
    const auto running = test::open_descriptor_count();
    // The helper waits for two lines and the hello was the first, so this command is the one that
    // sets the packets off.
    session.command(hp::command::SetVolume{0.5});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (test::open_descriptor_count() < running + count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // The loop ends on reaching the count or on its deadline. Only the exact number passes, so a
    // missing descriptor and a surplus one both fail.
    ASSERT_EQ(test::open_descriptor_count(), running + count);
    session.shutdown();
    // The outputs are deliberately left unread. Their descriptors can be closed only by destroying
    // the channel's contents, which the count after the block checks.
    session.join();
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

TEST(NativeHelperSession, AHelperThatStopsReadingCannotHoldTheSession) {
  NativeHelperSession session(json{{"read_stdin", false}, {"report", true}});
  ASSERT_TRUE(session.reply().ok());
  const int pid = session.wait_report()["pid"].get<int>();
  // Even at 20 bytes a command this makes 200000 bytes, more than the 65536 a Linux pipe holds by
  // default. A blocking write would get stuck here and the stop would not be noticed.
  for (int i = 0; i < 10000; ++i) session.command(hp::command::SetSpeed{1.25});
  session.shutdown();
  // The session ends by its own stop limit; an answer missing here means it was held.
  const auto final_output = session.final_output(5s);
  const auto* failed = as_failed(final_output);
  ASSERT_NE(failed, nullptr) << describe(final_output);
  // Two limits run at once, one for the stalled input and one for the stop, and timing decides
  // which is reported first.
  EXPECT_TRUE(failed->message == "failed to write helper command: native video helper stopped reading its commands" ||
              failed->message == "native video helper did not stop within 2 seconds")
      << failed->message;
  session.join();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST(NativeHelperSession, AStalledCommandQueueEndsTheRun) {
  NativeHelperSession session(json{{"read_stdin", false}});
  ASSERT_TRUE(session.reply().ok());
  // More than the pipe holds, so that bytes stay queued with nobody taking them.
  for (int i = 0; i < 5000; ++i) session.command(hp::command::SetSpeed{1.25});
  // No stop is asked for, so the run can end in time only if the session notices by itself that
  // its queued bytes are not being taken.
  const auto final_output = session.final_output(5s);
  const auto* failed = as_failed(final_output);
  ASSERT_NE(failed, nullptr) << describe(final_output);
  EXPECT_EQ(failed->message, "failed to write helper command: native video helper stopped reading its commands");
}

TEST(NativeHelperSession, ACommandToAHelperThatClosedItsInputFailsAsEncoding) {
  NativeHelperSession session(
      json{{"read_stdin", false}, {"steps", json::array({{{"close_stdin", true}}, {{"event", {{"type", "navigate_next"}, {"generation", 1}}}}})}});
  ASSERT_TRUE(session.reply().ok());
  // The helper sends this event after closing its input, so its arrival proves that the pipe has
  // no reader left. A command sent earlier might still fit into the pipe and succeed.
  const auto marker = session.next(10s);
  ASSERT_TRUE(marker.has_value());
  ASSERT_NE(std::get_if<hp::helper_output::Event>(&*marker), nullptr) << describe(marker);
  session.command(hp::command::SetPaused{true});
  const auto final_output = session.final_output(10s);
  ASSERT_NE(as_failed(final_output), nullptr) << describe(final_output);
  // Writing to a pipe without a reader gives EPIPE, whose system text is "Broken pipe". It is
  // reported as an encoding failure, unlike the stalled queue, which uses "failed to write helper
  // command".
  EXPECT_EQ(as_failed(final_output)->message, "failed to encode helper command: Broken pipe");
}

TEST(NativeHelperSession, TheHelperGetsSigtermWhenTheSessionsProcessDies) {
  test::TempDir dir;
  const auto sigterm_file = dir / "sigterm";
  const auto report = dir / "report.json";
  const auto scenario = dir / "scenario.json";
  // The runner's death also ends the helper's input; only the signal may end it here.
  test::write_file(scenario, json{{"sigterm_file", sigterm_file.string()}, {"report", report.string()}, {"on_eof", "ignore"}}.dump());
  const auto starter = dir / "start-helper";
  // The session is given only a path, so this script passes the scenario through the environment.
  // With exec the helper takes over the shell's process, keeping its pid and the parent-death
  // signal set for it. The paths stand in single quotes and so must not contain one.
  test::write_file(starter, "#!/bin/sh\nexport FAKE_NATIVE_HELPER_SCENARIO='" + scenario.string() + "'\nexec '" +
                                test::fake_native_helper_path().string() + "'\n");
  std::filesystem::permissions(starter, std::filesystem::perms::owner_all);

  // The session needs a process of its own that can be killed without ending the test run.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    auto [message_sender, message_receiver] = native_video::make_channel<hp::HelperSessionMessage>();
    auto [output_sender, output_receiver] = native_video::make_channel<hp::HelperOutput>();
    auto reply = native_video::make_reply_channel();
    // Keeps the runner busy until it is killed, as its message sender stays open and nothing is
    // sent. Should it return, _exit skips the destructors, so the runner's copy of dir does not
    // delete the files the test is still reading.
    hp::run_helper_session(std::move(reply.sender), std::move(message_receiver), std::move(output_sender),
                           starter.string(), false);
    ::_exit(0);
  }
  // The result is kept and asserted only after the runner has been killed and waited for, because
  // a failing ASSERT leaves the test at once and would leave the runner behind.
  const bool reported = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(report)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }();
  // With WNOHANG, waitpid returns 0 while the child is still running. It has to be asked before
  // the SIGKILL, after which an early end could no longer be told from the forced one.
  const bool runner_alive = ::waitpid(runner, nullptr, WNOHANG) == 0;
  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  ASSERT_TRUE(reported);
  // The session in the runner was still going: the helper's end is the runner's death.
  EXPECT_TRUE(runner_alive) << "runner status " << status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The helper is the runner's child, so this process cannot wait for it and watches the file
  // instead. Comparing the whole content also waits out a file that exists but is not yet written.
  while (read_text(sigterm_file) != "SIGTERM" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const int helper = json::parse(read_text(report))["pid"].get<int>();
  EXPECT_EQ(read_text(sigterm_file), "SIGTERM") << "helper " << helper << ": "
                                                << read_text("/proc/" + std::to_string(helper) + "/status");
  // This helper ignores the end of its input, so if the signal did not come nothing else would
  // stop it, and it would outlive the test.
  if (read_text(sigterm_file) != "SIGTERM") ::kill(helper, SIGKILL);
}
