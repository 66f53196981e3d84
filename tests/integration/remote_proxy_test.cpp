// The /remote relay against a fake remote server on 127.0.0.2 (HTTP and a
// WebSocket echo, recording what reaches it) and a closed port on 127.0.0.3
// as an unreachable primary: configuration, what goes upstream and what
// comes back, the fallback and its log lines, refusals, the WebSocket relay;
// the hand-over of upgraded HTTP/1.1 connections and its refusal over HTTP/2;
// and the desktop command that sets the relay's target.
#include "routes/remote_proxy.h"
#include "server/router.h"
#include "server/server.h"
#include "app/state.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/curl.h"
#include "support/eventually.h"
#include "support/test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::RequestContext;
using server::Response;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// What reached the fake remote server.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, names lower-cased
  std::string body;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [field, value] : headers)
      if (field == name) found.push_back(value);
    return found;
  }
  bool has(std::string_view name) const { return !values(name).empty(); }
};

std::string lower(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// A remote server on 127.0.0.2: answers by path, echoes WebSocket frames,
// records every request head and body and the close frames it receives.
class FakeRemote {
 public:
  FakeRemote() : server_(options(), [this](beast::tcp_stream& stream) { return serve(stream); }) {}

  std::string url() const { return server_.url(); }
  std::uint16_t port() const { return server_.port(); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::optional<websocket::close_reason> close_received() const {
    std::lock_guard lock(mutex_);
    return close_;
  }

 private:
  static test::LoopbackHttpServer::Options options() {
    test::LoopbackHttpServer::Options options;
    options.address = "127.0.0.2";
    return options;
  }

  void record(const http::request<http::string_body>& request) {
    Seen entry;
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    for (const auto& field : request) entry.headers.emplace_back(lower(field.name_string()), field.value());
    entry.body = request.body();
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(entry));
  }

  asio::awaitable<void> serve(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, with_error);
    if (read_error) co_return;
    record(request);
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(request)) {
      if (path.find("/declined/") != std::string::npos) {
        http::response<http::string_body> refusal(http::status::forbidden, 11);
        refusal.body() = "not for you";
        refusal.prepare_payload();
        co_await http::async_write(stream, refusal, with_error);
        co_return;
      }
      co_await echo(websocket::stream<beast::tcp_stream>(std::move(stream.socket())), std::move(request));
      co_return;
    }

    http::response<http::string_body> answer(http::status::ok, 11);
    answer.set("X-Remote", "fake");
    if (path == "/cookies") {
      answer.insert(http::field::set_cookie, "a=1; Path=/");
      answer.insert(http::field::set_cookie, "b=2; Path=/");
    } else if (path == "/redirect") {
      answer.result(http::status::found);
      answer.set(http::field::location, url() + "/elsewhere");
    } else if (path == "/hop") {
      answer.set(http::field::connection, "close, X-Hop-Secret");
      answer.set("X-Hop-Secret", "1");
      answer.set(http::field::keep_alive, "timeout=5");
      answer.set("Proxy-Agent", "fake");
      answer.set(http::field::trailer, "X-Checksum");
      answer.set("X-Kept", "yes");
    } else if (path == "/failing") {
      answer.result(http::status::internal_server_error);
      answer.body() = "boom";
    } else if (path == "/big") {
      answer.body().reserve(300'000);
      for (int i = 0; answer.body().size() < 300'000; ++i) answer.body() += std::to_string(i) + ",";
    }
    if (answer.body().empty() && answer.result() == http::status::ok)
      answer.body() = std::string(request.method_string()) + " " + target;
    answer.prepare_payload();
    co_await http::async_write(stream, answer, with_error);
  }

  // Echoes every message with its type; "close please" makes it close with
  // 4002 "remote bye"; a close from the other side is recorded.
  asio::awaitable<void> echo(websocket::stream<beast::tcp_stream> socket, http::request<http::string_body> request) {
    auto [accept_error] = co_await socket.async_accept(request, with_error);
    if (accept_error) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, read] = co_await socket.async_read(buffer, with_error);
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mutex_);
        close_ = socket.reason();
        co_return;
      }
      if (ec) co_return;
      if (socket.got_text() && beast::buffers_to_string(buffer.data()) == "close please") {
        websocket::close_reason bye;
        bye.code = 4002;
        bye.reason = "remote bye";
        co_await socket.async_close(bye, with_error);
        co_return;
      }
      socket.text(socket.got_text());
      co_await socket.async_write(buffer.data(), with_error);
      buffer.consume(buffer.size());
    }
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::optional<websocket::close_reason> close_;
  // Last: its threads end before what they touch goes.
  test::LoopbackHttpServer server_;
};

