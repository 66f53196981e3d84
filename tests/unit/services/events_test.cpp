/*
 * Checks how events travel from a publisher to a connected client: JSON is wrapped in an envelope,
 * sent through a bounded broadcast channel and read back as server-sent event frames. Channel
 * tests poll receivers directly with try_receive, while stream tests wrap a receiver in an
 * EventStream and pull frames with coroutines on a local io_context. A receiver sees only what is
 * sent after it subscribed, so the order of subscribing, sending and reading matters in each test.
 * A stream opens with a connected frame, which tests read off first or count as one extra. The
 * closing tests cover picking the directory out of an event and letting a filter hold events back.
 */
#include "services/events.h"

#include "support/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace quillmarsh::services::events {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// The fraction is either absent or exactly 3, 6 or 9 digits long, and the offset is written as
// +00:00, not Z. The pattern has a capture group of its own, so a group wrapped around it comes
// first in the match.
constexpr const char* kTimestampPattern =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";

// Runs `work` on `io` until it finishes and hands back its result (or its exception).
template <typename T>
T run_to_completion(asio::io_context& io, asio::awaitable<T> work) {
  // The coroutine is only queued here; it starts once io.run() is called.
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  // A context whose run() ended for lack of work stays stopped. Without the restart, a second call
  // on the same context would return from run() at once and then block forever in result.get().
  io.restart();
  io.run();
  return result.get();
}

// Reads `count` frames, or fewer if the stream ends first.
asio::awaitable<std::vector<std::string>> read_frames(EventStream& stream, std::size_t count) {
  // The stream is held by reference, so the caller has to keep it alive until the coroutine is
  // done. A later call goes on from the next unread frame.
  std::vector<std::string> frames;
  while (frames.size() < count) {
    auto frame = co_await stream.next_frame();
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  co_return frames;
}

// The envelope of an event frame as JSON.
json envelope_of(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("\n\n")) << frame;
  // Cuts off the 6 characters of "data: " in front and the 2 newlines behind, 8 in all. For "data:
  // {}\n\n", 10 characters long, this takes 2 characters from position 6 and leaves "{}".
  return json::parse(frame.substr(6, frame.size() - 8));
}

TEST(EventEnvelope, PublishedMessageIsTheExactFrameWithKeysInByteOrder) {
  auto sender = make_channel();
  // A plain receiver next to the stream shows the message as it sits in the channel, so the two
  // can be compared byte for byte at the end.
  auto raw = sender.subscribe();
  auto stream = event_stream(sender.subscribe(), 10s);
  asio::io_context io;
  ASSERT_EQ(run_to_completion(io, read_frames(stream, 1)).size(), 1u);  // connected

  // The keys are added out of order on purpose: the expected text has directory_id ahead of
  // image_id.
  json data = json::object();
  data["image_id"] = 42;
  data["directory_id"] = 3;
  data["thumbnail_ready"] = true;
  // The published time must fall between two stamps rendered around the call. Comparing them as
  // text works even when their fractions differ in length, because '+' sorts below '.' and below
  // the digits: "07+00:00" comes before "07.123+00:00", which comes before "07.123456+00:00".
  const std::string before = format_timestamp(std::chrono::system_clock::now());
  broadcast_event(sender, "image_updated", data);
  const std::string after = format_timestamp(std::chrono::system_clock::now());

  ReceiveResult received = raw.try_receive();
  ASSERT_EQ(received.kind, ReceiveResult::Kind::Message);
  // The match below keeps iterators into this string, and `received` keeps the string alive, so
  // both must outlast the checks on match[1].
  const std::string& message = *received.message;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      message, match,
      std::regex(std::string(R"re(data: \{"data":\{"directory_id":3,"image_id":42,"thumbnail_ready":true\},"timestamp":"()re") +
                 kTimestampPattern + R"re()","type":"image_updated"\}\n\n)re")))
      << message;
  // The time stamp form sorts like the instants it names.
  EXPECT_LE(before, match[1].str());
  EXPECT_GE(after, match[1].str());
  // One broadcast puts exactly one message on the channel.
  EXPECT_EQ(raw.try_receive().kind, ReceiveResult::Kind::Empty);

  // The client gets exactly the channel message.
  EXPECT_EQ(run_to_completion(io, read_frames(stream, 1)), std::vector<std::string>{message});
}

