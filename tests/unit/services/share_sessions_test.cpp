// The share-session map on its own: the creation limiter's window and its
// pruning, expiry and the sweep, the state a subscriber joins at, a
// subscriber that falls behind, and the playlist texts.
#include "services/share/rules.h"
#include "services/share/session_stream.h"
#include "services/share/sessions.h"

#include "support/eventually.h"
#include "support/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::services::share {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A clock that only moves when told.
struct FakeClock {
  // Held by pointer so that the two lambdas in clock() and each copy of this struct read one
  // counter. Moving the time through any of them is seen by a limiter or session map that was
  // built earlier.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock clock() const {
    return Clock{
        .steady = [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ms)); },
        .wall = [ms = ms] {
          // At counter 0 the wall clock reads 1'700'000'000 s after the epoch, which is
          // 2023-11-14T22:13:20 UTC. The timestamp expected in the playback report below rests on
          // this start value.
          return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                       std::chrono::milliseconds(*ms));
        },
    };
  }
  // Const because the shared counter changes, not the pointer. The add is atomic, since the sweep
  // may read the clock while a test moves it.
  void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

// Drives the stream's coroutine for a single frame on the calling thread and hands back its text,
// or nullopt once the stream has ended.
std::optional<std::string> next(asio::io_context& io, SessionStream& stream) {
  auto result = asio::co_spawn(io, stream.next_frame(), asio::use_future);
  // An io_context that ran out of work stays stopped. Without the restart, the second call's run()
  // would return at once and result.get() would wait forever.
  io.restart();
  io.run();
  return result.get();
}

ShareSessions::NewSession new_session(std::chrono::seconds lifetime = 3600s) {
  return {.image_id = 5, .directory_id = 1, .created_by_ip = "127.0.0.1",
          .creator_scope = AccessScope::Localhost, .lifetime = lifetime};
}

TEST(ShareLimiter, ThirtyPerAddressInAWindowThatIncludesItsSixtiethSecond) {
  FakeClock time;
  CreationLimiter limiter(time.clock().steady);
  // All thirty fall at time 0, so they share one window and the thirty-first request is refused.
  // The second address has a count of its own.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.admit("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.admit("10.0.0.1"));
  EXPECT_TRUE(limiter.admit("10.0.0.2"));
  time.advance(60s);
  // At exactly 60 s the window still holds. One millisecond later a new one begins and the address
  // is admitted again.
  EXPECT_FALSE(limiter.admit("10.0.0.1"));
  time.advance(1ms);
  EXPECT_TRUE(limiter.admit("10.0.0.1"));
  EXPECT_EQ(limiter.tracked_addresses(), 2u);
}

TEST(ShareLimiter, AFullTableForgetsTheAddressesWhoseWindowEnded) {
  FakeClock time;
  CreationLimiter limiter(time.clock().steady);
  // The two middle parts run through 0 to 39 and 0 to 255, so the 10000 addresses are all
  // different and none equals the 10.200.x.x ones used later.
  for (int i = 0; i < 10000; ++i) limiter.admit(fmt::format("10.{}.{}.1", i / 256, i % 256));
  time.advance(30s);
  limiter.admit("10.200.0.1");
  EXPECT_EQ(limiter.tracked_addresses(), 10001u) << "windows still running are kept";
  // Now at 61 s: the 10000 windows from time 0 are over, while the one begun at 30 s is 31 s old
  // and must survive the pruning that the next admission sets off.
  time.advance(31s);
  limiter.admit("10.200.0.2");
  // Only the one whose window began 31 s ago, and the newest, remain.
  EXPECT_EQ(limiter.tracked_addresses(), 2u);
}

TEST(ShareSessionMap, ExpiredSessionsAreUnknownAndTheSweepEndsTheirStreams) {
  FakeClock time;
  // Expiry follows the fake clock, but the sweep's 20 ms pass in real time: the test waits for it
  // below without moving the fake clock.
  auto sessions = std::make_shared<ShareSessions>(ShareSessions::Options{.clock = time.clock(), .sweep_interval = 20ms});
  const auto short_lived = sessions->insert(new_session(60s));
  const auto long_lived = sessions->insert(new_session(3600s));
  EXPECT_EQ(short_lived.expires_at - short_lived.created_at, 60s);
  auto subscription = sessions->subscribe(short_lived.token);
  ASSERT_TRUE(subscription);
  asio::io_context io;
  SessionStream stream(std::move(*subscription));
  // Taking the first frame now leaves nothing queued, so that the last read of this test meets the
  // end of the stream.
  ASSERT_TRUE(next(io, stream));  // "connected"

  time.advance(59s);
  EXPECT_TRUE(sessions->find(short_lived.token));
  // The fake time now equals expires_at, and the session already counts as gone: a lifetime of 60
  // s covers the 59th second but not the 60th.
  time.advance(1s);
  // The sweep may or may not have dropped the entry yet, so these four refusals must hold in both
  // cases. Even remove() reports false for an expired session.
  EXPECT_FALSE(sessions->find(short_lived.token));
  EXPECT_FALSE(sessions->sync(short_lived.token, true, 1));
  EXPECT_FALSE(sessions->subscribe(short_lived.token));
  EXPECT_FALSE(sessions->remove(short_lived.token));
  EXPECT_TRUE(sessions->find(long_lived.token));
  // The sweep runs on its own and closes the channel.
  ASSERT_TRUE(test::eventually([&] { return sessions->size() == 1; }));
  EXPECT_EQ(next(io, stream), std::nullopt);
}