// A port on 127.0.0.3 with nothing listening: connections are refused.
std::string closed_url() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.3"), 0});
  return "http://127.0.0.3:" + std::to_string(acceptor.local_endpoint().port());
}

// /remote and everything below it, with only the CORS layer, as the
// program's router carries them.
server::Router remote_router(server::Handler handler) {
  server::Router router;
  router.fallback("/remote", handler, "/remote", {.access = server::Access::Public});
  router.fallback("/remote/{*rest}", handler, "/remote", {.access = server::Access::Public});
  router.add_layer(server::LAYER_CORS);
  return router;
}

std::unique_ptr<test::TestServer> relay_server(server::RemoteProxyOptions options = {}) {
  test::TestServer::Options setup;
  setup.router = [options](const std::shared_ptr<app::AppState>&) {
    return remote_router(server::make_remote_proxy(options));
  };
  return std::make_unique<test::TestServer>(setup);
}

class RemoteProxyHttp : public ::testing::Test {
 protected:
  void configure(std::optional<std::string> url, std::optional<std::string> fallback = std::nullopt,
                 std::optional<std::string> token = std::nullopt) {
    server::set_remote_proxy(server_->state(), std::move(url), std::move(fallback), std::move(token), std::nullopt);
  }

  FakeRemote remote_;
  std::unique_ptr<test::TestServer> server_ = relay_server();
};

TEST_F(RemoteProxyHttp, WithoutConfigurationNothingIsSent) {
  const test::Headers websocket_handshake{{"Connection", "Upgrade"},
                                          {"Upgrade", "websocket"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}};
  for (const auto& [target, headers] : std::vector<std::pair<std::string, test::Headers>>{
           {"/remote/api/images", {}}, {"/remote", {}}, {"/remote/api/create/studio/abc/ws", websocket_handshake}}) {
    auto answer = server_->request("GET", target, headers);
    EXPECT_EQ(answer.status, 502) << target;
    EXPECT_EQ(answer.body, "No remote server configured") << target;
    EXPECT_EQ(*answer.header("content-type"), "text/plain; charset=utf-8");
  }
  configure("http://ignored", "http://ignored-too", "T");
  configure(std::nullopt, "http://dropped", "T");  // no url: the relay is off again
  EXPECT_EQ(server_->request("GET", "/remote/api/images").status, 502);
  EXPECT_TRUE(remote_.seen().empty());
}

TEST_F(RemoteProxyHttp, PathAndQueryGoUpUnchangedWithExactlyOneBearer) {
  configure(remote_.url(), std::nullopt, "T");
  struct Case {
    std::string method, target, upstream_target;
    test::Headers headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/remote/api/images?page=2&per_page=50", "/api/images?page=2&per_page=50", {}, {}},
      {"GET", "/remote", "/", {}, {}},
      {"GET", "/remote/api/x?", "/api/x?", {}, {}},
      {"GET", "/remote/api/a%20b/c?q=%2F", "/api/a%20b/c?q=%2F", {{"Authorization", "Bearer client-own"}}, {}},
      {"POST", "/remote/api/tags?x=1", "/api/tags?x=1", {{"Content-Type", "application/json"}}, R"({"a":1})"},
      {"DELETE", "/remote/api/images/3", "/api/images/3", {{"authorization", "Basic Zm9vOmJhcg=="}}, {}},
  };
  for (const auto& c : cases) {
    const auto before = remote_.seen().size();
    auto answer = server_->request(c.method, c.target, c.headers, c.body);
    ASSERT_EQ(answer.status, 200) << c.target << " " << answer.body;
    EXPECT_EQ(answer.body, c.method + " " + c.upstream_target);
    EXPECT_EQ(*answer.header("x-remote"), "fake");
    auto seen = remote_.seen();
    ASSERT_EQ(seen.size(), before + 1) << c.target;
    const auto& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.upstream_target);
    EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Bearer T"}) << c.target;
    EXPECT_EQ(request.values("host"), std::vector<std::string>{"127.0.0.2:" + std::to_string(remote_.port())});
    EXPECT_EQ(request.body, c.body);
    if (c.body.empty()) {
      EXPECT_FALSE(request.has("transfer-encoding"));
    } else {
      EXPECT_EQ(request.values("content-length"), std::vector<std::string>{std::to_string(c.body.size())});
    }
    if (c.headers.count("Content-Type")) {
      EXPECT_EQ(request.values("content-type").at(0), "application/json");
    }
    EXPECT_FALSE(request.has(std::string(server::STUDIO_PREFIX_FIELD)));
  }

  // Without a token the client's own credential is what goes up.
  configure(remote_.url());
  server_->request("GET", "/remote/api/me", {{"Authorization", "Bearer client-own"}});
  EXPECT_EQ(remote_.seen().back().values("authorization"), std::vector<std::string>{"Bearer client-own"});
}