TEST(EventEnvelope, RendersAnyDataCompactlyOnOneLineWithoutThrowing) {
  // A whole number of seconds, so the expected time stamp has no fraction.
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1741064767);
  json data = json::object();
  data["zeta"] = {{"b", 1}, {"a", nullptr}};
  // Raw line breaks would split the event over several lines of the frame, so they have to come
  // out as the escapes \n and \r.
  data["Alpha"] = "line\nbreak\r\"quoted\"";
  // The 4 bytes end in 0xC3, which opens a two-byte character whose second byte is absent. A
  // strict JSON dump throws on that; here it must become U+FFFD, the bytes EF BF BD in the
  // expected text.
  data["bad"] = std::string("caf\xC3", 4);  // truncated UTF-8
  // JSON has no NaN, so the value is written as null.
  data["nan"] = std::numeric_limits<double>::quiet_NaN();

  std::string envelope;
  ASSERT_NO_THROW(envelope = render_envelope("image_\xFF", data, at));
  // Keys are sorted by byte at each level, which puts the capital in "Alpha" ahead of the
  // lower-case names. The invalid byte in the event type is replaced just like the one in the
  // data.
  EXPECT_EQ(envelope,
            "{\"data\":{\"Alpha\":\"line\\nbreak\\r\\\"quoted\\\"\",\"bad\":\"caf\xEF\xBF\xBD\","
            "\"nan\":null,\"zeta\":{\"a\":null,\"b\":1}},"
            "\"timestamp\":\"2025-03-04T05:06:07+00:00\",\"type\":\"image_\xEF\xBF\xBD\"}");
  EXPECT_EQ(render_connected_envelope(at),
            R"({"timestamp":"2025-03-04T05:06:07+00:00","type":"connected"})");
  EXPECT_EQ(channel_message("{}"), "data: {}\n\n");
}

// ---------------------------------------------------------------------------------------

TEST(EventChannel, DropsSendsWithoutReceiversAndDeliversOnlyLaterOnes) {
  auto sender = make_channel();
  EXPECT_EQ(sender.receiver_count(), 0u);
  // send returns the number of receivers the message is meant for; zero is an ordinary result, not
  // an error.
  EXPECT_EQ(sender.send("nobody"), 0u);
  broadcast_event(sender, "task_started", {{"task_id", 1}});

  auto early = sender.subscribe();
  EXPECT_EQ(sender.send("kept for early"), 1u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(sender.send("for both"), 2u);

  // `early` has both messages in sending order, while `late` starts with the first one sent after
  // it subscribed.
  EXPECT_EQ(*early.try_receive().message, "kept for early");
  EXPECT_EQ(*early.try_receive().message, "for both");
  EXPECT_EQ(early.try_receive().kind, ReceiveResult::Kind::Empty);
  EXPECT_EQ(*late.try_receive().message, "for both");
  EXPECT_EQ(late.try_receive().kind, ReceiveResult::Kind::Empty);

  { auto gone = std::move(late); }
  EXPECT_EQ(sender.receiver_count(), 1u);
  EXPECT_EQ(late.try_receive().kind, ReceiveResult::Kind::Closed);  // moved-from
}

TEST(EventChannel, FullRingOverwritesOldestAndReportsTheLoss) {
  auto sender = make_channel(4);
  auto receiver = sender.subscribe();
  // Six messages go into four slots: 0 and 1 are overwritten, 2 to 5 remain.
  for (int i = 0; i < 6; ++i) sender.send(std::to_string(i));

  // The loss is reported once, in place of a message. The receiver is then moved to the oldest
  // message still held, so the next read gives "2".
  ReceiveResult lag = receiver.try_receive();
  ASSERT_EQ(lag.kind, ReceiveResult::Kind::Lagged);
  EXPECT_EQ(lag.lost, 2u);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(*receiver.try_receive().message, std::to_string(i));
  EXPECT_EQ(receiver.try_receive().kind, ReceiveResult::Kind::Empty);
  // A ring without slots could hold nothing, so a capacity of zero is refused with an exception.
  EXPECT_THROW(make_channel(0), std::invalid_argument);
}

TEST(EventChannel, MessageIsFreedOnceEveryReceiverReadOrLeft) {
  auto sender = make_channel(4);
  auto reader = sender.subscribe();
  auto leaver = sender.subscribe();
  auto message = std::make_shared<const std::string>("shared once");
  // The weak pointer observes the text without owning it. The shared pointer is then moved into
  // send, so the test itself keeps no strong reference that would hold the text alive.
  std::weak_ptr<const std::string> watch = message;
  EXPECT_EQ(sender.send(std::move(message)), 2u);

  // The result is a temporary, so this reader's share of the message is given up at the end of the
  // statement.
  EXPECT_EQ(reader.try_receive().message.get(), watch.lock().get());  // the same text, not a copy
  EXPECT_FALSE(watch.expired());  // `leaver` has still to read it
  { auto gone = std::move(leaver); }
  // A receiver that goes away with unread messages gives up its claim on them, so the last
  // reference is gone.
  EXPECT_TRUE(watch.expired());
}

TEST(EventChannel, ApplicationChannelsAreIndependentWithCapacity256) {
  EventChannels channels = make_event_channels();
  auto library = channels.library.subscribe();
  auto migration = channels.migration.subscribe();
  broadcast_event(channels.migration, "migration_started", {{"directory_count", 2}, {"mode", "full"}});
  EXPECT_EQ(library.try_receive().kind, ReceiveResult::Kind::Empty);
  EXPECT_EQ(envelope_of(*migration.try_receive().message)["type"], "migration_started");

  // One more than the capacity: message "0" is overwritten, the lag counts 1, and reading resumes
  // at "1".
  for (int i = 0; i < 257; ++i) channels.library.send(std::to_string(i));
  ReceiveResult lag = library.try_receive();
  ASSERT_EQ(lag.kind, ReceiveResult::Kind::Lagged);
  EXPECT_EQ(lag.lost, 1u);
  EXPECT_EQ(*library.try_receive().message, "1");
}

// ---------------------------------------------------------------------------------------

TEST(EventStream, StartsWithConnectedAndSkipsEarlierEvents) {
  auto sender = make_channel();
  // With no receiver at all the early event would be dropped on sending, and the test would not
  // show that the stream skips what is already in the ring.
  auto bystander = sender.subscribe();  // keeps the early event in the ring
  broadcast_event(sender, "image_added", {{"image_id", 1}});
  // The interval is short because the third read finds no event and has to wait for the
  // keep-alive. The subscription counts from here, so the next event is kept although nobody has
  // read the stream yet.
  auto stream = event_stream(sender.subscribe(), 100ms);
  broadcast_event(sender, "image_added", {{"image_id", 2}});

  asio::io_context io;
  auto frames = run_to_completion(io, read_frames(stream, 3));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      frames[0], std::regex(std::string(R"(data: \{"timestamp":")") + kTimestampPattern +
                            R"(","type":"connected"\}\n\n)")))
      << frames[0];
  EXPECT_EQ(envelope_of(frames[1])["data"], json({{"image_id", 2}}));
  EXPECT_EQ(frames[2], ":\n\n");  // nothing else was waiting
}

