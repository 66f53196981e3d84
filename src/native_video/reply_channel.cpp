/*
 * Hands a single Status from one thread to another through a ReplyState that both ends share by
 * shared_ptr, its fields guarded by its mutex. send_reply stores the answer and wakes the waiter;
 * the receiving functions sleep until an answer is there or the sender is gone. Destroying or
 * overwriting an end marks it as gone, which is how the other side learns of it.
 */
#include "native_video/reply_channel.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quillmarsh::native_video {

struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> answer;
  bool answered = false;  // one-shot: a second answer comes back
  bool sender_alive = true;
  bool receiver_alive = true;
};

ReplySender::ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // Leaves the old channel first; otherwise its receiver would go on waiting for a sender that
    // no longer exists.
    drop_reply_sender(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}
ReplySender::~ReplySender() { drop_reply_sender(*this); }

ReplyReceiver::ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
  if (this != &other) {
    drop_reply_receiver(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}
ReplyReceiver::~ReplyReceiver() { drop_reply_receiver(*this); }

ReplyChannel make_reply_channel() {
  auto state = std::make_shared<ReplyState>();
  return ReplyChannel{ReplySender(state), ReplyReceiver(state)};
}

std::optional<Status> send_reply(ReplySender& sender, Status answer) {
  if (!sender.state_) return answer;
  ReplyState& state = *sender.state_;
  {
    std::lock_guard lock(state.mutex);
    // answered stays true after the receiver has taken the answer, so a channel cannot be used
    // twice.
    if (!state.receiver_alive || state.answered) return answer;
    state.answer = std::move(answer);
    state.answered = true;
  }
  state.changed.notify_all();
  return std::nullopt;
}

namespace {

Outcome<Status> take_answer(ReplyState& state, std::unique_lock<std::mutex>&) {
  // The answer is looked at before closure, so one sent just before the sender went away is still
  // delivered. The caller holds the state's lock.
  if (state.answer) {
    Status answer = std::move(*state.answer);
    state.answer.reset();
    return answer;
  }
  return Outcome<Status>::failure("channel is empty and sending half is closed");
}

}  // namespace

Outcome<Status> recv_reply_timeout(ReplyReceiver& receiver, std::chrono::nanoseconds timeout) {
  if (!receiver.state_) return Outcome<Status>::failure("channel is empty and sending half is closed");
  ReplyState& state = *receiver.state_;
  std::unique_lock lock(state.mutex);
  auto ready = [&] { return state.answer.has_value() || !state.sender_alive; };
  const auto now = std::chrono::steady_clock::now();
  // Adding first could overflow the clock; with nanoseconds::max() this test fails and the wait
  // has no deadline.
  if (timeout < std::chrono::steady_clock::time_point::max() - now) {
    if (!state.changed.wait_until(lock, now + timeout, ready))
      return Outcome<Status>::failure("timed out waiting on channel");
  } else {
    state.changed.wait(lock, ready);
  }
  return take_answer(state, lock);
}

Outcome<Status> recv_reply(ReplyReceiver& receiver) {
  if (!receiver.state_) return Outcome<Status>::failure("channel is empty and sending half is closed");
  ReplyState& state = *receiver.state_;
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.answer.has_value() || !state.sender_alive; });
  return take_answer(state, lock);
}

void drop_reply_sender(ReplySender& sender) {
  if (!sender.state_) return;
  // The local pointer keeps the mutex and condition variable alive through the notify, and the
  // emptied state_ makes a second drop do nothing.
  auto state = std::move(sender.state_);
  {
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
  }
  state->changed.notify_all();
}

void drop_reply_receiver(ReplyReceiver& receiver) {
  if (!receiver.state_) return;
  auto state = std::move(receiver.state_);
  // Declared after state, so the lock is released before the state that holds the mutex can be
  // freed.
  std::lock_guard lock(state->mutex);
  state->receiver_alive = false;
  state->answer.reset();
}

}  // namespace quillmarsh::native_video
