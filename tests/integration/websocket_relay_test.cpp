// A page's WebSocket through the program to an upstream: which candidate is
// opened and with what handshake, the answers when none can be, wss with a
// certificate of the test authority, and the relay of whole messages with
// its limits and its ending. The upstream servers are written here (Beast on
// loopback ports the system picks); the page is a Beast client of a route
// that calls proxy_websocket_upstream with what the test chose.
#include "routes/create/websocket_upstream.h"
#include "routes/remote_proxy.h"
#include "server/router.h"
#include "support/eventually.h"
#include "support/loopback_http_server.h"
#include "support/test_server.h"
#include "support/tls_certificates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <mutex>

using namespace quillmarsh;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MiB = 1024 * 1024;

struct Message {
  bool text = false;
  std::string payload;
  bool operator==(const Message&) const = default;
};

// What one connection to the upstream brought.
struct Connection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  std::vector<Message> messages;
  std::vector<std::string> pings;
  std::optional<websocket::close_reason> close;  // the Close it received
  bool ended = false;                             // its handler is done
};

// An upstream over plain TCP or TLS. The path picks what it does:
// /echo echoes every message with its kind; /refuse answers 403 with a
// body; /silent reads the handshake and never answers; /mute takes the
// socket, never answers pings, and once it read a ping frame sends the
// text "got ping"; /two-frames and /one-frame send 20 MiB of binary (two
// frames of 10 MiB, or one); /close sends Close 1011 "bye"; /burst sends
// one 8 MiB message and 100 numbered ones; /flood sends 16 MiB.
class Upstream {
 public:
  explicit Upstream(ssl::context* tls = nullptr) {
    test::LoopbackHttpServer::Options options;
    options.tls = tls;
    server_.emplace(options, [this](auto& stream) { return serve(stream); });
  }

  std::string url(std::string_view path) const { return server_->url() + std::string(path); }
  std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  Connection last() const {
    std::lock_guard lock(mutex_);
    return connections_.empty() ? Connection{} : connections_.back();
  }