TEST_F(RemoteProxyHttp, StudioPathsCarryTheirPrefixOnce) {
  configure(remote_.url(), std::nullopt, "T");
  auto answer = server_->request("GET", "/remote/api/create/studio/abc/index.html", {{"x-qrv-studio-prefix", "/evil/"}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(remote_.seen().back().values("x-qrv-studio-prefix"),
            std::vector<std::string>{"/remote/api/create/studio/abc/"});
  // No valid session id: no prefix, and a path ending in /ws goes as plain HTTP.
  for (const std::string& target : std::vector<std::string>{"/remote/api/create/studio/a.b/ws", "/remote/api/create/studio//ws",
                                                           "/remote/api/elsewhere/ws",
                                                           "/remote/api/create/studio/" + std::string(129, 'x') + "/ws"}) {
    auto plain = server_->request("GET", target, {{"x-qrv-studio-prefix", "/evil/"}});
    EXPECT_EQ(plain.status, 200) << target;
    EXPECT_FALSE(remote_.seen().back().has("x-qrv-studio-prefix")) << target;
  }
}

TEST_F(RemoteProxyHttp, FallbackAnswersWhenThePrimaryRefuses) {
  const std::string primary = closed_url();
  configure(primary, remote_.url(), "tok-SECRET-42");
  test::LogCapture log;
  auto answer = server_->request("GET", "/remote/api/images?media_token=QUERYSECRET&page=1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "GET /api/images?media_token=QUERYSECRET&page=1");
  EXPECT_EQ(remote_.seen().back().values("authorization"), std::vector<std::string>{"Bearer tok-SECRET-42"});

  auto proxy_lines = log.matching("[Proxy]");
  ASSERT_EQ(proxy_lines.size(), 2u);
  EXPECT_EQ(proxy_lines[0].level, spdlog::level::warn);
  EXPECT_TRUE(proxy_lines[0].message.starts_with("[Proxy] Primary " + primary + "/api/images failed: "))
      << proxy_lines[0].message;
  EXPECT_EQ(proxy_lines[1].level, spdlog::level::info);
  EXPECT_EQ(proxy_lines[1].message, "[Proxy] Recovered via fallback " + remote_.url() + "/api/images");
  EXPECT_EQ(proxy_lines[1].target, "quillmarsh_lib::server");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("QUERYSECRET"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("tok-SECRET-42"), std::string::npos) << line.message;
  }
}

TEST_F(RemoteProxyHttp, UnreachableTargetsAnswer502) {
  const std::string first = closed_url();
  const std::string second = closed_url();
  {
    configure(first, std::nullopt, "tok-SECRET-42");
    test::LogCapture log;
    auto answer = server_->request("POST", "/remote/api/x?secret=QUERYSECRET", {}, "payload");
    EXPECT_EQ(answer.status, 502);
    EXPECT_TRUE(answer.body.starts_with("Proxy error: ")) << answer.body;
    EXPECT_GT(answer.body.size(), std::string("Proxy error: ").size());
    ASSERT_EQ(log.matching("[Proxy]").size(), 1u);
    EXPECT_EQ(log.matching("[Proxy]")[0].message.find("QUERYSECRET"), std::string::npos);
  }
  {
    configure(first, second, "tok-SECRET-42");
    test::LogCapture log;
    auto answer = server_->request("GET", "/remote/api/x?secret=QUERYSECRET");
    EXPECT_EQ(answer.status, 502);
    EXPECT_TRUE(answer.body.starts_with("Proxy error (primary + fallback): ")) << answer.body;
    EXPECT_NE(answer.body.find(" / "), std::string::npos);
    auto lines = log.matching("[Proxy]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_TRUE(lines[1].message.starts_with("[Proxy] Fallback " + second + "/api/x also failed: ")) << lines[1].message;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.message.find("QUERYSECRET"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("tok-SECRET-42"), std::string::npos) << line.message;
    }
  }
  // An unusable URL fails like an unreachable server.
  configure("not a url", std::nullopt, "T");
  EXPECT_EQ(server_->request("GET", "/remote/api/x").status, 502);
  configure("ftp://127.0.0.2:1", std::nullopt, "T");
  EXPECT_NE(server_->request("GET", "/remote/api/x").body.find("ftp"), std::string::npos);
  EXPECT_TRUE(remote_.seen().empty());
}

TEST_F(RemoteProxyHttp, RemoteAnswersPassBackAsTheyAre) {
  configure(remote_.url(), closed_url(), "T");
  test::LogCapture log;

  auto failing = server_->request("GET", "/remote/failing");
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(failing.body, "boom");

  // Redirects are the client's to follow.
  auto redirect = server_->request("GET", "/remote/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(*redirect.header("location"), remote_.url() + "/elsewhere");

  // Every Set-Cookie value arrives (the harness joins repeated fields).
  auto cookies = server_->request("GET", "/remote/cookies");
  EXPECT_EQ(*cookies.header("set-cookie"), "a=1; Path=/, b=2; Path=/");

  // A body bigger than one relayed piece arrives whole.
  auto big = server_->request("GET", "/remote/big");
  ASSERT_EQ(big.status, 200);
  EXPECT_GE(big.body.size(), 300'000u);
  EXPECT_TRUE(big.body.starts_with("0,1,2,3,"));

  auto head = server_->request("HEAD", "/remote/big");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  if (const auto* length = head.header("content-length")) {
    EXPECT_NE(*length, "0");  // never a false zero
  }

  // Nothing was sent twice: the fallback is for unreachable primaries only.
  EXPECT_EQ(remote_.seen().size(), 5u);
  EXPECT_TRUE(log.matching("[Proxy]").empty());
}

TEST_F(RemoteProxyHttp, HopByHopFieldsStayOnTheirHop) {
  configure(remote_.url(), std::nullopt, "T");
  auto answer = server_->request("GET", "/remote/hop",
                                 {{"Connection", "keep-alive, X-Client-Hop"},
                                  {"X-Client-Hop", "1"},
                                  {"Keep-Alive", "timeout=5"},
                                  {"Proxy-Authorization", "Basic eDp5"},
                                  {"TE", "trailers"},
                                  {"Trailer", "X-Sum"},
                                  {"Upgrade", "foo/1"},
                                  {"X-End-To-End", "kept"}});
  ASSERT_EQ(answer.status, 200);
  const auto seen = remote_.seen().back();
  EXPECT_EQ(seen.values("x-end-to-end"), std::vector<std::string>{"kept"});
  for (const char* name : {"x-client-hop", "keep-alive", "proxy-authorization", "te", "trailer", "upgrade"})
    EXPECT_FALSE(seen.has(name)) << name;
  EXPECT_EQ(seen.values("connection"), std::vector<std::string>{"close"});  // the relay's own

  EXPECT_EQ(*answer.header("x-kept"), "yes");
  for (const char* name : {"x-hop-secret", "keep-alive", "proxy-agent", "trailer"})
    EXPECT_EQ(answer.header(name), nullptr) << name;
}

TEST_F(RemoteProxyHttp, OnlyTheHostMayUseTheRelay) {
  configure(remote_.url(), std::nullopt, "T");
  for (const char* peer : {"192.168.1.20", "10.0.0.7", "203.0.113.9"}) {
    auto answer = server_->request("GET", "/remote/api/images", {}, {}, peer);
    EXPECT_EQ(answer.status, 403) << peer;
  }
  EXPECT_TRUE(remote_.seen().empty());
  EXPECT_EQ(server_->request("GET", "/remote/api/images", {}, {}, "127.0.0.1").status, 200);
}

TEST_F(RemoteProxyHttp, PlainGetOnAWebSocketPathIsRefused) {
  configure(remote_.url(), std::nullopt, "T");
  for (const char* target : {"/remote/api/create/studio/abc_1-X/ws", "/remote/api/create/studio/ws"}) {
    auto answer = server_->request("GET", target);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "Expected a WebSocket upgrade");
  }
  EXPECT_TRUE(remote_.seen().empty());
}

TEST(RemoteProxyBody, OverTheLimitIsRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(server::REMOTE_PROXY_BODY_LIMIT, 104'857'600u);
  EXPECT_EQ(server::RemoteProxyOptions{}.body_limit, server::REMOTE_PROXY_BODY_LIMIT);
  // The connection lets one byte more through, so the relay answers it itself.
  EXPECT_EQ(server::remote_proxy_route_options().body_limit, server::REMOTE_PROXY_BODY_LIMIT + 1);

  FakeRemote remote;
  server::RemoteProxyOptions options;
  options.body_limit = 1024;
  auto server = relay_server(options);
  server::set_remote_proxy(server->state(), remote.url(), std::nullopt, "T", std::nullopt);
  auto refused = server->request("POST", "/remote/api/upload", {}, std::string(1025, 'x'));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Failed to read request body: length limit exceeded");
  EXPECT_TRUE(remote.seen().empty());

  auto accepted = server->request("POST", "/remote/api/upload", {}, std::string(1024, 'x'));
  EXPECT_EQ(accepted.status, 200);
  ASSERT_EQ(remote.seen().size(), 1u);
  EXPECT_EQ(remote.seen()[0].body, std::string(1024, 'x'));
}

// --- WebSocket --------------------------------------------------------------

using ClientSocket = websocket::stream<beast::tcp_stream>;

class RemoteProxyWebSocket : public ::testing::Test {
 protected:
  // Opens a client WebSocket to the relay; the handshake's answer in `answer`.
  boost::system::error_code open(ClientSocket& socket, const std::string& target,
                                 websocket::response_type& answer) {
    beast::get_lowest_layer(socket).expires_after(10s);
    beast::get_lowest_layer(socket).connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    socket.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("X-Client-Only", "1"); }));
    boost::system::error_code ec;
    socket.handshake(answer, "127.0.0.1:" + std::to_string(server_->port()), target, ec);
    return ec;
  }

  std::string exchange(ClientSocket& socket, const std::string& payload, bool text, bool& got_text) {
    socket.text(text);
    socket.write(asio::buffer(payload));
    beast::flat_buffer buffer;
    socket.read(buffer);
    got_text = socket.got_text();
    return beast::buffers_to_string(buffer.data());
  }

  static server::RemoteProxyOptions short_attempts() {
    server::RemoteProxyOptions options;
    options.websocket_attempt_timeout = 3s;
    return options;
  }

  asio::io_context io_;
  FakeRemote remote_;
  std::unique_ptr<test::TestServer> server_ = relay_server(short_attempts());
};