TEST(ShareSessionMap, ASubscriberJoinsAtTheCurrentStateAndFollowsEveryReport) {
  FakeClock time;
  ShareSessions sessions(ShareSessions::Options{.clock = time.clock()});
  const auto session = sessions.insert(new_session());
  ASSERT_TRUE(sessions.sync(session.token, true, 7.25));
  auto subscription = sessions.subscribe(session.token);
  ASSERT_TRUE(subscription);
  // Sent after subscribing but before anything is read. The first frame must still show 7.25 and
  // playing, the state when subscribe() ran, and this report must follow as the second frame.
  ASSERT_TRUE(sessions.sync(session.token, false, 12));
  asio::io_context io;
  SessionStream stream(std::move(*subscription));
  const auto connected = next(io, stream);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(connected->starts_with("data: ") && connected->ends_with("\n\n")) << *connected;
  // Skips the six characters of "data: ". The two newlines at the end are white space to the JSON
  // parser.
  const auto first = nlohmann::json::parse(connected->substr(6));
  EXPECT_EQ(first["type"], "connected");
  EXPECT_EQ(first["data"], nlohmann::json({{"current_time", 7.25}, {"is_playing", true}}));
  const auto report = nlohmann::json::parse(next(io, stream)->substr(6));
  EXPECT_EQ(report["type"], "playback_sync");
  EXPECT_EQ(report["data"]["current_time"], 12.0);
  EXPECT_EQ(report["timestamp"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(sessions.find(session.token)->playback.current_time, 12.0);
  // A position that is no number goes out as null.
  ASSERT_TRUE(sessions.sync(session.token, false, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(nlohmann::json::parse(next(io, stream)->substr(6))["data"]["current_time"], nullptr);
}

TEST(ShareSessionMap, ASubscriberThatDoesNotReadLosesTheOldestReportsAndGoesOn) {
  test::LogCapture logs;
  ShareSessions sessions;
  const auto session = sessions.insert(new_session());
  auto subscription = sessions.subscribe(session.token);
  ASSERT_TRUE(subscription);
  asio::io_context io;
  SessionStream stream(std::move(*subscription));
  ASSERT_TRUE(next(io, stream));
  // Nothing reads during this loop, so reports pile up beyond what the channel holds. sync() still
  // succeeds for every one of them: a slow reader does not hold back the sender.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(sessions.sync(session.token, true, i));
  // 100 sent, the last 64 held: reading resumes at report 37.
  const auto resumed = nlohmann::json::parse(next(io, stream)->substr(6));
  EXPECT_EQ(resumed["data"]["current_time"], 37.0);
  // 100 sent less 64 held makes 36 lost, reported in a single line rather than one for each lost
  // event.
  EXPECT_EQ(logs.matching("[Share SSE] Subscriber lagged by 36 events").size(), 1u);
  for (int i = 38; i <= 100; ++i)
    EXPECT_EQ(nlohmann::json::parse(next(io, stream)->substr(6))["data"]["current_time"], double(i));
  // Removing the session ends the stream once everything was read.
  EXPECT_TRUE(sessions.remove(session.token));
  EXPECT_FALSE(sessions.remove(session.token));
  EXPECT_EQ(next(io, stream), std::nullopt);
}

TEST(ShareSessionMap, AQuietStreamSendsKeepAlives) {
  ShareSessions sessions;
  const auto session = sessions.insert(new_session());
  asio::io_context io;
  // The 20 ms interval replaces the default, so the second read gets its frame soon although no
  // report is sent.
  SessionStream stream(std::move(*sessions.subscribe(session.token)), 20ms);
  ASSERT_TRUE(next(io, stream));
  // A line that starts with a colon is a comment in the event-stream format: it keeps the
  // connection busy without reaching the page as an event.
  EXPECT_EQ(next(io, stream), ":\n\n");
}

TEST(SharePlaylist, OneSegmentOfTheStoredDuration) {
  struct Case {
    std::optional<double> duration;
    const char* target;
    const char* segment;
  };
  // The target is the duration rounded up to whole seconds and the segment keeps three decimals:
  // 12.3456 gives 13 and 12.346, while 12.0 stays 12. A zero, negative or absent duration falls
  // back to 7200 in both places.
  const Case cases[] = {{95.5, "96", "95.500"}, {12.0, "12", "12.000"},     {12.3456, "13", "12.346"},
                        {0.0, "7200", "7200.000"}, {-3.0, "7200", "7200.000"}, {std::nullopt, "7200", "7200.000"}};
  for (const auto& c : cases)
    EXPECT_EQ(playlist_text(c.duration),
              fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:{},\nmedia\n#EXT-X-ENDLIST\n",
                          c.target, c.segment));
}

TEST(ShareTokens, LogsShowOnlyTheFirstEightCharacters) {
  EXPECT_EQ(token_prefix("0b5f3c1e-8c1d-4d7a-9a51-3e2b1c0d9f87"), "0b5f3c1e");
  // Text shorter than eight characters comes back whole.
  EXPECT_EQ(token_prefix("abc"), "abc");
}

}  // namespace
}  // namespace quillmarsh::services::share