 private:
  template <class F>
  void update(std::size_t index, F change) {
    std::lock_guard lock(mutex_);
    change(connections_[index]);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, with_error);
    if (read_error) co_return;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      Connection seen;
      seen.target = std::string(request.target());
      for (const auto& field : request) seen.fields.emplace_back(field.name_string(), field.value());
      connections_.push_back(std::move(seen));
      index = connections_.size() - 1;
    }
    const std::string path = seen_path(request);
    if (path == "/refuse") {
      http::response<http::string_body> refusal(http::status::forbidden, 11);
      refusal.body() = "not for you";
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, with_error);
    } else if (path == "/silent") {
      std::array<char, 64> rest;
      co_await stream.async_read_some(asio::buffer(rest), with_error);
    } else {
      websocket::stream<Stream&> socket(stream);
      socket.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping)
          update(index, [&](Connection& c) { c.pings.emplace_back(payload); });
      });
      auto [accept_error] = co_await socket.async_accept(request, with_error);
      if (!accept_error) co_await talk(socket, stream, path, index);
    }
    update(index, [](Connection& c) { c.ended = true; });
  }

  static std::string seen_path(const http::request<http::string_body>& request) {
    const std::string target(request.target());
    return target.substr(0, target.find('?'));
  }

  template <class Socket, class Stream>
  asio::awaitable<void> talk(Socket& socket, Stream& stream, const std::string& path, std::size_t index) {
    socket.read_message_max(0);
    if (path == "/mute") {
      // Frames read by hand: Beast would answer the ping.
      std::vector<unsigned char> bytes;
      std::array<unsigned char, 4096> piece;
      for (;;) {
        auto [ec, read] = co_await stream.async_read_some(asio::buffer(piece), with_error);
        if (ec) co_return;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + read);
        if (bytes.size() < 6) continue;
        const std::size_t length = bytes[1] & 0x7f;
        if (bytes.size() < 6 + length) continue;
        std::string payload;
        for (std::size_t i = 0; i < length; ++i) payload += static_cast<char>(bytes[6 + i] ^ bytes[2 + i % 4]);
        if ((bytes[0] & 0x0f) == 0x9) update(index, [&](Connection& c) { c.pings.push_back(payload); });
        bytes.erase(bytes.begin(), bytes.begin() + 6 + length);
        const std::string got = "\x81\x08got ping";
        co_await asio::async_write(stream, asio::buffer(got), with_error);
      }
    }
    if (path == "/two-frames" || path == "/one-frame") {
      socket.binary(true);
      const std::string half(10 * MiB, 'h');
      if (path == "/two-frames") {
        socket.auto_fragment(false);
        co_await socket.async_write_some(false, asio::buffer(half), with_error);
        co_await socket.async_write_some(true, asio::buffer(half), with_error);
      } else {
        socket.auto_fragment(false);
        co_await socket.async_write(asio::buffer(half + half), with_error);
      }
    } else if (path == "/close") {
      websocket::close_reason bye(1011);
      bye.reason = "bye";
      co_await socket.async_close(bye, with_error);
      update(index, [&](Connection& c) { c.close = socket.reason(); });
      co_return;
    } else if (path == "/burst") {
      socket.binary(true);
      co_await socket.async_write(asio::buffer(std::string(8 * MiB, 'b')), with_error);
      socket.text(true);
      for (int i = 0; i < 100; ++i) co_await socket.async_write(asio::buffer(std::to_string(i)), with_error);
    } else if (path == "/flood") {
      socket.binary(true);
      co_await socket.async_write(asio::buffer(std::string(16 * MiB, 'f')), with_error);
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, read] = co_await socket.async_read(buffer, with_error);
      if (ec == websocket::error::closed) {
        update(index, [&](Connection& c) { c.close = socket.reason(); });
        co_return;
      }
      if (ec) co_return;
      Message message{socket.got_text(), beast::buffers_to_string(buffer.data())};
      buffer.consume(buffer.size());
      update(index, [&](Connection& c) { c.messages.push_back(message); });
      if (path == "/echo") {
        socket.text(message.text);
        auto [write_error, written] = co_await socket.async_write(asio::buffer(message.payload), with_error);
        if (write_error) co_return;
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::optional<test::LoopbackHttpServer> server_;  // last: its threads end first
};

// A port with nothing listening: connections are refused.
std::string closed_url(std::string_view path) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + std::string(path);
}

// What the route passes to proxy_websocket_upstream.
struct Call {
  std::vector<std::string> targets;
  std::optional<std::string> prefix;
  std::optional<std::string> token;
  std::optional<std::string> sidecar;
  std::chrono::milliseconds attempt = 5s;
  server::RelayLimits limits;
};

using PageSocket = websocket::stream<beast::tcp_stream>;

class WebSocketRelay : public ::testing::Test {
 protected:
  WebSocketRelay() {
    test::TestServer::Options setup;
    setup.router = [this](const std::shared_ptr<app::AppState>&) {
      server::Router router;
      router.route("GET", "/page/ws", [this](server::RequestContext&) -> asio::awaitable<server::Response> {
        Call call;
        {
          std::lock_guard lock(mutex_);
          call = call_;
        }
        co_return co_await server::proxy_websocket_upstream(call.targets, call.prefix, call.token, call.sidecar,
                                                            call.attempt, call.limits);
      }, {.access = server::Access::Public});
      return router;
    };
    server_ = std::make_unique<test::TestServer>(setup);
  }

  void set(Call call) {
    std::lock_guard lock(mutex_);
    call_ = std::move(call);
  }

  // The relay's next call goes to these targets, with nothing else set.
  void aim(std::vector<std::string> targets) {
    Call call;
    call.targets = std::move(targets);
    set(std::move(call));
  }

  // Opens the page's socket and expects the handshake to be accepted.
  void open_accepted(PageSocket& socket) {
    websocket::response_type answer;
    ASSERT_FALSE(open(socket, answer)) << answer;
  }

