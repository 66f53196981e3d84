// The session's channels: many senders, one receiver, and what each side sees when the other goes.
#include "native_video/channel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>

using namespace quillmarsh::native_video;
using namespace std::chrono_literals;

namespace {

// The timeout of 0 makes poll return at once, so this reports the state of the descriptor at this
// moment.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

}  // namespace

TEST(SessionChannel, ValuesArriveInOrderAndTheLastSenderClosesIt) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_FALSE(readable(receiver.wait_fd()));
  // The copy is a sender of its own: the channel stays open until both have been reset.
  auto second = sender;
  // An empty result means the value was taken; a failed send would return the value.
  EXPECT_FALSE(sender.send("a").has_value());
  EXPECT_FALSE(second.send("b").has_value());
  EXPECT_TRUE(readable(receiver.wait_fd()));
  EXPECT_EQ(std::get<std::string>(receiver.try_recv()), "a");
  EXPECT_EQ(std::get<std::string>(receiver.try_recv()), "b");
  // Reading the last value has to clear the descriptor, or a poll loop would spin on an empty
  // channel.
  EXPECT_FALSE(readable(receiver.wait_fd()));
  EXPECT_EQ(std::get<RecvError>(receiver.try_recv()), RecvError::Empty);
  sender.reset();
  EXPECT_EQ(std::get<RecvError>(receiver.try_recv()), RecvError::Empty);
  second.send("c");
  second.reset();
  // What was sent before the close is still read; then the close.
  EXPECT_EQ(std::get<std::string>(receiver.try_recv()), "c");
  // A closed channel stays readable, so a receiver that waits in poll wakes up and finds the
  // close.
  EXPECT_TRUE(readable(receiver.wait_fd()));
  EXPECT_EQ(std::get<RecvError>(receiver.try_recv()), RecvError::Closed);
  EXPECT_EQ(std::get<RecvError>(receiver.recv_timeout(1s)), RecvError::Closed);
}

TEST(SessionChannel, ASendToAGoneReceiverHandsTheValueBack) {
  auto [sender, receiver] = make_channel<std::string>();
  // This value was already queued and is lost with the receiver; only a later send gets its value
  // back.
  sender.send("dropped with the receiver");
  receiver.reset();
  const auto back = sender.send("kept");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "kept");
}

TEST(SessionChannel, AWaitingReceiverWakesForAValueFromAnotherThread) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(std::get<RecvError>(receiver.recv_timeout(1ms)), RecvError::TimedOut);
  // The only sender moves into the thread and is destroyed with it, so the value has to be
  // delivered ahead of the close.
  std::thread other([sender = std::move(sender)]() mutable { sender.send(42); });
  const auto got = receiver.recv_timeout(10s);
  other.join();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 42);
}
