// A one-shot answer (success or an error text) from one thread to another that waits for it: capacity one,
// sending never blocks, and the waiter learns when the sender went away without answering.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "native_video/outcome.h"

namespace quillmarsh::native_video {

struct ReplyState;

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyState> state);
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

 private:
  friend std::optional<Status> send_reply(ReplySender&, Status);
  friend void drop_reply_sender(ReplySender&);
  std::shared_ptr<ReplyState> state_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<ReplyState> state);
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

 private:
  friend Outcome<Status> recv_reply_timeout(ReplyReceiver&, std::chrono::nanoseconds);
  friend Outcome<Status> recv_reply(ReplyReceiver&);
  friend void drop_reply_receiver(ReplyReceiver&);
  std::shared_ptr<ReplyState> state_;
};

struct ReplyChannel {
  ReplySender sender;
  ReplyReceiver receiver;
};

ReplyChannel make_reply_channel();

// Sends the answer; nothing when it was taken in. When the waiting side has gone, or an answer is already
// waiting, the answer comes back to the caller.
std::optional<Status> send_reply(ReplySender& sender, Status answer);

// Waits up to `timeout` (no limit when now plus it does not fit the clock). The answer, or a failure:
// "timed out waiting on channel", or "channel is empty and sending half is closed".
Outcome<Status> recv_reply_timeout(ReplyReceiver& receiver,
                                   std::chrono::nanoseconds timeout = std::chrono::seconds(2));
// Waits without a limit.
Outcome<Status> recv_reply(ReplyReceiver& receiver);

// Release one end; the waiter then sees the channel closed (sender), or a later answer comes back (receiver).
void drop_reply_sender(ReplySender& sender);
void drop_reply_receiver(ReplyReceiver& receiver);

}  // namespace quillmarsh::native_video