  // Opens the page's socket; the handshake's answer in `answer`.
  boost::system::error_code open(PageSocket& socket, websocket::response_type& answer,
                                 std::optional<int> receive_buffer = std::nullopt) {
    auto& lowest = beast::get_lowest_layer(socket);
    lowest.socket().open(tcp::v4());
    if (receive_buffer) lowest.socket().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    lowest.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, "chat");
      request.set(http::field::cookie, "c=1");
    }));
    socket.read_message_max(0);
    boost::system::error_code ec;
    socket.handshake(answer, "127.0.0.1:" + std::to_string(server_->port()), "/page/ws", ec);
    return ec;
  }

  static Message read(PageSocket& socket) {
    beast::flat_buffer buffer;
    socket.read(buffer);
    return {socket.got_text(), beast::buffers_to_string(buffer.data())};
  }

  // Reads until the relay's Close arrives; what it said.
  static websocket::close_reason read_until_closed(PageSocket& socket) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      socket.read(buffer, ec);
      buffer.consume(buffer.size());
    }
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    return socket.reason();
  }

  asio::io_context io_;
  std::mutex mutex_;
  Call call_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(WebSocketRelay, HandshakeFieldsAndAnswer) {
  Upstream upstream;
  set([&] {
    Call c;
    c.targets = {upstream.url("/echo?x=1&next=http://k")};
    c.prefix = "/api/create/studio/abc/";
    c.sidecar = "s3cret";
    return c;
  }());
  PageSocket page(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(page, answer)) << answer;
  EXPECT_EQ(answer.result_int(), 101u);
  EXPECT_TRUE(beast::iequals(answer[http::field::connection], "upgrade"));
  EXPECT_TRUE(beast::iequals(answer[http::field::upgrade], "websocket"));
  EXPECT_EQ(answer.count(http::field::sec_websocket_protocol), 0u);  // "chat" was offered

  const auto seen = upstream.last();
  EXPECT_EQ(seen.target, "/echo?x=1&next=http://k");
  ASSERT_EQ(seen.fields.size(), 7u);
  const std::vector<std::string> names{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                       "Sec-WebSocket-Key", "x-qrv-studio-prefix", "X-Quillmarsh-Sidecar-Token"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(beast::iequals(seen.fields[i].first, names[i])) << i;
  EXPECT_EQ(seen.fields[0].second, upstream.url("").substr(7));
  EXPECT_EQ(seen.fields[1].second, "Upgrade");
  EXPECT_EQ(seen.fields[3].second, "13");
  EXPECT_EQ(seen.fields[4].second.size(), 24u);
  EXPECT_EQ(seen.fields[5].second, "/api/create/studio/abc/");
  EXPECT_EQ(seen.fields[6].second, "s3cret");

  // A bearer token goes before the sidecar's; every attempt has a key of its own.
  set([&] {
    Call c;
    c.targets = {upstream.url("/echo")};
    c.prefix = "/p/";
    c.token = "T";
    c.sidecar = "s";
    return c;
  }());
  PageSocket second(io_);
  ASSERT_FALSE(open(second, answer));
  const auto again = upstream.last();
  ASSERT_EQ(again.fields.size(), 8u);
  EXPECT_TRUE(beast::iequals(again.fields[6].first, "authorization"));
  EXPECT_EQ(again.fields[6].second, "Bearer T");
  EXPECT_TRUE(beast::iequals(again.fields[7].first, "X-Quillmarsh-Sidecar-Token"));
  EXPECT_NE(again.fields[4].second, seen.fields[4].second);
}

TEST_F(WebSocketRelay, Candidates) {
  Upstream upstream;
  websocket::response_type answer;
  {  // unparsable first: 502, empty, and the second is never tried
    aim({"http://[bad/ws", upstream.url("/echo")});
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_TRUE(answer.body().empty());
    EXPECT_EQ(upstream.count(), 0u);
  }
  {  // a refusal is passed on, empty, and the fallback not tried
    aim({upstream.url("/refuse"), upstream.url("/echo")});
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 403u);
    EXPECT_TRUE(answer.body().empty());
    EXPECT_EQ(upstream.count(), 1u);
  }
  {  // a primary refusing TCP, a fallback that accepts
    aim({closed_url("/echo"), upstream.url("/echo")});
    PageSocket page(io_);
    ASSERT_FALSE(open(page, answer)) << answer;
    page.write(asio::buffer(std::string("through the fallback")));
    EXPECT_EQ(read(page).payload, "through the fallback");
    EXPECT_EQ(upstream.count(), 2u);
  }
  {  // a server that never answers, then nothing else: 502 with the text
    set([&] {
    Call c;
    c.targets = {upstream.url("/silent")};
    c.attempt = 300ms;
    return c;
  }());
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_EQ(answer.body(), "Creation connection unavailable");
    EXPECT_EQ(answer[http::field::content_type], "text/plain; charset=utf-8");
  }
  {  // a prefix with a line feed: 400, empty, and no connection made
    const auto before = upstream.count();
    set([&] {
    Call c;
    c.targets = {upstream.url("/echo")};
    c.prefix = "/a/\nInjected: 1";
    return c;
  }());
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 400u);
    EXPECT_TRUE(answer.body().empty());
    EXPECT_EQ(upstream.count(), before);
  }
  {  // a token with a control character: 502, empty
    set([&] {
    Call c;
    c.targets = {upstream.url("/echo")};
    c.token = "a\rb";
    return c;
  }());
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_TRUE(answer.body().empty());
  }
  {  // no candidate at all
    aim({});
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_TRUE(answer.body().empty());
  }
}