TEST(EventStream, WatchBurstLaggingClientIsWarnedAndItsStreamEnds) {
  // Capture has to be in place before the stream notices its lag, or the warning would be missed.
  quillmarsh::test::LogCapture logs;
  auto sender = make_channel();
  auto stream = event_stream(sender.subscribe(), 200ms);
  asio::io_context io;
  ASSERT_EQ(run_to_completion(io, read_frames(stream, 1)).size(), 1u);

  // The default ring holds 256, so 300 unread events lose the oldest 300 - 256 = 44, the number
  // expected in the warning.
  for (int n = 0; n < 300; ++n) broadcast_event(sender, "task_progress", {{"processed", n}});
  // The client reconnects and reads anew: nothing after the loss is sent on this stream.
  EXPECT_TRUE(run_to_completion(io, read_frames(stream, 257)).empty());
  // The end is permanent although the sender is still alive, and reading again adds no second
  // warning.
  EXPECT_TRUE(run_to_completion(io, read_frames(stream, 1)).empty());

  auto warnings = logs.matching("lagged");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "SSE subscriber lagged by 44 events");
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_EQ(warnings[0].target, "quillmarsh_lib::services::events");
}

TEST(EventStream, ForwardsOddMessagesWholeAsDataText) {
  struct Case {
    const char* message;
    const char* frame;
  };
  // A message that starts with "data: " and ends with a blank line passes unchanged. Anything else
  // is treated as text: each line gets its own "data: " and a blank line closes the frame.
  // "data:\n\n" lacks the space, so it counts as text of three lines, the last two empty. "\r\n"
  // is one line break, as are a lone "\r" and a lone "\n".
  const Case cases[] = {
      {"data: {\"a\":1}\n\n", "data: {\"a\":1}\n\n"},
      {"data: \n\n", "data: \n\n"},
      {"hello", "data: hello\n\n"},
      {"", "data: \n\n"},
      {"data: no end", "data: data: no end\n\n"},
      {"no prefix\n\n", "data: no prefix\ndata: \ndata: \n\n"},
      {"data:\n\n", "data: data:\ndata: \ndata: \n\n"},
      {"one\ntwo", "data: one\ndata: two\n\n"},
      {"a\r\nb\rc", "data: a\ndata: b\ndata: c\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_frame(c.message), c.frame) << c.message;

  // The same conversion must happen on the way through a stream, not only in a direct call of
  // event_frame.
  auto sender = make_channel();
  auto stream = event_stream(sender.subscribe(), 10s);
  sender.send("hello");
  sender.send("data: no end");
  asio::io_context io;
  auto frames = run_to_completion(io, read_frames(stream, 3));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], "data: hello\n\n");
  EXPECT_EQ(frames[2], "data: data: no end\n\n");
}

