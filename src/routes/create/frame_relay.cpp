#include "routes/create/frame_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <deque>
#include <random>
#include <string>
#include <tuple>

namespace quillmarsh::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
constexpr auto with_error = asio::as_tuple(use_awaitable);

}  // namespace

bool FrameScanner::scan(const unsigned char* bytes, std::size_t size) {
  while (size > 0 && !broken_) {
    if (payload_left_ > 0) {
      const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      payload_left_ -= skipped;
      bytes += skipped;
      size -= skipped;
      continue;
    }
    head_[head_have_++] = *bytes++;
    --size;
    if (head_have_ < 2) continue;
    const bool masked = (head_[1] & 0x80) != 0;
    const unsigned short_length = head_[1] & 0x7f;
    const std::size_t needed = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (head_have_ < needed) continue;
    std::uint64_t length = short_length;
    if (short_length == 126) {
      length = (std::uint64_t{head_[2]} << 8) | head_[3];
    } else if (short_length == 127) {
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | head_[i];
    }
    head_have_ = 0;
    const unsigned opcode = head_[0] & 0x0f;
    const bool fin = (head_[0] & 0x80) != 0;
    if (masked != rules_.masked || length > rules_.frame_limit) {
      broken_ = true;
      break;
    }
    if (opcode < 0x8) {  // a data frame: a message's first (text, binary) or a continuation
      if (opcode != 0) message_size_ = 0;
      message_size_ += length;
      if (message_size_ > rules_.message_limit) {
        broken_ = true;
        break;
      }
      if (fin) message_size_ = 0;
    }
    payload_left_ = length;
  }
  return !broken_;
}

namespace {

// One item read from a socket, in the order the socket gave them.
struct Item {
  enum class Kind { Text, Binary, Ping, Pong, End };
  Kind kind = Kind::End;
  // A message as Beast joined it, moved here rather than copied.
  beast::flat_buffer payload;
  std::string_view bytes() const {
    return {static_cast<const char*>(payload.data().data()), payload.size()};
  }
};

Item control_item(Item::Kind kind, beast::string_view payload) {
  Item item{kind, {}};
  const auto room = item.payload.prepare(payload.size());
  asio::buffer_copy(room, asio::buffer(payload.data(), payload.size()));
  item.payload.commit(payload.size());
  return item;
}

// How a socket's reading ended.
enum class Ending {
  Open,        // still reading
  PeerClosed,  // its Close arrived and Beast answered it
  Broken,      // the connection ended or failed, or Beast already closed it: nothing more goes out
  Refused,     // it broke a frame rule: the connection takes our Close
};

template <class Socket>
struct Side {
  explicit Side(std::unique_ptr<Socket> owned, const asio::any_io_executor& executor)
      : socket(std::move(owned)), consumed(executor) {}
  std::unique_ptr<Socket> socket;
  std::deque<Item> items;
  // Set while a whole message waits: the reader then waits for it to go.
  bool message_waiting = false;
  asio::steady_timer consumed;
  Ending ending = Ending::Open;
  bool write_failed = false;
  bool reader_done = false;
};

template <class Upstream>
struct Relay {
  Relay(std::unique_ptr<PageSocket> page_socket, std::unique_ptr<Upstream> upstream_socket,
        std::shared_ptr<asio::ssl::context> tls, RelayLimits relay_limits, const asio::any_io_executor& executor)
      : page(std::move(page_socket), executor),
        upstream(std::move(upstream_socket), executor),
        tls_context(std::move(tls)),
        limits(relay_limits),
        wake(executor),
        closer(executor),
        random(std::random_device{}()) {}

  Side<PageSocket> page;
  Side<Upstream> upstream;
  std::shared_ptr<asio::ssl::context> tls_context;
  RelayLimits limits;
  asio::steady_timer wake;
  // Ends both connections at the latest one Close limit after the stop.
  asio::steady_timer closer;
  bool stopped = false;
  std::mt19937 random;

