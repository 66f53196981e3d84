// Events: what background work tells the page, and the event-stream body that carries it.
//
// An event is rendered once into the complete text of one server-sent-events frame
// ("data: " + envelope JSON + "\n\n") and sent on an in-process broadcast channel.
// A channel keeps the last `capacity` messages in a ring, each stored once and shared
// by every receiver; there is no per-receiver queue. A message may carry the directory
// it is about (its subject), so that a stream can leave out what its subscriber may not
// see without reading the message's JSON. All receivers of one channel see
// the messages in the single order in which the sends happened, and only those sent
// after they subscribed. A receiver that falls more than `capacity` messages behind
// loses the oldest ones and is told how many.
//
// Thread-safety: senders (and broadcast_event) may be used from any thread at once and
// never wait for receivers. A receiver, and the EventStream built on it, is used by one
// coroutine at a time; the coroutine may run on a multi-threaded io_context, and
// wake-ups coming from other threads are safe. A receiver holds no I/O objects between
// waits, so it may be created, moved and destroyed anywhere while no wait is in progress.
#pragma once

#include "services/event_catalogue.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::events {

inline constexpr std::size_t kChannelCapacity = 256;
inline constexpr std::chrono::milliseconds kKeepAliveInterval = std::chrono::seconds(15);

// What the event-stream response writes besides its frames.
inline constexpr std::string_view kEventStreamContentType = "text/event-stream";
inline constexpr std::string_view kEventStreamCacheControl = "no-cache";
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

namespace detail {
class Channel;
class SenderToken;
struct Subscription;
}  // namespace detail

class EventReceiver;

// The directory an event is about: `directory_id` of its data when that is an integer,
// with `library_id` when that is a text (empty otherwise: the event does not say which
// library, which means the primary one).
struct EventSubject {
  std::string library_id;
  std::int64_t directory_id = 0;
};
std::optional<EventSubject> event_subject(const nlohmann::json& data);

// The sending end of a channel. Copies are cheap and share the one channel; the channel
// closes when the last copy is gone, after which receivers drain what is left and then
// see Closed.
class EventSender {
 public:
  // A receiver that sees every message sent from now on.
  EventReceiver subscribe() const;
  std::size_t receiver_count() const;

  // Stores the message in the next slot (overwriting the oldest when the ring is full)
  // and wakes waiting receivers. Returns the number of receivers it was queued for;
  // with none, the message is dropped and 0 is returned. Throws only std::bad_alloc.
  std::size_t send(std::shared_ptr<const std::string> message,
                   std::shared_ptr<const EventSubject> subject = nullptr) const;
  std::size_t send(std::string message, std::shared_ptr<const EventSubject> subject = nullptr) const;

 private:
  friend EventSender make_channel(std::size_t capacity);
  explicit EventSender(std::shared_ptr<detail::SenderToken> token);
  std::shared_ptr<detail::SenderToken> token_;
};

// A channel with a ring of `capacity` slots (at least 1; throws std::invalid_argument otherwise).
EventSender make_channel(std::size_t capacity = kChannelCapacity);

struct ReceiveResult {
  enum class Kind {
    Message,  // `message` holds the next message
    Lagged,   // `lost` messages were overwritten unread; reading resumes at the oldest held
    Empty,    // nothing to read yet (or the wait's deadline passed)
    Closed,   // every sender is gone and everything sent has been read
  };
  Kind kind = Kind::Empty;
  std::shared_ptr<const std::string> message;
  std::shared_ptr<const EventSubject> subject;  // with `message`, when it was sent with one
  std::uint64_t lost = 0;
};

// The receiving end of a channel. Move-only; destroying it detaches it from the channel,
// so the slots it had not read stop waiting for it.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Never waits.
  ReceiveResult try_receive();

  // Waits until there is a message, a lag report or the end of the channel; with a
  // deadline, returns Empty once it passes. Cancelling the awaiting coroutine makes
  // this throw boost::system::system_error; the receiver stays usable.
  boost::asio::awaitable<ReceiveResult> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  friend class EventSender;
  explicit EventReceiver(std::unique_ptr<detail::Subscription> subscription);
  void detach() noexcept;
  std::unique_ptr<detail::Subscription> subscription_;
};