TEST(EventStream, KeepAliveDefaultsTo15Seconds) {
  auto sender = make_channel();
  EXPECT_EQ(event_stream(sender.subscribe()).keep_alive_interval(), std::chrono::seconds(15));
  EXPECT_EQ(EventStream(sender.subscribe()).keep_alive_interval(), std::chrono::seconds(15));
}

TEST(EventStream, KeepAliveComesAfterAFullIntervalOfSilence) {
  constexpr auto interval = 150ms;
  auto sender = make_channel();
  auto stream = event_stream(sender.subscribe(), interval);

  // An event from another thread part-way through the first interval restarts it.
  std::promise<std::chrono::steady_clock::time_point> sent_at;
  // The event falls about 60 ms into the first 150 ms interval. Restarted by it, the keep-alives
  // are due near 210 and 360 ms instead of 150 and 300.
  std::thread publisher([&] {
    std::this_thread::sleep_for(60ms);
    // Taken before the broadcast, so the measured silence can come out longer than the real one
    // but not shorter, and the lower bounds below hold on a slow machine.
    sent_at.set_value(std::chrono::steady_clock::now());
    broadcast_event(sender, "task_started", {{"task_id", 7}});
  });

  asio::io_context io;
  // The closure is a named local because the coroutine reaches `stream` through it; a temporary
  // lambda would be gone before the coroutine ran.
  auto work = [&]() -> asio::awaitable<std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>> {
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
    for (int i = 0; i < 4; ++i) {
      auto frame = co_await stream.next_frame();
      // An early end is recorded as a marker that matches none of the expected frames, so the test
      // fails on it instead of reading an empty optional.
      seen.emplace_back(frame.value_or("<end>"), std::chrono::steady_clock::now());
    }
    co_return seen;
  };
  auto seen = run_to_completion(io, work());
  publisher.join();
  const auto event_time = sent_at.get_future().get();

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(envelope_of(seen[0].first)["type"], "connected");
  EXPECT_EQ(envelope_of(seen[1].first)["type"], "task_started");
  EXPECT_EQ(seen[2].first, ":\n\n");
  EXPECT_EQ(seen[3].first, ":\n\n");
  EXPECT_GE(seen[2].second - event_time, interval);
  // The second keep-alive counts its interval from the first one's timer, not from when this reader got round to
  // it: a late reader sees the two closer together, never earlier than two intervals after the event.
  EXPECT_GE(seen[3].second - event_time, 2 * interval);
}

TEST(EventStream, BusyStreamSendsNoKeepAlive) {
  auto sender = make_channel();
  auto stream = event_stream(sender.subscribe(), 250ms);
  // Forty events 10 ms apart take at least 400 ms, longer than the 250 ms interval. A timer that
  // events did not restart would therefore fire in the middle.
  constexpr int kEvents = 40;
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_for(10ms);
      broadcast_event(sender, "task_progress", {{"processed", i}});
    }
  });
  asio::io_context io;
  // A stray keep-alive would take the place of an event within this count, where the loop below
  // finds it.
  auto frames = run_to_completion(io, read_frames(stream, 1 + kEvents));
  publisher.join();
  ASSERT_EQ(frames.size(), 1u + kEvents);
  for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_NE(frames[i], ":\n\n") << i;
}

