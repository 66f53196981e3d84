#include "services/events.h"

#include "util/log.h"
#include "util/time.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillmarsh::services::events {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "quillmarsh_lib::services::events";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kFrameEnd = "\n\n";

// Wakes a receiver parked on an empty channel. One pending signal is enough: the
// receiver re-reads the channel after every wake-up, so extra signals only cost a
// spurious turn of its loop.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

namespace detail {

struct Subscription {
  std::shared_ptr<Channel> channel;
  std::uint64_t next = 0;  // position of the next message to read
  // While parked, the wake-up of the wait in progress. Guarded by the channel's mutex;
  // the wait unparks before its wake-up is destroyed.
  WakeSignal* parked_wake = nullptr;
};

class Channel {
 public:
  explicit Channel(std::size_t capacity) : ring_(capacity) {}

  std::size_t send(std::shared_ptr<const std::string> message, std::shared_ptr<const EventSubject> subject) {
    // Declared before the lock so the overwritten message is freed after it is released.
    std::shared_ptr<const std::string> overwritten;
    std::shared_ptr<const EventSubject> overwritten_subject;
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return 0;
    Slot& slot = ring_[tail_ % ring_.size()];
    slot.position = tail_;
    slot.unread_by = receivers_;
    overwritten = std::exchange(slot.message, std::move(message));
    overwritten_subject = std::exchange(slot.subject, std::move(subject));
    ++tail_;
    wake_parked_locked();
    return receivers_;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_parked_locked();
  }

  std::uint64_t attach() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }

  void detach(Subscription& subscription) {
    std::vector<std::shared_ptr<const std::string>> released;
    std::vector<std::shared_ptr<const EventSubject>> released_subjects;
    std::lock_guard lock(mutex_);
    unpark_locked(subscription);
    --receivers_;
    for (std::uint64_t pos = std::max(subscription.next, oldest_held_locked()); pos < tail_; ++pos) {
      Slot& slot = ring_[pos % ring_.size()];
      if (--slot.unread_by == 0) {
        released.push_back(std::move(slot.message));
        released_subjects.push_back(std::move(slot.subject));
      }
    }
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  void unpark(Subscription& subscription) {
    std::lock_guard lock(mutex_);
    unpark_locked(subscription);
  }

  // With a `wake`, an empty result leaves the subscription parked on it until the next
  // send or the close.
  ReceiveResult try_receive(Subscription& subscription, WakeSignal* wake) {
    std::lock_guard lock(mutex_);
    if (subscription.next == tail_) {
      if (closed_) return {ReceiveResult::Kind::Closed, nullptr, nullptr, 0};
      if (wake && subscription.parked_wake != wake) {
        unpark_locked(subscription);
        subscription.parked_wake = wake;
        parked_.push_back(&subscription);
      }
      return {ReceiveResult::Kind::Empty, nullptr, nullptr, 0};
    }
    Slot& slot = ring_[subscription.next % ring_.size()];
    if (slot.position != subscription.next) {
      // The slot has been reused: everything before the oldest message held is gone.
      const std::uint64_t oldest = oldest_held_locked();
      const std::uint64_t lost = oldest - subscription.next;
      subscription.next = oldest;
      return {ReceiveResult::Kind::Lagged, nullptr, nullptr, lost};
    }
    ReceiveResult result{ReceiveResult::Kind::Message, slot.message, slot.subject, 0};
    if (--slot.unread_by == 0) {
      slot.message.reset();
      slot.subject.reset();
    }
    ++subscription.next;
    return result;
  }

 private:
  struct Slot {
    std::uint64_t position = 0;
    std::size_t unread_by = 0;  // receivers that have still to read this slot
    std::shared_ptr<const std::string> message;
    std::shared_ptr<const EventSubject> subject;
  };

  std::uint64_t oldest_held_locked() const {
    return tail_ > ring_.size() ? tail_ - ring_.size() : 0;
  }

  void unpark_locked(Subscription& subscription) {
    if (!subscription.parked_wake) return;
    std::erase(parked_, &subscription);
    subscription.parked_wake = nullptr;
  }

  void wake_parked_locked() {
    // try_send never runs the receiver inline (its completion is posted), so this
    // cannot re-enter the channel while the lock is held.
    std::erase_if(parked_, [](Subscription* subscription) {
      try {
        subscription->parked_wake->try_send(boost::system::error_code{});
      } catch (const std::exception&) {
        return false;  // out of memory: stay parked, the next send tries again
      }
      subscription->parked_wake = nullptr;
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Slot> ring_;
  std::uint64_t tail_ = 0;  // position of the next message sent
  std::size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<Subscription*> parked_;
};

// Shared by every copy of one EventSender; the channel closes with the last copy.
class SenderToken {
 public:
  explicit SenderToken(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { channel_->close(); }

  Channel& channel() const { return *channel_; }
  const std::shared_ptr<Channel>& shared_channel() const { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Channel ends

EventSender::EventSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}

EventSender make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("event channel capacity must be at least 1");
  return EventSender(
      std::make_shared<detail::SenderToken>(std::make_shared<detail::Channel>(capacity)));
}

EventReceiver EventSender::subscribe() const {
  auto subscription = std::make_unique<detail::Subscription>();
  subscription->channel = token_->shared_channel();
  subscription->next = subscription->channel->attach();
  return EventReceiver(std::move(subscription));
}

std::size_t EventSender::receiver_count() const { return token_->channel().receiver_count(); }

std::size_t EventSender::send(std::shared_ptr<const std::string> message,
                              std::shared_ptr<const EventSubject> subject) const {
  return token_->channel().send(std::move(message), std::move(subject));
}

std::size_t EventSender::send(std::string message, std::shared_ptr<const EventSubject> subject) const {
  return send(std::make_shared<const std::string>(std::move(message)), std::move(subject));
}

EventReceiver::EventReceiver(std::unique_ptr<detail::Subscription> subscription)
    : subscription_(std::move(subscription)) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept = default;

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    subscription_ = std::move(other.subscription_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { detach(); }

void EventReceiver::detach() noexcept {
  if (!subscription_) return;
  subscription_->channel->detach(*subscription_);
  subscription_.reset();
}

ReceiveResult EventReceiver::try_receive() {
  // A moved-from receiver has no channel left to read.
  if (!subscription_) return {ReceiveResult::Kind::Closed, nullptr, nullptr, 0};
  return subscription_->channel->try_receive(*subscription_, nullptr);
}

asio::awaitable<ReceiveResult> EventReceiver::receive(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!subscription_) co_return ReceiveResult{ReceiveResult::Kind::Closed, nullptr, nullptr, 0};
  detail::Subscription& subscription = *subscription_;
  ReceiveResult result = subscription.channel->try_receive(subscription, nullptr);
  const auto deadline_passed = [&] {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  };
  if (result.kind != ReceiveResult::Kind::Empty || deadline_passed()) co_return result;

  // The wait objects live only for this wait, so a receiver is tied to no execution
  // context between waits. The timer signals the same wake-up the senders use, so
  // the wait below is a single operation whatever ends it.
  const auto executor = co_await asio::this_coro::executor;
  const auto wake = std::make_shared<WakeSignal>(executor, 1);
  asio::steady_timer timer(executor);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([weak_wake = std::weak_ptr<WakeSignal>(wake)](boost::system::error_code ec) {
      if (ec) return;
      if (auto signal = weak_wake.lock()) signal->try_send(boost::system::error_code{});
    });
  }
  struct Unpark {
    detail::Subscription& subscription;
    ~Unpark() { subscription.channel->unpark(subscription); }
  } unpark_on_exit{subscription};

  for (;;) {
    result = subscription.channel->try_receive(subscription, wake.get());
    if (result.kind != ReceiveResult::Kind::Empty || deadline_passed()) co_return result;
    co_await wake->async_receive(asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------------------
// Rendering

std::string format_timestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond) {
  return util::format_rfc3339_utc(seconds, subsecond);
}

std::string format_timestamp(std::chrono::system_clock::time_point t) { return util::format_rfc3339_utc(t); }

namespace {

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string render_envelope(std::string_view type, const nlohmann::json& data,
                            std::chrono::system_clock::time_point at) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["data"] = data;
  envelope["timestamp"] = format_timestamp(at);
  envelope["type"] = std::string(type);
  return dump_compact(envelope);
}

std::string render_connected_envelope(std::chrono::system_clock::time_point at) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["timestamp"] = format_timestamp(at);
  envelope["type"] = "connected";
  return dump_compact(envelope);
}

std::string channel_message(std::string_view envelope) {
  std::string message;
  message.reserve(kDataPrefix.size() + envelope.size() + kFrameEnd.size());
  message.append(kDataPrefix).append(envelope).append(kFrameEnd);
  return message;
}

std::string event_frame(std::string_view message) {
  std::string_view text = message;
  if (message.size() >= kDataPrefix.size() + kFrameEnd.size() && message.starts_with(kDataPrefix) &&
      message.ends_with(kFrameEnd)) {
    text = message.substr(kDataPrefix.size(),
                          message.size() - kDataPrefix.size() - kFrameEnd.size());
  }
  // A raw line break inside a data line would end the field early on the client, so
  // each text line (CR, LF or CRLF ended, as the event-stream format reads them) gets
  // its own "data: " line.
  std::string frame;
  frame.reserve(text.size() + kDataPrefix.size() + kFrameEnd.size());
  for (;;) {
    const auto line_end = text.find_first_of("\r\n");
    frame.append(kDataPrefix).append(text.substr(0, line_end)).push_back('\n');
    if (line_end == std::string_view::npos) break;
    const bool crlf = text[line_end] == '\r' && line_end + 1 < text.size() && text[line_end + 1] == '\n';
    text.remove_prefix(line_end + (crlf ? 2 : 1));
  }
  frame.push_back('\n');
  return frame;
}

// ---------------------------------------------------------------------------------------
// Publishing

std::optional<EventSubject> event_subject(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto directory = data.find("directory_id");
  if (directory == data.end() || !directory->is_number_integer()) return std::nullopt;
  // An id above the signed range names no directory row.
  if (directory->is_number_unsigned() &&
      directory->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  EventSubject subject{std::string(), directory->get<std::int64_t>()};
  if (const auto library = data.find("library_id"); library != data.end() && library->is_string())
    subject.library_id = library->get<std::string>();
  return subject;
}

void broadcast_event(const EventSender& sender, std::string_view type,
                     const nlohmann::json& data) noexcept {
  // Most of the time no stream is open; the event would be dropped anyway, so skip
  // rendering it. A stream opening at this very moment is no different from one
  // opening just after the send.
  if (sender.receiver_count() == 0) return;
  try {
    std::shared_ptr<const EventSubject> subject;
    if (auto named = event_subject(data)) subject = std::make_shared<const EventSubject>(std::move(*named));
    sender.send(channel_message(render_envelope(type, data, std::chrono::system_clock::now())), std::move(subject));
  } catch (const std::exception&) {
    // Publishing reports nothing to its caller, and rendering with replacement of bad
    // UTF-8 can only fail for want of memory; losing the event is the intended outcome.
  }
}

// ---------------------------------------------------------------------------------------
// Event stream

EventStream::EventStream(EventReceiver receiver, std::chrono::milliseconds keep_alive,
                         std::shared_ptr<EventFilter> filter)
    : receiver_(std::move(receiver)),
      keep_alive_(keep_alive),
      filter_(std::move(filter)),
      keep_alive_due_(std::chrono::steady_clock::now() + keep_alive) {}

asio::awaitable<bool> EventStream::admits(const EventSubject& subject) {
  auto verdict = filter_->check(subject);
  if (verdict == EventFilter::Verdict::Unsure) {
    co_await filter_->refresh();
    verdict = filter_->check(subject);
  }
  co_return verdict == EventFilter::Verdict::Send;
}

asio::awaitable<std::optional<std::string>> EventStream::next_frame() {
  if (finished_) co_return std::nullopt;
  if (!connected_sent_) {
    connected_sent_ = true;
    keep_alive_due_ = std::chrono::steady_clock::now() + keep_alive_;
    co_return channel_message(render_connected_envelope(std::chrono::system_clock::now()));
  }
  for (;;) {
    ReceiveResult result = co_await receiver_.receive(keep_alive_due_);
    switch (result.kind) {
      case ReceiveResult::Kind::Message:
        if (filter_ && result.subject) {
          // A left-out message is no frame: the keep-alive interval runs on.
          const bool admitted = co_await admits(*result.subject);
          if (!admitted) continue;
        }
        keep_alive_due_ = std::chrono::steady_clock::now() + keep_alive_;
        co_return event_frame(*result.message);
      case ReceiveResult::Kind::Lagged:
        // The reader missed events and could not tell: ending the stream makes it
        // reconnect and read what it shows anew, instead of carrying on behind.
        util::log::get(std::string(kLogTarget))->warn("SSE subscriber lagged by {} events", result.lost);
        finished_ = true;
        co_return std::nullopt;
      case ReceiveResult::Kind::Empty:
        keep_alive_due_ = std::chrono::steady_clock::now() + keep_alive_;
        co_return std::string(kKeepAliveFrame);
      case ReceiveResult::Kind::Closed:
        finished_ = true;
        co_return std::nullopt;
    }
  }
}

EventStream event_stream(EventReceiver receiver, std::chrono::milliseconds keep_alive,
                         std::shared_ptr<EventFilter> filter) {
  return EventStream(std::move(receiver), keep_alive, std::move(filter));
}

EventChannels make_event_channels() {
  return EventChannels{make_channel(kChannelCapacity), make_channel(kChannelCapacity)};
}

}  // namespace quillmarsh::services::events