  void notify() { wake.cancel(); }
};

template <class Socket>
void close_connection(Socket& socket) {
  auto& lowest = beast::get_lowest_layer(socket);
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

template <class Socket>
Ending ending_of(const boost::system::error_code& ec, Socket& socket) {
  if (ec == websocket::error::closed) return Ending::PeerClosed;
  if (socket.next_layer().broke_rules()) return Ending::Refused;
  return Ending::Broken;
}

// Reads whole messages one at a time; pings and pongs reach the relay as
// they arrive, through the control callback, while a message is read.
template <class Relayed, class Socket>
asio::awaitable<void> read_side(std::shared_ptr<Relayed> relay, Side<Socket>& side) {
  // The relay owns the socket and so outlives its callback.
  side.socket->control_callback([owner = relay.get(), &side](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    side.items.push_back(control_item(kind == websocket::frame_type::ping ? Item::Kind::Ping : Item::Kind::Pong, payload));
    owner->notify();
  });
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, read] = co_await side.socket->async_read(buffer, with_error);
    if (ec) {
      side.ending = ending_of(ec, *side.socket);
      side.items.push_back({Item::Kind::End, {}});
      relay->notify();
      break;
    }
    side.items.push_back({side.socket->got_text() ? Item::Kind::Text : Item::Kind::Binary, std::move(buffer)});
    side.message_waiting = true;
    relay->notify();
    while (side.message_waiting) {
      side.consumed.expires_at(asio::steady_timer::time_point::max());
      co_await side.consumed.async_wait(with_error);
    }
  }
  side.socket->control_callback();
  side.reader_done = true;
  if (relay->stopped) close_connection(*side.socket);
}

template <class Socket>
asio::awaitable<bool> forward(Socket& to, const Item& item) {
  boost::system::error_code ec;
  switch (item.kind) {
    case Item::Kind::Text:
    case Item::Kind::Binary: {
      to.text(item.kind == Item::Kind::Text);
      std::tie(ec, std::ignore) = co_await to.async_write(item.payload.data(), with_error);
      break;
    }
    case Item::Kind::Ping: {
      std::tie(ec) = co_await to.async_ping(websocket::ping_data(item.bytes().data(), item.bytes().size()), with_error);
      break;
    }
    case Item::Kind::Pong: {
      std::tie(ec) = co_await to.async_pong(websocket::ping_data(item.bytes().data(), item.bytes().size()), with_error);
      break;
    }
    case Item::Kind::End:
      break;
  }
  co_return !ec;
}

// Sends a Close without a code where the side has not ended: written
// straight to the connection, so that the relay need not wait for the
// peer's answer. The frame is masked from the client's side, as it must be.
template <class Socket>
asio::awaitable<void> close_side(Side<Socket>& side, bool client, std::chrono::milliseconds limit) {
  if (side.ending == Ending::PeerClosed || side.ending == Ending::Broken || side.write_failed) co_return;
  std::array<unsigned char, 6> frame{0x88, 0x00, 0, 0, 0, 0};
  std::size_t size = 2;
  if (client) {
    frame[1] = 0x80;
    std::random_device entropy;
    for (int i = 2; i < 6; ++i) frame[i] = static_cast<unsigned char>(entropy());
    size = 6;
  }
  auto& lowest = beast::get_lowest_layer(*side.socket);
  lowest.expires_after(limit);
  co_await asio::async_write(side.socket->next_layer().next_layer(), asio::buffer(frame.data(), size), with_error);
  lowest.expires_never();
}

// Lets a connection go in order: the sending side is shut at once, and the
// connection is read on to the peer's end (its answer to our Close among
// it) before it is closed, so the peer sees an orderly end rather than a
// reset. The relay's closer ends whatever is still open after the Close
// limit.
template <class Relayed, class Socket>
asio::awaitable<void> drain(std::shared_ptr<Relayed> keep_alive, Side<Socket>& side) {
  // `keep_alive` holds the relay, and so the side, until the reading ends.
  (void)keep_alive;
  auto& lowest = beast::get_lowest_layer(*side.socket);
  std::array<char, 16 * 1024> discarded;
  for (;;) {
    auto [ec, read] = co_await lowest.socket().async_read_some(asio::buffer(discarded), with_error);
    if (ec) break;
  }
  close_connection(*side.socket);
}

template <class Relayed, class Socket>
void release(const std::shared_ptr<Relayed>& relay, Side<Socket>& side, const asio::any_io_executor& executor) {
  auto& lowest = beast::get_lowest_layer(*side.socket);
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // A reader still at work reads on to the end itself; else what the peer
  // still sends is read and dropped, since closing with unread input would
  // reset the connection before the peer read our Close.
  if (side.reader_done && lowest.socket().is_open()) asio::co_spawn(executor, drain(relay, side), asio::detached);
  side.message_waiting = false;
  side.consumed.cancel();
}

template <class Relayed>
void pause(Relayed& relay) {
  relay.page.socket->next_layer().pause();
  relay.upstream.socket->next_layer().pause();
}

