/*
 * Tests the announcer that turns bursts of library changes into few events. The fixture joins a
 * real channel to a one-thread pool: changed sends the first event at once, and later changes
 * inside the window become one send that runs on the pool when the window ends. Tests read the
 * channel through drain, which adds to received_ without clearing it, so counts run from the start
 * of a test.
 */
#include "services/music_updates.h"

#include "support/eventually.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What a receiver of the channel got, each with the time it was read.
struct Received {
  json envelope;
  Clock::time_point at;
};

class MusicUpdatesTest : public ::testing::Test {
 protected:
  std::shared_ptr<MusicUpdates> make(std::chrono::milliseconds window) {
    return std::make_shared<MusicUpdates>(sender_, pool_.get_executor(), window);
  }

  // Everything the receiver holds now.
  void drain() {
    for (;;) {
      auto result = receiver_.try_receive();
      if (result.kind != events::ReceiveResult::Kind::Message) return;
      const std::string& frame = *result.message;
      // The JSON begins after six leading characters of the frame. The time is that of reading, so
      // it can be later than the send but not earlier.
      received_.push_back({json::parse(frame.substr(6)), Clock::now()});
    }
  }
  bool received_at_least(std::size_t count) {
    drain();
    return received_.size() >= count;
  }

  // Joining here lets pool work finish while the channel members still exist; they are destroyed
  // after this body.
  ~MusicUpdatesTest() override { pool_.join(); }

  boost::asio::thread_pool pool_{1};
  events::EventSender sender_ = events::make_channel(1024);
  events::EventReceiver receiver_ = sender_.subscribe();
  std::vector<Received> received_;
};

TEST_F(MusicUpdatesTest, TheFirstChangeIsAnnouncedAtOnceWithItsLibrary) {
  auto updates = make(100ms);
  updates->changed("lib-a");
  drain();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].envelope["type"], "music_updated");
  EXPECT_EQ(received_[0].envelope["data"], (json{{"library_id", "lib-a"}}));
  // Libraries are coalesced each on their own.
  updates->changed("lib-b");
  drain();
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1].envelope["data"], (json{{"library_id", "lib-b"}}));
}

TEST_F(MusicUpdatesTest, AChangeInsideTheWindowIsAnnouncedWhenTheWindowEnds) {
  // A window long enough that the scheduled send cannot come early under load.
  auto updates = make(1500ms);
  // Taken before the first change, so the window cannot have begun earlier and the lower bound
  // below holds even when the read is late.
  const auto first = Clock::now();
  updates->changed("lib");
  updates->changed("lib");
  updates->changed("lib");
  drain();
  ASSERT_EQ(received_.size(), 1u);
  ASSERT_TRUE(test::eventually([&] { return received_at_least(2); }, 10s));
  EXPECT_GE(received_[1].at - first, 1500ms);
  EXPECT_EQ(received_[1].envelope["data"], (json{{"library_id", "lib"}}));
}

TEST_F(MusicUpdatesTest, ABurstGivesAtMostTwoEventsPerWindowAndTheLastChangeIsAnnounced) {
  constexpr auto window = 100ms;
  auto updates = make(window);
  const auto started = Clock::now();
  while (Clock::now() - started < 600ms) {
    updates->changed("lib");
    std::this_thread::sleep_for(2ms);
  }
  // Whatever was sent before the last change is set aside: an event must
  // follow that change.
  drain();
  const std::size_t before_last = received_.size();
  updates->changed("lib");
  const auto last_change = Clock::now();
  ASSERT_TRUE(test::eventually([&] { return received_at_least(before_last + 1); }, 10s));
  EXPECT_GE(received_.back().at, last_change);
  const auto elapsed = Clock::now() - started;
  // The division truncates, so the started window is added: 730 ms gives 7 + 1 = 8 windows and at
  // most 16 events.
  const auto windows = static_cast<std::size_t>(elapsed / window) + 1;
  EXPECT_GE(received_.size(), 2u);
  EXPECT_LE(received_.size(), 2 * windows);
  // Far fewer than the hundreds of changes.
  EXPECT_LE(received_.size(), 20u);
}

TEST_F(MusicUpdatesTest, ASendDueAfterTheAnnouncerIsGoneIsSkipped) {
  auto updates = make(50ms);
  updates->changed("lib");
  updates->changed("lib");
  // The second change has left a send due in 50 ms. Dropping the announcer before the join makes
  // that send find it gone; the join waits for it to run, so no sleep is needed before counting.
  updates.reset();
  pool_.join();
  drain();
  EXPECT_EQ(received_.size(), 1u);
}

}  // namespace
}  // namespace quillmarsh::services