TEST_F(RemoteProxyWebSocket, RelaysMessagesAndClosesBothWays) {
  // The primary is down: the fallback target takes the socket.
  server::set_remote_proxy(server_->state(), closed_url(), remote_.url(), "T", std::nullopt);
  ClientSocket socket(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(socket, "/remote/api/create/studio/abc_1-X/ws?session=1", answer)) << answer;

  bool got_text = false;
  EXPECT_EQ(exchange(socket, "hello", true, got_text), "hello");
  EXPECT_TRUE(got_text);
  const std::string binary("\x00\x01\xff\x7f", 4);
  EXPECT_EQ(exchange(socket, binary, false, got_text), binary);
  EXPECT_FALSE(got_text);
  const std::string large(200'000, 'z');  // more than one relayed piece
  EXPECT_EQ(exchange(socket, large, true, got_text), large);

  const auto seen = remote_.seen().back();
  EXPECT_EQ(seen.target, "/api/create/studio/abc_1-X/ws?session=1");
  EXPECT_EQ(seen.values("x-qrv-studio-prefix"), std::vector<std::string>{"/remote/api/create/studio/abc_1-X/"});
  EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer T"});
  EXPECT_FALSE(seen.has("x-client-only"));

  websocket::close_reason bye;
  bye.code = 4001;
  bye.reason = "client bye";
  boost::system::error_code ec;
  socket.close(bye, ec);  // returns once the relay answered the close
  EXPECT_FALSE(ec) << ec.message();
  // The client's own close is echoed to it; the remote gets a close of the
  // relay's, without code or reason.
  EXPECT_EQ(socket.reason().code, 4001);
  ASSERT_TRUE(test::eventually([&] { return remote_.close_received().has_value(); }));
  EXPECT_EQ(remote_.close_received()->code, websocket::close_code::none);
  EXPECT_EQ(remote_.close_received()->reason, "");

  // The remote side closing reaches the client as a close without code.
  ClientSocket second(io_);
  ASSERT_FALSE(open(second, "/remote/api/create/studio/abc/ws", answer));
  second.text(true);
  second.write(asio::buffer(std::string("close please")));
  beast::flat_buffer buffer;
  second.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(second.reason().code, websocket::close_code::none);
  EXPECT_EQ(second.reason().reason, "");
}

TEST_F(RemoteProxyWebSocket, RefusalsOfTheHandshake) {
  // The remote's refusal is passed on (empty body), and no further target tried.
  server::set_remote_proxy(server_->state(), remote_.url(), remote_.url(), "T", std::nullopt);
  {
    ClientSocket socket(io_);
    websocket::response_type answer;
    EXPECT_EQ(open(socket, "/remote/api/create/studio/declined/ws", answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 403u);
    EXPECT_TRUE(answer.body().empty());
    EXPECT_EQ(remote_.seen().size(), 1u);
  }
  // Nothing reachable.
  server::set_remote_proxy(server_->state(), closed_url(), closed_url(), "T", std::nullopt);
  {
    ClientSocket socket(io_);
    websocket::response_type answer;
    EXPECT_EQ(open(socket, "/remote/api/create/studio/abc/ws", answer), websocket::error::upgrade_declined);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_EQ(answer.body(), "Creation connection unavailable");
  }
  // Not the host machine.
  {
    auto refused = server_->request("GET", "/remote/api/create/studio/abc/ws",
                                    {{"Connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                     {"Sec-WebSocket-Version", "13"}},
                                    {}, "192.168.1.20");
    EXPECT_EQ(refused.status, 403);
  }
}

// --- The upgrade hand-over itself -------------------------------------------

// Takes the connection over: answers 101 itself, then echoes what comes in
// behind the request target it was handed.
asio::awaitable<void> raw_echo(beast::tcp_stream stream, server::UpgradeRequest request) {
  const std::string hello = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" +
                            std::string(request.target()) + "|";
  co_await asio::async_write(stream, asio::buffer(hello), asio::use_awaitable);
  std::array<char, 256> buffer;
  for (;;) {
    auto [ec, read] = co_await stream.async_read_some(asio::buffer(buffer), with_error);
    if (ec) co_return;
    co_await asio::async_write(stream, asio::buffer(buffer.data(), read), asio::use_awaitable);
  }
}

std::unique_ptr<test::TestServer> upgrade_server() {
  test::TestServer::Options setup;
  setup.router = [](const std::shared_ptr<app::AppState>&) {
    server::Router router;
    router.route("GET", "/upgrade", [](RequestContext&) -> asio::awaitable<Response> {
      Response response;
      response.body = server::UpgradeBody{raw_echo};
      co_return response;
    }, {.access = server::Access::Public});
    return router;
  };
  return std::make_unique<test::TestServer>(setup);
}

TEST(RemoteProxyUpgrade, Http1HandsTheConnectionOver) {
  auto server = upgrade_server();
  auto connection = server->connect();
  connection.write_raw("GET /upgrade?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                       "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  auto greeting = connection.read_raw(3s, "|");
  EXPECT_TRUE(greeting.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << greeting;
  EXPECT_TRUE(greeting.ends_with("/upgrade?x=1|")) << greeting;
  connection.write_raw("ping");
  EXPECT_EQ(connection.read_raw(3s, "ping"), "ping");
}

TEST(RemoteProxyUpgrade, Http2AnswersNotImplemented) {
  auto server = upgrade_server();
  auto run = test::run_curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                             "http://127.0.0.1:" + std::to_string(server->port()) + "/upgrade"});
  EXPECT_EQ(run.output, "501 2");
}

// --- Pieces -------------------------------------------------------------------

TEST(RemoteProxyPieces, UrlsInLogLinesLoseQueryAndCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.2:8790/api/images?token=abc&page=2", "http://10.0.0.2:8790/api/images"},
      {"http://user:pass@host:1/x#frag", "http://host:1/x"},
      {"http://host", "http://host"},
      {"http://host/?", "http://host/"},
      {"not a url?secret=1", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(server::url_for_log(url), shown) << url;
}

TEST(RemoteProxyPieces, StudioPrefixes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/api/create/studio/abc_1-X/ws", "/remote/api/create/studio/abc_1-X/"},
      {"/api/create/studio/ws", "/remote/api/create/studio/ws/"},
      {"/api/create/studio/abc", "/remote/api/create/studio/abc/"},
      {"/api/create/studio/" + std::string(128, 'a') + "/x", "/remote/api/create/studio/" + std::string(128, 'a') + "/"},
      {"/api/create/studio/" + std::string(129, 'a') + "/x", std::nullopt},
      {"/api/create/studio/", std::nullopt},
      {"/api/create/studio//ws", std::nullopt},
      {"/api/create/studio/a.b/ws", std::nullopt},
      {"/api/create/studiox/abc/ws", std::nullopt},
      {"/API/create/studio/abc/ws", std::nullopt},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(server::studio_prefix_for(path), prefix) << path;
}

TEST(RemoteProxyPieces, BuiltRequests) {
  const server::HeaderList headers = {{"Accept", "*/*"}, {"X-Bad", "a\x01" "b"}, {"X-Tab", "a\tb"},
                                      {"Authorization", "Bearer client"}};
  auto built = server::build_remote_proxy_request("http://h:81/base/", "/api/x", "?q=1", "PATCH", headers, "T",
                                                  "/remote/api/create/studio/s/", "");
  EXPECT_EQ(built.target_url, "http://h:81/base//api/x?q=1");  // joined as text, never normalised
  EXPECT_FALSE(built.invalid);
  EXPECT_EQ(built.host, "h");
  EXPECT_EQ(built.port, "81");
  const auto& message = built.message;
  EXPECT_EQ(message.method_string(), "PATCH");
  EXPECT_EQ(message.target(), "/base//api/x?q=1");
  EXPECT_EQ(message[http::field::host], "h:81");
  EXPECT_EQ(message.count(http::field::authorization), 1u);
  EXPECT_EQ(message[http::field::authorization], "Bearer T");
  EXPECT_EQ(message.count("X-Bad"), 0u);
  EXPECT_EQ(message["X-Tab"], "a\tb");
  EXPECT_EQ(message["x-qrv-studio-prefix"], "/remote/api/create/studio/s/");
  EXPECT_EQ(message[http::field::content_length], "0");

  auto plain_get = server::build_remote_proxy_request("http://h", "/", "", "GET", {}, std::nullopt, std::nullopt, "");
  EXPECT_EQ(plain_get.message.target(), "/");
  EXPECT_EQ(plain_get.port, "80");
  EXPECT_EQ(plain_get.message.count(http::field::content_length), 0u);
  EXPECT_EQ(plain_get.message.count(http::field::authorization), 0u);

  auto tls_get = server::build_remote_proxy_request("https://h", "/", "", "GET", {}, std::nullopt, std::nullopt, "");
  EXPECT_FALSE(tls_get.invalid);
  EXPECT_TRUE(tls_get.tls);
  EXPECT_EQ(tls_get.port, "443");
  EXPECT_FALSE(plain_get.tls);

  for (const char* base : {"no scheme", "wss://h", "http://", "ftp://h/"})
    EXPECT_TRUE(server::build_remote_proxy_request(base, "/", "", "GET", {}, std::nullopt, std::nullopt, "").invalid)
        << base;
  EXPECT_TRUE(server::build_remote_proxy_request("http://h", "/", "", "GET", {}, "bad\r\ntoken", std::nullopt, "")
                  .invalid);
}

TEST(RemoteProxyPieces, ForwardedFieldsGroupRepeatedNames) {
  http::fields fields;
  fields.insert("Accept", "a");
  fields.insert("Host", "127.0.0.1:1");
  fields.insert("X-Multi", "1");
  fields.insert("Content-Length", "3");
  fields.insert("Cookie", "c=1");
  fields.insert("x-multi", "2");
  fields.insert("Expect", "100-continue");
  const server::HeaderList expected = {{"Accept", "a"}, {"X-Multi", "1"}, {"X-Multi", "2"}, {"Cookie", "c=1"}};
  EXPECT_EQ(server::forwarded_header_list(fields), expected);
}

// --- The desktop command ------------------------------------------------------

TEST(RemoteProxyCommand, ReplacesClearsAndUpdatesTheFallback) {
  using Config = server::RemoteProxyConfig;
  using Text = std::optional<std::string>;
  struct Step {
    Text url, fallback, token, expected;
    std::optional<Config> after;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Text none;
  const Config a_with_token{"A", none, "T"};
  const std::vector<Case> cases = {
      {"plain set, then clear with no keys",
       {{"A", "F", "T", none, Config{"A", "F", "T"}}, {none, none, none, none, std::nullopt}}},
      {"clearing drops the given fallback and token", {{none, "F", "T", none, std::nullopt}}},
      {"matching fallback update keeps url and token",
       {{"A", none, "T", none, a_with_token}, {"C", "B", "T", "A", Config{"A", "B", "T"}}}},
      {"token mismatch changes nothing",
       {{"A", none, "T", none, a_with_token}, {none, "B", none, "A", a_with_token}, {none, "B", "U", "A", a_with_token}}},
      {"url compared exactly", {{"A", none, "T", none, a_with_token}, {none, "B", "T", "A/", a_with_token}}},
      {"matching update without fallback clears it",
       {{"A", "F", "T", none, Config{"A", "F", "T"}}, {none, none, "T", "A", a_with_token}}},
      {"both tokens absent count as equal",
       {{"A", none, none, none, Config{"A", none, none}}, {none, "B", none, "A", Config{"A", "B", none}}}},
      {"update without configuration", {{none, "B", "T", "A", std::nullopt}}},
      {"empty texts are values", {{"", "", "", none, Config{"", "", ""}}}},
  };
  test::TempDir dir;
  auto state = app::AppState::create(dir.path() / "data", 0, 1);
  for (const auto& [name, steps] : cases) {
    server::set_remote_proxy(*state, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (const auto& step : steps) {
      EXPECT_EQ(server::set_remote_proxy(*state, step.url, step.fallback, step.token, step.expected), std::nullopt)
          << name;
      EXPECT_EQ(state->remote_proxy.snapshot(), step.after) << name;
    }
  }
}

TEST(RemoteProxyCommand, LogsTheAddressesButNeverTheToken) {
  test::TempDir dir;
  auto state = app::AppState::create(dir.path() / "data", 0, 1);
  test::LogCapture log;
  server::set_remote_proxy(*state, "http://10.0.0.2:8790", std::nullopt, "tok-SECRET-42", std::nullopt);
  server::set_remote_proxy(*state, std::nullopt, "http://a\"b\\c", std::nullopt, "http://10.0.0.2:8790");
  auto lines = log.matching("[Proxy]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[Proxy] Setting remote proxy to: Some(\"http://10.0.0.2:8790\") (fallback: None)");
  EXPECT_EQ(lines[1].message, R"([Proxy] Setting remote proxy to: None (fallback: Some("http://a\"b\\c")))");
  EXPECT_EQ(lines[0].target, "quillmarsh_lib::commands");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("tok-SECRET-42"), std::string::npos);
}

}  // namespace
