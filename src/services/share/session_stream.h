// The event stream a recipient follows a share session on: first
// "connected" with the playback state it joins at, then every
// "playback_sync" as sent, a keep-alive comment whenever 15 s pass without
// a frame, and its end once the session is gone (deleted or expired).
//
// A subscriber that falls more than the channel's capacity behind loses
// the oldest reports, logs "[Share SSE] Subscriber lagged by {} events" and
// goes on with the oldest still held: each report carries the whole state,
// so the next one puts the recipient right again.
#pragma once

#include "services/share/sessions.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quillmarsh::services::share {

class SessionStream {
 public:
  SessionStream(ShareSessions::Subscription subscription,
                std::chrono::milliseconds keep_alive = events::kKeepAliveInterval);

  // The next frame to write; nothing once the stream has ended. One call at
  // a time; the stream must outlive a call in progress.
  boost::asio::awaitable<std::optional<std::string>> next_frame();

 private:
  events::EventReceiver receiver_;
  std::optional<std::string> connected_;
  std::chrono::milliseconds keep_alive_;
  bool finished_ = false;
};

}  // namespace quillmarsh::services::share