TEST(EventStream, EndsWhenTheLastSenderIsDropped) {
  // Held in optionals so that each sender can be destroyed at a chosen moment, from another thread
  // too.
  std::optional<EventSender> sender = make_channel();
  std::optional<EventSender> copy = *sender;
  auto stream = std::make_unique<EventStream>(sender->subscribe(), 10s);
  copy.reset();  // another copy still holds the channel open
  sender->send("data: a\n\n");

  std::thread closer([&] {
    // The pause gives the reader time to drain "a" and wait, so that the last send and the close
    // normally reach a waiting stream.
    std::this_thread::sleep_for(30ms);
    sender->send("data: b\n\n");
    sender.reset();
  });
  asio::io_context io;
  // Ten frames are asked for but only three can come, so the call returns just because the stream
  // ends. "b" was sent ahead of the close and must still be delivered.
  auto frames = run_to_completion(io, read_frames(*stream, 10));
  closer.join();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], "data: a\n\n");
  EXPECT_EQ(frames[2], "data: b\n\n");
  EXPECT_EQ(run_to_completion(io, stream->next_frame()), std::nullopt);  // and stays ended
}

TEST(EventStream, WaitCanBeAbandonedAndTheStreamReadAgain) {
  // A server races the next frame against other work (a client going away, a stop);
  // the loser is cancelled, and the stream must carry on where it was.
  using namespace asio::experimental::awaitable_operators;
  auto sender = make_channel();
  auto stream = event_stream(sender.subscribe(), 10s);
  asio::io_context io;
  auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
    co_await stream.next_frame();  // connected
    asio::steady_timer other_work(co_await asio::this_coro::executor, 30ms);
    // The timer fires after 30 ms, long before the 10 s keep-alive, so the second operand wins and
    // the index is 1. The operator cancels the pending next_frame and waits for it to finish
    // before the coroutine goes on.
    auto winner = co_await (stream.next_frame() || other_work.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    // Sent only after the wait was cancelled, so the frame shows that the subscription outlived
    // the abandoned read.
    sender.send("data: after\n\n");
    co_return co_await read_frames(stream, 1);
  };
  EXPECT_EQ(run_to_completion(io, work()), std::vector<std::string>{"data: after\n\n"});
}

TEST(EventStream, DroppedStreamDetachesFromItsChannel) {
  auto sender = make_channel();
  auto stream = std::make_unique<EventStream>(sender.subscribe(), 10s);
  asio::io_context io;
  run_to_completion(io, read_frames(*stream, 1));
  EXPECT_EQ(sender.receiver_count(), 1u);
  // Destroying the stream must release the receiver it was given, so that later sends no longer
  // count a client that has gone.
  stream.reset();
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_EQ(sender.send("after the client left"), 0u);
}

TEST(EventStream, ConcurrentPublishersReachEveryReceiverInOneOrder) {
  quillmarsh::test::LogCapture logs;
  constexpr int kPublishers = 8;
  constexpr int kPerPublisher = 30;  // 240 in all: within the ring, so nothing may be lost
  constexpr std::size_t kTotal = kPublishers * kPerPublisher;

  auto sender = make_channel();
  // Both streams subscribe before a publisher exists, so each is due all 240 events.
  EventStream first(sender.subscribe(), 10s);
  EventStream second(sender.subscribe(), 10s);

  asio::io_context io;
  // Both readers are queued before the runner threads start; run() on a context with no work would
  // return immediately.
  auto first_frames = asio::co_spawn(io, read_frames(first, 1 + kTotal), asio::use_future);
  auto second_frames = asio::co_spawn(io, read_frames(second, 1 + kTotal), asio::use_future);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });

  // Publishers spin on this flag until all threads exist, so that their sends overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&, p] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerPublisher; ++i)
        broadcast_event(sender, "task_progress", {{"publisher", p}, {"processed", i}});
    });
  go = true;
  for (auto& t : publishers) t.join();
  for (auto& t : runners) t.join();

  auto a = first_frames.get();
  auto b = second_frames.get();
  ASSERT_EQ(a.size(), 1 + kTotal);
  ASSERT_EQ(b.size(), 1 + kTotal);
  // The connected frames are left out because each stream renders its own, with its own time
  // stamp.
  EXPECT_EQ(std::vector(a.begin() + 1, a.end()), std::vector(b.begin() + 1, b.end()));
  // The next "processed" value due from each publisher, starting at 0 through operator[].
  // Publishers may interleave freely, but the events of any one of them must arrive as 0, 1, 2 up
  // to 29.
  std::map<int, int> next_of;
  for (std::size_t i = 1; i < a.size(); ++i) {
    json data = envelope_of(a[i])["data"];
    ASSERT_EQ(data["processed"].get<int>(), next_of[data["publisher"].get<int>()]++) << a[i];
  }
  for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(next_of[p], kPerPublisher);
  EXPECT_FALSE(logs.contains("lagged"));
}

