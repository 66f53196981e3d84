#include "routes/create/frame_relay.h"

#include "config/shell_origins.h"
#include "util/random.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// What a side's socket yielded, in the order it came: control frames as the
// WebSocket layer saw them, then the message that ended the read (or the
// read's end).
struct Item {
  enum class Kind { Text, Binary, Ping, Pong, End };
  Kind kind = Kind::End;
  std::string control_payload;
};

bool is_message(Item::Kind kind) { return kind == Item::Kind::Text || kind == Item::Kind::Binary; }

struct Side {
  Side(std::shared_ptr<RelaySocket> socket, beast::role_type role) : socket(std::move(socket)), role(role) {}

  RelayStream& stream() { return socket->next_layer(); }
  beast::tcp_stream& connection() { return socket->next_layer().next_layer(); }

  std::shared_ptr<RelaySocket> socket;
  beast::role_type role;
  // The message being read, then forwarded; read again only once it went.
  beast::flat_buffer message;
  std::deque<Item> items;
  // A forward to this side failed part-way: no frame of ours may follow.
  bool write_interrupted = false;
};

struct Relay {
  Relay(const asio::any_io_executor& strand, std::shared_ptr<RelaySocket> page, std::shared_ptr<RelaySocket> upstream,
        RelayOptions options)
      : page(std::move(page), beast::role_type::server),
        upstream(std::move(upstream), beast::role_type::client),
        wake(strand),
        options(options) {}

  Side& other(const Side& side) { return &side == &page ? upstream : page; }

  // Ends a wait of the loop for the next item.
  void notify() { wake.cancel(); }

  Side page;
  Side upstream;
  asio::steady_timer wake;
  RelayOptions options;
};

