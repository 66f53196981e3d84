/*
 * Exercises a one-shot reply channel whose two ends can be used from different threads, with a
 * Status as the answer. An answer passes from send_reply to a blocking receive, which yields an
 * outer result for the wait itself and, inside it, the Status that was sent. send_reply hands the
 * Status back when it can't be delivered, so an empty return means the answer was accepted. A wait
 * ends by an answer, a time-out or the loss of the sender, and helper threads are joined before
 * their channel goes out of scope.
 */
#include "native_video/reply_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nv = quillmarsh::native_video;
using std::chrono::milliseconds;

TEST(ReplyChannel, AnAnswerReachesTheWaiterOnce) {
  auto channel = nv::make_reply_channel();
  std::thread sender([&] { EXPECT_FALSE(nv::send_reply(channel.sender, nv::Status::failure("boom")).has_value()); });
  auto answer = nv::recv_reply_timeout(channel.receiver, std::chrono::seconds(10));
  sender.join();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().error(), "boom");

  // One shot: a second answer comes back to its sender.
  auto second = nv::send_reply(channel.sender, nv::Status::success());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->ok());
}

TEST(ReplyChannel, SuccessWaitsForNoDeadline) {
  auto channel = nv::make_reply_channel();
  EXPECT_FALSE(nv::send_reply(channel.sender, nv::Status::success()).has_value());
  auto answer = nv::recv_reply(channel.receiver);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value().ok());
  // A deadline beyond the clock's range waits without one; the dropped sender ends the wait.
  std::thread dropper([&] { nv::drop_reply_sender(channel.sender); });
  auto closed = nv::recv_reply_timeout(channel.receiver, std::chrono::nanoseconds::max());
  dropper.join();
  EXPECT_EQ(closed.error(), "channel is empty and sending half is closed");
}

TEST(ReplyChannel, TimeOutAndDisconnectionHaveTheirTexts) {
  auto channel = nv::make_reply_channel();
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = nv::recv_reply_timeout(channel.receiver, milliseconds(50));
  // Only the lower bound is checked, since a busy machine may wake the waiter much later than 50
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(timed_out.error(), "timed out waiting on channel");

  std::thread dropper([&] { nv::drop_reply_sender(channel.sender); });
  auto closed = nv::recv_reply_timeout(channel.receiver, std::chrono::seconds(10));
  dropper.join();
  EXPECT_EQ(closed.error(), "channel is empty and sending half is closed");

  // The sender going away by destruction reads the same.
  nv::ReplyReceiver receiver;
  {
    auto other = nv::make_reply_channel();
    // Only the receiver outlives the block, so the sender left in other is destroyed at the
    // closing brace, before the wait starts.
    receiver = std::move(other.receiver);
  }
  EXPECT_EQ(nv::recv_reply_timeout(receiver).error(), "channel is empty and sending half is closed");
}

TEST(ReplyChannel, AnAnswerSentBeforeTheSenderGoesIsStillRead) {
  auto channel = nv::make_reply_channel();
  EXPECT_FALSE(nv::send_reply(channel.sender, nv::Status::failure("late")).has_value());
  // The answer is queued before the sender goes, so the receive has to look for an answer before
  // it reports a closed channel.
  nv::drop_reply_sender(channel.sender);
  auto answer = nv::recv_reply_timeout(channel.receiver);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().error(), "late");
}

TEST(ReplyChannel, AnAnswerToAGoneWaiterComesBack) {
  auto channel = nv::make_reply_channel();
  nv::drop_reply_receiver(channel.receiver);
  auto back = nv::send_reply(channel.sender, nv::Status::failure("nobody"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->error(), "nobody");
  // Dropping twice, and dropping an empty end, is harmless.
  nv::drop_reply_receiver(channel.receiver);
  nv::ReplySender empty;
  nv::drop_reply_sender(empty);
  EXPECT_TRUE(nv::send_reply(empty, nv::Status::success()).has_value());
}