template <class Relayed>
void resume(Relayed& relay) {
  relay.page.socket->next_layer().resume();
  relay.upstream.socket->next_layer().resume();
}

template <class Upstream>
asio::awaitable<void> run_relay(std::shared_ptr<Relay<Upstream>> relay) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_side(relay, relay->page), asio::detached);
  asio::co_spawn(executor, read_side(relay, relay->upstream), asio::detached);
  for (bool running = true; running;) {
    const bool page_first = std::bernoulli_distribution(0.5)(relay->random);
    const bool page_ready = !relay->page.items.empty();
    const bool upstream_ready = !relay->upstream.items.empty();
    if (!page_ready && !upstream_ready) {
      relay->wake.expires_at(asio::steady_timer::time_point::max());
      co_await relay->wake.async_wait(with_error);
      continue;
    }
    const bool from_page = page_ready && (page_first || !upstream_ready);
    if (from_page) {
      Item item = std::move(relay->page.items.front());
      relay->page.items.pop_front();
      if (item.kind == Item::Kind::End) break;
      const bool data = item.kind == Item::Kind::Text || item.kind == Item::Kind::Binary;
      pause(*relay);
      if (!co_await forward(*relay->upstream.socket, item)) {
        relay->upstream.write_failed = true;
        running = false;
      }
      resume(*relay);
      if (data) {
        relay->page.message_waiting = false;
        relay->page.consumed.cancel();
      }
    } else {
      Item item = std::move(relay->upstream.items.front());
      relay->upstream.items.pop_front();
      if (item.kind == Item::Kind::End) break;
      const bool data = item.kind == Item::Kind::Text || item.kind == Item::Kind::Binary;
      pause(*relay);
      if (!co_await forward(*relay->page.socket, item)) {
        relay->page.write_failed = true;
        running = false;
      }
      resume(*relay);
      if (data) {
        relay->upstream.message_waiting = false;
        relay->upstream.consumed.cancel();
      }
    }
  }
  // The stop sequence: the upstream's Close, then the page's, then both go.
  co_await close_side(relay->upstream, true, relay->limits.close_timeout);
  co_await close_side(relay->page, false, relay->limits.close_timeout);
  relay->stopped = true;
  release(relay, relay->upstream, executor);
  release(relay, relay->page, executor);
  relay->closer.expires_after(relay->limits.close_timeout);
  relay->closer.async_wait([relay](const boost::system::error_code&) {
    close_connection(*relay->upstream.socket);
    close_connection(*relay->page.socket);
  });
}

template <class Upstream>
asio::awaitable<void> hand_over(std::unique_ptr<Upstream> upstream, std::shared_ptr<asio::ssl::context> tls,
                                RelayLimits limits, beast::tcp_stream connection, UpgradeRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto page = std::make_unique<PageSocket>(std::move(connection),
                                           FrameRules{RELAY_FRAME_LIMIT, PAGE_MESSAGE_LIMIT, true}, false);
  configure_relay_socket(*page, PAGE_MESSAGE_LIMIT, limits);
  // No subprotocol is chosen, whatever the page offered.
  page->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& answer) { answer.erase(http::field::sec_websocket_protocol); }));
  auto [accept_error] = co_await page->async_accept(request, with_error);
  if (accept_error) {
    // The page went before its 101: the upstream goes without a Close.
    auto& lowest = beast::get_lowest_layer(*upstream);
    boost::system::error_code ignored;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
    co_return;
  }
  auto relay = std::make_shared<Relay<Upstream>>(std::move(page), std::move(upstream), std::move(tls), limits, executor);
  co_await run_relay(relay);
}

}  // namespace

UpgradeBody relay_upgrade(std::shared_ptr<UpstreamSocket> upstream, RelayLimits limits) {
  return UpgradeBody{[upstream = std::move(upstream), limits](beast::tcp_stream connection,
                                                             UpgradeRequest request) -> asio::awaitable<void> {
    // The hand-over happens once: the sockets move into the relay.
    if (auto* plain = std::get_if<std::unique_ptr<PlainUpstreamSocket>>(&upstream->socket)) {
      if (*plain)
        return hand_over(std::move(*plain), upstream->tls_context, limits, std::move(connection), std::move(request));
    } else if (auto* tls = std::get_if<std::unique_ptr<TlsUpstreamSocket>>(&upstream->socket)) {
      if (*tls)
        return hand_over(std::move(*tls), upstream->tls_context, limits, std::move(connection), std::move(request));
    }
    return []() -> asio::awaitable<void> { co_return; }();
  }};
}

}  // namespace quillmarsh::server