void configure(RelaySocket& socket, const RelayOptions& options) {
  // The message limits are the relay stream's, so that an oversized
  // message ends in the relay's Close without status code.
  socket.read_message_max(0);
  socket.write_buffer_bytes(RELAY_BUFFER_SIZE);
  socket.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.close_step_limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  auto& connection = beast::get_lowest_layer(socket);
  connection.expires_never();
  boost::system::error_code ignored;
  connection.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Reads the side's next message; what came is queued for the loop.
asio::awaitable<void> read_next(std::shared_ptr<Relay> relay, Side* side) {
  auto [ec, read] = co_await side->socket->async_read(side->message, with_error);
  Item item;
  if (!ec) item.kind = side->socket->got_text() ? Item::Kind::Text : Item::Kind::Binary;
  side->items.push_back(std::move(item));
  relay->notify();
}

void start_read(const std::shared_ptr<Relay>& relay, Side& side) {
  asio::co_spawn(relay->wake.get_executor(), read_next(relay, &side), asio::detached);
}

// Pings and Pongs reach the loop as items; the WebSocket layer has answered
// a Ping already.
void watch_control_frames(Relay& relay, Side& side) {
  side.socket->control_callback([relay = &relay, side = &side](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    Item item;
    item.kind = kind == websocket::frame_type::ping ? Item::Kind::Ping : Item::Kind::Pong;
    item.control_payload.assign(payload.data(), payload.size());
    side->items.push_back(std::move(item));
    relay->notify();
  });
}

asio::awaitable<bool> send(const Item& item, Side& from, Side& to) {
  boost::system::error_code failure;
  switch (item.kind) {
    case Item::Kind::Text:
    case Item::Kind::Binary: {
      to.socket->text(item.kind == Item::Kind::Text);
      auto [ec, written] = co_await to.socket->async_write(from.message.data(), with_error);
      failure = ec;
      break;
    }
    case Item::Kind::Ping: {
      const websocket::ping_data payload(item.control_payload.data(), item.control_payload.size());
      auto [ec] = co_await to.socket->async_ping(payload, with_error);
      failure = ec;
      break;
    }
    case Item::Kind::Pong: {
      const websocket::ping_data payload(item.control_payload.data(), item.control_payload.size());
      auto [ec] = co_await to.socket->async_pong(payload, with_error);
      failure = ec;
      break;
    }
    case Item::Kind::End:
      break;
  }
  co_return !failure;
}

// Completes when the forward to `to` has written nothing for the stall
// limit, after cutting that connection's pending operations short.
asio::awaitable<void> watch_write_progress(Side& to, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = to.stream().last_write_progress() + limit;
    if (std::chrono::steady_clock::now() >= deadline) {
      to.connection().cancel();
      co_return;
    }
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> forward(Relay& relay, const Item& item, Side& from, Side& to) {
  using namespace asio::experimental::awaitable_operators;
  to.stream().note_write_progress();
  auto outcome = co_await (send(item, from, to) || watch_write_progress(to, relay.options.write_stall_limit));
  const bool sent = outcome.index() == 0 && std::get<0>(outcome);
  if (!sent) to.write_interrupted = true;
  co_return sent;
}

// One step of the stop sequence. A side whose connection failed on the size
// limits gets the Close the WebSocket layer can no longer send.
asio::awaitable<void> close_side(Relay& relay, Side& side) {
  if (side.socket->is_open()) {
    co_await side.socket->async_close(websocket::close_reason{}, with_error);
    co_return;
  }
  if (!side.stream().refused_by_limits() || side.write_interrupted || !side.connection().socket().is_open())
    co_return;
  const std::string frame = close_frame(side.role);
  auto& connection = side.connection();
  connection.expires_after(relay.options.close_step_limit);
  auto [write_error, written] = co_await asio::async_write(connection, asio::buffer(frame), with_error);
  if (!write_error) {
    // The peer may still be sending what the limits refused: its bytes are
    // read and dropped until it ends its side, so that the Close is not lost
    // to a reset of a connection closed with unread data.
    boost::system::error_code ignored;
    connection.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::vector<char> dropped(RELAY_BUFFER_SIZE);
    for (;;) {
      auto [read_error, read] = co_await connection.async_read_some(asio::buffer(dropped), with_error);
      if (read_error) break;
    }
  }
  connection.expires_never();
}

asio::awaitable<void> stop(Relay& relay) {
  relay.page.stream().resume();
  relay.upstream.stream().resume();
  co_await close_side(relay, relay.upstream);
  co_await close_side(relay, relay.page);
  relay.upstream.connection().close();
  relay.page.connection().close();
}

asio::awaitable<void> run(std::shared_ptr<Relay> relay) {
  start_read(relay, relay->page);
  start_read(relay, relay->upstream);
  for (;;) {
    while (relay->page.items.empty() && relay->upstream.items.empty()) {
      relay->wake.expires_at(asio::steady_timer::time_point::max());
      co_await relay->wake.async_wait(with_error);
    }
    Side* from = relay->page.items.empty() ? &relay->upstream : &relay->page;
    if (!relay->page.items.empty() && !relay->upstream.items.empty() && (util::thread_random().next_u32() & 1))
      from = &relay->upstream;
    Side& to = relay->other(*from);
    const Item item = std::move(from->items.front());
    from->items.pop_front();
    if (item.kind == Item::Kind::End) break;

    relay->page.stream().pause();
    relay->upstream.stream().pause();
    const bool sent = co_await forward(*relay, item, *from, to);
    relay->page.stream().resume();
    relay->upstream.stream().resume();
    if (!sent) break;
    if (is_message(item.kind)) {
      from->message.consume(from->message.size());
      // A large message's room goes with it: an idle relay holds little.
      if (from->message.capacity() > RELAY_BUFFER_SIZE) from->message.shrink_to_fit();
      start_read(relay, *from);
    }
  }
  co_await stop(*relay);
}

asio::awaitable<void> relay_on_strand(beast::tcp_stream page_connection, server::UpgradeRequest request,
                                      std::shared_ptr<RelaySocket> upstream, RelayOptions options) {
  auto strand = co_await asio::this_coro::executor;
  auto page = std::make_shared<RelaySocket>(std::move(page_connection), PAGE_FRAME_LIMITS);
  auto relay = std::make_shared<Relay>(strand, std::move(page), std::move(upstream), options);
  configure(*relay->page.socket, options);
  configure(*relay->upstream.socket, options);
  relay->page.socket->set_option(websocket::stream_base::decorator([](websocket::response_type& answer) {
    answer.set(beast::http::field::server, config::PRODUCT_NAME);
  }));
  auto [accept_error] = co_await relay->page.socket->async_accept(request, with_error);
  if (accept_error) {
    // The page is gone before it could take the socket: the upstream
    // connection ends without a Close.
    relay->upstream.connection().close();
    relay->page.connection().close();
    co_return;
  }
  watch_control_frames(*relay, relay->page);
  watch_control_frames(*relay, relay->upstream);
  co_await run(relay);
}

}  // namespace

asio::awaitable<void> relay_websocket(beast::tcp_stream page, server::UpgradeRequest request,
                                      std::shared_ptr<RelaySocket> upstream, RelayOptions options) {
  auto strand = asio::make_strand(page.get_executor());
  auto relay = relay_on_strand(std::move(page), std::move(request), std::move(upstream), options);
  co_await asio::co_spawn(strand, std::move(relay), asio::use_awaitable);
}

}  // namespace quillmarsh::routes::create
