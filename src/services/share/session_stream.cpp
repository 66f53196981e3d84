/*
 * Turns a subscription into frames: the first call hands out the "connected" message rendered at
 * construction, and later ones wait on the receiver for a report, a timeout or the channel's end.
 */
#include "services/share/session_stream.h"

#include "util/log.h"

#include <utility>

namespace quillmarsh::services::share {

SessionStream::SessionStream(ShareSessions::Subscription subscription, std::chrono::milliseconds keep_alive)
    : receiver_(std::move(subscription.receiver)),
      connected_(playback_message("connected", subscription.session.playback, std::chrono::system_clock::now())),
      keep_alive_(keep_alive) {}

boost::asio::awaitable<std::optional<std::string>> SessionStream::next_frame() {
  if (connected_) {
    auto first = std::move(*connected_);
    connected_.reset();
    co_return first;
  }
  while (!finished_) {
    // The deadline is set anew on each turn, so after a lag the full keep-alive interval runs
    // again.
    const auto result = co_await receiver_.receive(std::chrono::steady_clock::now() + keep_alive_);
    switch (result.kind) {
      case events::ReceiveResult::Kind::Message:
        co_return *result.message;
      case events::ReceiveResult::Kind::Empty:
        co_return std::string(events::kKeepAliveFrame);
      case events::ReceiveResult::Kind::Lagged:
        util::log::get("quillmarsh_lib::routes::share")
            ->warn("[Share SSE] Subscriber lagged by {} events", result.lost);
        break;
      case events::ReceiveResult::Kind::Closed:
        // Stays set, so further calls return nothing without touching the closed receiver.
        finished_ = true;
        break;
    }
  }
  co_return std::nullopt;
}

}  // namespace quillmarsh::services::share