TEST_F(WebSocketRelay, KindsAndContentsBothWays) {
  Upstream upstream;
  aim({upstream.url("/echo")});
  PageSocket page(io_);
  ASSERT_NO_FATAL_FAILURE(open_accepted(page));
  const std::vector<Message> sent{{true, "hello"}, {false, std::string("\x00\x01\xff\x7f", 4)}, {true, ""},
                                  {false, ""},     {true, std::string(300'000, 'z')}};
  for (const auto& message : sent) {
    page.text(message.text);
    page.write(asio::buffer(message.payload));
    EXPECT_EQ(read(page), message);
  }
  EXPECT_EQ(upstream.last().messages, sent);
}

TEST_F(WebSocketRelay, PingsReachTheUpstreamAndArePongedByTheRelay) {
  Upstream upstream;
  aim({upstream.url("/mute")});
  PageSocket page(io_);
  ASSERT_NO_FATAL_FAILURE(open_accepted(page));
  std::vector<std::string> pongs;
  page.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  page.ping("p");
  // The upstream answers a ping only with this text, never with a pong.
  EXPECT_EQ(read(page), (Message{true, "got ping"}));
  EXPECT_EQ(pongs, std::vector<std::string>{"p"});
  EXPECT_EQ(upstream.last().pings, std::vector<std::string>{"p"});
}

TEST_F(WebSocketRelay, PageMessagesUpTo16MiB) {
  Upstream upstream;
  aim({upstream.url("/echo")});
  {
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    page.auto_fragment(false);
    const std::string exactly(16 * MiB, 'x');
    page.text(true);
    page.write(asio::buffer(exactly));
    EXPECT_EQ(read(page).payload.size(), 16 * MiB);
  }
  {
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    page.auto_fragment(false);
    page.binary(true);
    boost::system::error_code ignored;  // the relay may stop reading before the last byte
    page.write(asio::buffer(std::string(16 * MiB + 1, 'y')), ignored);
    EXPECT_EQ(read_until_closed(page).code, websocket::close_code::none);
    ASSERT_TRUE(test::eventually([&] { return upstream.last().close.has_value(); }));
    EXPECT_EQ(upstream.last().close->code, websocket::close_code::none);
    EXPECT_TRUE(upstream.last().messages.empty());
  }
}

TEST_F(WebSocketRelay, UpstreamFramesUpTo16MiB) {
  Upstream upstream;
  {
    aim({upstream.url("/two-frames")});
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    const auto whole = read(page);
    EXPECT_FALSE(whole.text);
    EXPECT_EQ(whole.payload.size(), 20 * MiB);
  }
  {
    aim({upstream.url("/one-frame")});
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    EXPECT_EQ(read_until_closed(page).code, websocket::close_code::none);
    ASSERT_TRUE(test::eventually([&] { return upstream.last().ended; }));
  }
}

TEST_F(WebSocketRelay, ClosesFromEitherSide) {
  Upstream upstream;
  {  // the page closes with 4000: it gets its code back, the upstream none
    aim({upstream.url("/echo")});
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    websocket::close_reason bye(4000);
    bye.reason = "page bye";
    page.close(bye);
    EXPECT_EQ(page.reason().code, 4000);
    ASSERT_TRUE(test::eventually([&] { return upstream.last().close.has_value(); }));
    EXPECT_EQ(upstream.last().close->code, websocket::close_code::none);
    EXPECT_EQ(upstream.last().close->reason, "");
  }
  {  // the upstream closes with 1011: the page gets none, the upstream its own back
    aim({upstream.url("/close")});
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    const auto said = read_until_closed(page);
    EXPECT_EQ(said.code, websocket::close_code::none);
    EXPECT_EQ(said.reason, "");
    ASSERT_TRUE(test::eventually([&] { return upstream.last().close.has_value(); }));
    EXPECT_EQ(upstream.last().close->code, 1011);
  }
  {  // the page drops its connection after the 101: the upstream gets a Close without code
    aim({upstream.url("/echo")});
    PageSocket page(io_);
    ASSERT_NO_FATAL_FAILURE(open_accepted(page));
    boost::system::error_code ignored;
    beast::get_lowest_layer(page).socket().close(ignored);
    ASSERT_TRUE(test::eventually([&] { return upstream.last().close.has_value(); }));
    EXPECT_EQ(upstream.last().close->code, websocket::close_code::none);
  }
}

TEST_F(WebSocketRelay, OrderKeptBehindASlowPage) {
  Upstream upstream;
  aim({upstream.url("/burst")});
  PageSocket page(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(page, answer, 4096)) << answer;
  EXPECT_EQ(read(page).payload.size(), 8 * MiB);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(read(page), (Message{true, std::to_string(i)}));
}

TEST_F(WebSocketRelay, AStalledPageEndsTheRelay) {
  Upstream upstream;
  server::RelayLimits limits;
  limits.write_stall = 300ms;
  limits.close_timeout = 300ms;
  set([&] {
    Call c;
    c.targets = {upstream.url("/flood")};
    c.limits = limits;
    return c;
  }());
  PageSocket page(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(page, answer, 4096)) << answer;
  // The page reads nothing: its 16 MiB cannot all go, and the upstream is closed.
  ASSERT_TRUE(test::eventually([&] { return upstream.last().close.has_value(); }));
  EXPECT_EQ(upstream.last().close->code, websocket::close_code::none);
}

// wss: a certificate of the test authority, trusted through SSL_CERT_FILE,
// is accepted; a self-signed one is not.
TEST_F(WebSocketRelay, SecureUpstreams) {
  test::TrustTestCa trust;
  const auto& made = test::tls_certificates();
  ssl::context signed_tls(ssl::context::tls_server);
  signed_tls.use_certificate_chain_file(made.signed_cert.string());
  signed_tls.use_private_key_file(made.signed_key.string(), ssl::context::pem);
  ssl::context self_signed_tls(ssl::context::tls_server);
  self_signed_tls.use_certificate_chain_file(made.self_signed_cert.string());
  self_signed_tls.use_private_key_file(made.self_signed_key.string(), ssl::context::pem);
  Upstream verified(&signed_tls);
  Upstream self_signed(&self_signed_tls);
  websocket::response_type answer;
  {
    // https:// read as wss://
    set([&] {
    Call c;
    c.targets = {verified.url("/echo")};
    c.sidecar = "s";
    return c;
  }());
    PageSocket page(io_);
    ASSERT_FALSE(open(page, answer)) << answer;
    page.write(asio::buffer(std::string("over tls")));
    EXPECT_EQ(read(page).payload, "over tls");
  }
  {
    set([&] {
    Call c;
    c.targets = {self_signed.url("/echo")};
    c.sidecar = "s";
    return c;
  }());
    PageSocket page(io_);
    EXPECT_EQ(open(page, answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_EQ(answer.body(), "Creation connection unavailable");
    EXPECT_EQ(self_signed.count(), 0u);  // nothing of the handshake reached it
  }
}

}  // namespace