// ---------------------------------------------------------------------------------------

TEST(EventSubject, IsTheIntegerDirectoryIdWithItsLibraryWhenNamed) {
  using Subject = std::pair<std::string, std::int64_t>;
  struct Case {
    json data;
    std::optional<Subject> expected;
  };
  // A subject needs a directory_id that is a JSON integer and fits a signed 64-bit value; null,
  // text, 3.5 and the largest unsigned value give none. A library_id that is absent or null
  // becomes an empty string. Data that is not an object has no subject and must not throw.
  const Case cases[] = {
      {{{"directory_id", 3}, {"library_id", "lib-a"}, {"image_id", 9}}, Subject{"lib-a", 3}},
      {{{"directory_id", 3}}, Subject{"", 3}},
      {{{"directory_id", 3}, {"library_id", nullptr}}, Subject{"", 3}},
      {{{"directory_id", nullptr}, {"library_id", "lib-a"}}, std::nullopt},
      {{{"directory_id", "3"}}, std::nullopt},
      {{{"directory_id", 3.5}}, std::nullopt},
      {{{"directory_id", std::numeric_limits<std::uint64_t>::max()}}, std::nullopt},
      {{{"task_id", 1}}, std::nullopt},
      {json::array({1, 2}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto subject = event_subject(c.data);
    // Stops the test on a mismatch, because the next step reads both optionals.
    ASSERT_EQ(subject.has_value(), c.expected.has_value()) << c.data;
    if (subject) {
      EXPECT_EQ(std::pair(subject->library_id, subject->directory_id), *c.expected) << c.data;
    }
  }
}

// Lets through the directories of `shown`; Unsure for a directory until a
// refresh has happened since it was last asked about.
class RecordingFilter final : public EventFilter {
 public:
  explicit RecordingFilter(std::set<std::int64_t> shown) : shown_(std::move(shown)) {}

  Verdict check(const EventSubject& subject) override {
    // Recorded ahead of the verdict, so questions answered with Unsure are counted as well.
    checks.push_back(subject.library_id + ":" + std::to_string(subject.directory_id));
    if (!fresh_) return Verdict::Unsure;
    // One refresh pays for one definite answer. The next question is Unsure again, which forces a
    // refresh for each event that has a subject.
    fresh_ = false;
    return shown_.contains(subject.directory_id) ? Verdict::Send : Verdict::Skip;
  }
  asio::awaitable<void> refresh() override {
    ++refreshes;
    fresh_ = true;
    co_return;
  }

  std::vector<std::string> checks;
  int refreshes = 0;

 private:
  std::set<std::int64_t> shown_;
  bool fresh_ = false;
};

TEST(EventStreamFilter, MessagesAboutADirectoryPassOnlyWhenTheFilterSaysSo) {
  asio::io_context io;
  auto sender = make_channel();
  // The test keeps its own reference so that it can read the counters after the stream has used
  // the filter.
  auto filter = std::make_shared<RecordingFilter>(std::set<std::int64_t>{1});
  auto stream = event_stream(sender.subscribe(), 10s, filter);
  // Directory 2 is not in the shown set, so of the four messages sent only this one is held back.
  // The task event names no directory and the last message is plain text, so both pass without a
  // question.
  broadcast_event(sender, "image_added", {{"directory_id", 2}, {"library_id", "lib"}, {"image_id", 1}});
  broadcast_event(sender, "task_started", {{"task_id", 5}});
  broadcast_event(sender, "image_added", {{"directory_id", 1}, {"image_id", 2}});
  sender.send("not an event");

  const auto frames = run_to_completion(io, read_frames(stream, 4));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(envelope_of(frames[0])["type"], "connected");
  EXPECT_EQ(envelope_of(frames[1])["data"], (json{{"task_id", 5}}));
  EXPECT_EQ(envelope_of(frames[2])["data"], (json{{"directory_id", 1}, {"image_id", 2}}));
  EXPECT_EQ(frames[3], "data: not an event\n\n");
  // Each subject was asked about, refreshed once and asked again; the rest never.
  EXPECT_EQ(filter->checks, (std::vector<std::string>{"lib:2", "lib:2", ":1", ":1"}));
  // Two subjects, each going through Unsure, a refresh and a second check, make two refreshes and
  // four recorded checks.
  EXPECT_EQ(filter->refreshes, 2);
}

}  // namespace
}  // namespace quillmarsh::services::events