// An event's timestamp: util::format_rfc3339_utc.
std::string format_timestamp(std::chrono::system_clock::time_point t);
std::string format_timestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond);

// {"data":...,"timestamp":"...","type":"..."}: compact, keys in byte order, invalid UTF-8
// replaced rather than rejected, non-finite numbers written as null.
std::string render_envelope(std::string_view type, const nlohmann::json& data,
                            std::chrono::system_clock::time_point at);
// {"timestamp":"...","type":"connected"}: the first frame of every stream; never published.
std::string render_connected_envelope(std::chrono::system_clock::time_point at);
// The channel message of a rendered envelope: "data: " + envelope + "\n\n".
std::string channel_message(std::string_view envelope);
// The frame a stream writes for a channel message: a well-formed message is written as it
// is; anything else is taken whole as the data text, one "data: " line per text line.
std::string event_frame(std::string_view message);

// Publishes one event of `type` with `data`, stamped with the current time, with the
// subject its data names (event_subject). Never blocks on receivers and never throws;
// with no receiver the event is dropped silently.
void broadcast_event(const EventSender& sender, std::string_view type,
                     const nlohmann::json& data) noexcept;

// Which events about a directory one subscriber receives. check() answers at once from
// what the filter holds, or Unsure when that may be out of date; the stream then awaits
// refresh() and asks once more, and after a refresh the filter answers Send or Skip for
// that subject. Used by one stream (one coroutine at a time).
class EventFilter {
 public:
  enum class Verdict { Send, Skip, Unsure };
  virtual ~EventFilter() = default;
  virtual Verdict check(const EventSubject& subject) = 0;
  virtual boost::asio::awaitable<void> refresh() = 0;
};

// The body of an event-stream response. next_frame() yields, in order: the `connected`
// frame, then one frame per channel message, with the keep-alive comment ":\n\n" whenever
// `keep_alive` passes without a frame (the interval runs from construction and restarts
// after every frame); std::nullopt once the channel is closed. With a filter, a message
// with a subject is written only when the filter says Send (messages without one always
// are). A receiver that fell behind logs "SSE subscriber lagged by {} events" and its
// stream ends (std::nullopt): its client reconnects and reads anew what it shows,
// rather than carry on without the events it lost. The stream must outlive any
// next_frame() in progress.
class EventStream {
 public:
  explicit EventStream(EventReceiver receiver,
                       std::chrono::milliseconds keep_alive = kKeepAliveInterval,
                       std::shared_ptr<EventFilter> filter = nullptr);

  boost::asio::awaitable<std::optional<std::string>> next_frame();

  std::chrono::milliseconds keep_alive_interval() const { return keep_alive_; }

 private:
  boost::asio::awaitable<bool> admits(const EventSubject& subject);

  EventReceiver receiver_;
  std::chrono::milliseconds keep_alive_;
  std::shared_ptr<EventFilter> filter_;
  std::chrono::steady_clock::time_point keep_alive_due_;
  bool connected_sent_ = false;
  bool finished_ = false;
};

EventStream event_stream(EventReceiver receiver,
                         std::chrono::milliseconds keep_alive = kKeepAliveInterval,
                         std::shared_ptr<EventFilter> filter = nullptr);

// The two channels the application keeps for its whole life. `library` carries every
// event except the migration ones, which go on `migration`.
struct EventChannels {
  EventSender library;
  EventSender migration;
  // Counts the changes of which directories exist and who may see them (a directory
  // added or its visibility switched, a library mounted or let go), so that filters
  // know when what they hold is out of date.
  std::shared_ptr<std::atomic<std::uint64_t>> directory_changes =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  void directories_changed() const { directory_changes->fetch_add(1); }
  std::uint64_t directory_generation() const { return directory_changes->load(); }
};

EventChannels make_event_channels();

}  // namespace quillmarsh::services::events
