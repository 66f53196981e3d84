// What a connection may cost the server: clients that hang up are let go at
// once (also before their first byte), reading a request is held to time
// limits over HTTP/1.1 and HTTP/2 while answers (event streams) live on, a
// peer other than loopback holds a bounded number of connections, and a
// server out of descriptors keeps listening. The limits come from
// settings.json.
#include "server/server.h"
#include "support/eventually.h"
#include "support/h2_client.h"
#include "support/raw_socket.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/open_files.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::RequestContext;
using server::Response;
using test::RawSocket;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

const std::string HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string EMPTY_SETTINGS_FRAME("\0\0\0\x04\0\0\0\0\0", 9);

// Every limit of a second, so that the tests finish quickly.
// The sanitizer build checks an object's type, when its cache of types
// misses, by reading the object through a pipe it opens for the purpose: in
// a process out of descriptors that check fails for any object and ends the
// process. The tests that starve the server of descriptors run in the plain
// build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = true;
#else
constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = false;
#endif

constexpr const char* ONE_SECOND_LIMITS =
    R"({"network": {"header_timeout_seconds": 1, "body_timeout_seconds": 1, "keep_alive_timeout_seconds": 1}})";

std::string head(std::uint16_t port, const std::string& request_line, const std::string& extra = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// A route whose stream sends "tick <n>" ten times a second, for ever.
server::Router ticking_router() {
  server::Router router;
  router.route("GET", "/ticking", [](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    response.set_header(http::field::content_type, "text/event-stream");
    auto count = std::make_shared<int>(0);
    response.body = server::StreamBody{[count]() -> asio::awaitable<std::optional<std::string>> {
      if (*count > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return "tick " + std::to_string((*count)++) + "\n";
    }};
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/health", [](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::json({{"status", "healthy"}});
  }, {.access = server::Access::Public});
  router.route("POST", "/body", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return Response::text(http::status::ok, std::to_string(context.request.body.size()));
  }, {.access = server::Access::Public});
  router.route("POST", "/echo", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return Response::text(http::status::ok, context.request.body);
  }, {.access = server::Access::Public, .body_limit = 4 * 1024 * 1024});
  // Refused to any caller but the host without a token, from its head.
  router.route("POST", "/guarded", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return Response::text(http::status::ok, std::to_string(context.request.body.size()));
  }, {.access = server::Access::Token});
  // Who may call what is decided by the access layer, as in the program.
  router.add_layer(server::LAYER_ACCESS_CONTROL);
  return router;
}

test::TestServer::Options with_short_limits() {
  return test::TestServer::Options{.settings_json = ONE_SECOND_LIMITS,
                                   .router = [](const std::shared_ptr<app::AppState>&) { return ticking_router(); }};
}

// Sends `bytes` one at a time, ten a second (again from the start when they
// run out), until the server closes the connection; whether it did within
// `within`.
bool closed_while_trickling(RawSocket& socket, const std::string& bytes, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (std::size_t at = 0; std::chrono::steady_clock::now() < deadline; at = (at + 1) % bytes.size()) {
    if (!socket.send(bytes.substr(at, 1))) return true;
    if (socket.closed_by_server(100ms)) return true;
  }
  return false;
}

}  // namespace

TEST(ConnectionEnd, ClientsThatHangUpBeforeARequestAreLetGo) {
  test::TestServer server;
  const auto baseline = test::open_descriptors(::getpid());
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases{
      {"nothing", ""},
      {"part of the HTTP/2 preface", HTTP2_PREFACE.substr(0, 10)},
      {"the HTTP/2 preface", HTTP2_PREFACE + EMPTY_SETTINGS_FRAME},
      {"part of a head", "GET /health HTTP/1.1\r\nHo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Which of these meet the server's first read already closed is a race;
    // enough of them make sure some do.
    for (int i = 0; i < 500; ++i) {
      RawSocket socket(server.port());
      if (!c.sent.empty()) socket.send(c.sent);
    }
    EXPECT_TRUE(test::eventually([&] { return test::open_descriptors(::getpid()) <= baseline; }, 10s))
        << test::open_descriptors(::getpid()) - baseline << " connections left open";
  }
  EXPECT_EQ(server.request("GET", "/health").status, 200);
}

TEST(ConnectionLimitsSettings, AreReadFromTheNetworkSectionWithDefaults) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;
    server::ConnectionLimits expected;
  };
  const server::ConnectionLimits defaults;
  EXPECT_EQ(defaults.header_timeout, 30s);
  EXPECT_EQ(defaults.body_timeout, 60s);
  EXPECT_EQ(defaults.keep_alive_timeout, 75s);
  EXPECT_EQ(defaults.max_connections_per_peer, 64u);
  const std::vector<Case> cases{
      {"no file", std::nullopt, defaults},
      {"not JSON", "{", defaults},
      {"no network section", R"({"other": 1})", defaults},
      {"every setting",
       R"({"network": {"header_timeout_seconds": 5, "body_timeout_seconds": 6, "keep_alive_timeout_seconds": 7,
                       "max_connections_per_peer": 8}})",
       {5s, 6s, 7s, 8}},
      {"not positive integers",
       R"({"network": {"header_timeout_seconds": 0, "body_timeout_seconds": -3, "keep_alive_timeout_seconds": 2.5,
                       "max_connections_per_peer": "9"}})",
       defaults},
      {"beyond a day", R"({"network": {"header_timeout_seconds": 99999999999999}})",
       {std::chrono::seconds(24 * 3600), 60s, 75s, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    if (c.settings) test::write_file(data / "settings.json", *c.settings);
    const auto limits = server::connection_limits(config::SettingsStore(data.path()).network());
    EXPECT_EQ(limits.header_timeout, c.expected.header_timeout);
    EXPECT_EQ(limits.body_timeout, c.expected.body_timeout);
    EXPECT_EQ(limits.keep_alive_timeout, c.expected.keep_alive_timeout);
    EXPECT_EQ(limits.max_connections_per_peer, c.expected.max_connections_per_peer);
  }
}

TEST(ConnectionTimeLimits, AHeadTrickledTooSlowlyIsClosed) {
  test::TestServer server(with_short_limits());
  struct Case {
    std::string name;
    std::string opening;   // sent at once
    std::string trickled;  // then byte by byte
  };
  // A HEADERS frame (stream 1, END_HEADERS) announcing a long header block,
  // whose literal fields then come a byte at a time.
  const std::string headers_frame("\x00\x3e\x80\x01\x05\x00\x00\x00\x01", 9);
  const std::vector<Case> cases{
      {"first request", "GET /health HTTP/1.1\r\n", "X-Slow: a\r\n"},
      {"after an answer", head(server.port(), "GET /health HTTP/1.1") + "GET /health HTTP/1.1\r\n", "X-Slow: a\r\n"},
      {"HTTP/2", HTTP2_PREFACE + EMPTY_SETTINGS_FRAME + headers_frame, std::string("\x00\x07x-trick\x01""a", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(server.port());
    ASSERT_TRUE(socket.send(c.opening));
    EXPECT_TRUE(closed_while_trickling(socket, c.trickled, 10s));
  }
}

TEST(ConnectionTimeLimits, AShortLimitAfterALongerWaitIsKept) {
  // The wait for the next request may last a minute; a head or a body that
  // then starts coming still has only its second.
  test::TestServer server(test::TestServer::Options{
      .settings_json =
          R"({"network": {"header_timeout_seconds": 1, "body_timeout_seconds": 1, "keep_alive_timeout_seconds": 60}})",
      .router = [](const std::shared_ptr<app::AppState>&) { return ticking_router(); }});
  struct Case {
    std::string name;
    std::string after_answer;
  };
  const std::vector<Case> cases{
      {"part of a head", "GET /health HTTP/1.1\r\nHo"},
      {"part of a body", head(server.port(), "POST /body HTTP/1.1", "Content-Length: 100\r\n") + "only a part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(server.port());
    ASSERT_TRUE(socket.send(head(server.port(), "GET /health HTTP/1.1")));
    ASSERT_NE(socket.receive(10s, "healthy").find("healthy"), std::string::npos);
    ASSERT_TRUE(socket.send(c.after_answer));
    EXPECT_TRUE(socket.closed_by_server(10s));
  }
}

TEST(ConnectionTimeLimits, ABodyThatStopsComingIsGivenUp) {
  test::TestServer server(with_short_limits());
  // HTTP/1.1: the connection closes.
  RawSocket socket(server.port());
  ASSERT_TRUE(socket.send(head(server.port(), "POST /body HTTP/1.1", "Content-Length: 100\r\n") + "only a part"));
  EXPECT_TRUE(socket.closed_by_server(10s));

  // HTTP/2: the stream is answered 408 and reset; the connection serves on.
  test::H2Client client(server.port());
  const auto stalled = client.post("/body", "only a part", {}, false);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(stalled).closed; }, 10s));
  EXPECT_EQ(client.stream(stalled).status, 408);
  const auto next = client.get("/health");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).status, 200);
}

TEST(ConnectionTimeLimits, EveryLimitHoldsOnEveryNetworkThreadAtOnce) {
  test::TestServer server(with_short_limits());
  const auto port = server.port();
  // Connections are handed to the network threads in turn: this many in a
  // row put one on each of them (at least two threads, one per processor).
  const std::size_t per_case = 2 * std::max(2u, std::thread::hardware_concurrency());
  struct Case {
    std::string name;
    std::string sent;
    std::string answer_begins;  // empty: closed without a word
  };
  const std::string lan_peer = "X-Quillmarsh-Test-Peer: 192.168.1.20\r\n";
  const std::vector<Case> cases{
      {"a head that stops coming", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", ""},
      {"a body that stops coming", head(port, "POST /body HTTP/1.1", "Content-Length: 100\r\n") + "only a part", ""},
      {"idle after an answer", head(port, "GET /health HTTP/1.1"), "HTTP/1.1 200 "},
      {"a head over its limit", head(port, "GET /health HTTP/1.1", "X-Large: " + std::string(70 * 1024, 'a') + "\r\n"),
       "HTTP/1.1 431 "},
      {"a declared body over the route's limit",
       head(port, "POST /body HTTP/1.1", "Content-Length: 17000000\r\nExpect: 100-continue\r\n"), "HTTP/1.1 413 "},
      {"a refused caller's body",
       head(port, "POST /guarded HTTP/1.1", lan_peer + "Content-Length: 1000000\r\nExpect: 100-continue\r\n"),
       "HTTP/1.1 401 "},
  };
  // Every kind on every thread, all open at the same time.
  std::vector<std::vector<RawSocket>> sockets(cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (std::size_t i = 0; i < per_case; ++i) {
      sockets[c].emplace_back(port);
      ASSERT_TRUE(sockets[c].back().send(cases[c].sent)) << cases[c].name;
    }
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (std::size_t i = 0; i < per_case; ++i) {
      SCOPED_TRACE(cases[c].name + ", connection " + std::to_string(i));
      auto& socket = sockets[c][i];
      if (cases[c].answer_begins.empty()) {
        EXPECT_TRUE(socket.closed_by_server(10s));
        continue;
      }
      // The refusal comes first: no 100 Continue, so no body was ever asked for.
      const auto answer = socket.receive(10s, "\r\n\r\n");
      EXPECT_TRUE(answer.starts_with(cases[c].answer_begins)) << answer.substr(0, 200);
      EXPECT_TRUE(socket.closed_by_server(10s));
    }
  }
  // Every thread serves on.
  for (std::size_t i = 0; i < per_case; ++i) {
    RawSocket socket(port);
    ASSERT_TRUE(socket.send(head(port, "GET /health HTTP/1.1")));
    EXPECT_NE(socket.receive(10s, "healthy").find("healthy"), std::string::npos) << "connection " << i;
  }
}

TEST(ConnectionBodies, ALargeBodyArrivesWholeInPiecesAndTheNextRequestFollowsIt) {
  test::TestServer server(with_short_limits());
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string request = head(server.port(), "POST /echo HTTP/1.1",
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  const std::string next = head(server.port(), "POST /body HTTP/1.1", "Content-Length: 2\r\n") + "ok";
  RawSocket socket(server.port());
  // The head with a few body bytes, most of the body, then its tail together with the next request.
  ASSERT_TRUE(socket.send(request.substr(0, request.size() - body.size() + 10)));
  ASSERT_TRUE(socket.send(request.substr(request.size() - body.size() + 10, body.size() - 20)));
  ASSERT_TRUE(socket.send(request.substr(request.size() - 10) + next));
  const std::string answers = socket.receive(30s, "\r\n\r\n2");
  const auto first_body = answers.find("\r\n\r\n");
  ASSERT_NE(first_body, std::string::npos) << answers.substr(0, 200);
  EXPECT_EQ(answers.substr(first_body + 4, body.size()), body);
  EXPECT_TRUE(answers.ends_with("\r\n\r\n2")) << answers.substr(answers.size() > 200 ? answers.size() - 200 : 0);

  // A large body that stops coming is given up like a small one.
  RawSocket stalled(server.port());
  ASSERT_TRUE(stalled.send(head(server.port(), "POST /echo HTTP/1.1", "Content-Length: 2000000\r\n") +
                           std::string(300'000, 'x')));
  EXPECT_TRUE(stalled.closed_by_server(10s));
}

TEST(ConnectionTimeLimits, IdleConnectionsCloseWhileAnswersLiveOn) {
  test::TestServer server(with_short_limits());
  // An event stream outlives every limit (its ticks span several seconds) ...
  auto stream = server.stream("/ticking", 10s, "tick 35\n");
  EXPECT_NE(stream.body.find("tick 35\n"), std::string::npos);
  test::H2Client streaming(server.port());
  const auto ticks = streaming.get("/ticking");
  ASSERT_TRUE(streaming.pump_until([&] { return streaming.stream(ticks).body.find("tick 35\n") != std::string::npos; },
                                   10s));

  // ... while connections that carry nothing are closed: silent from the
  // start, or kept alive after an answer.
  RawSocket silent(server.port());
  EXPECT_TRUE(silent.closed_by_server(10s));
  RawSocket kept(server.port());
  ASSERT_TRUE(kept.send(head(server.port(), "GET /health HTTP/1.1")));
  EXPECT_NE(kept.receive(5s, "healthy").find("healthy"), std::string::npos);
  EXPECT_TRUE(kept.closed_by_server(10s));
  test::H2Client idle(server.port());
  const auto answered = idle.get("/health");
  ASSERT_TRUE(idle.pump_until([&] { return idle.stream(answered).closed; }));
  EXPECT_TRUE(idle.pump_until([&] { return idle.connection_closed(); }, 10s));
}

TEST(PeerConnections, APeerOtherThanLoopbackHoldsAtMostItsShare) {
  test::TestServer server(test::TestServer::Options{
      .peer_addresses = {{"127.0.0.2", "192.168.1.50"}, {"127.0.0.3", "192.168.1.51"}}});
  const auto health = head(server.port(), "GET /health HTTP/1.1");
  auto served = [&](RawSocket& socket) {
    return socket.send(health) && socket.receive(5s, "healthy").find("healthy") != std::string::npos;
  };

  // The source address is served as the peer it plays: a local-network
  // client without a token.
  EXPECT_EQ(server.connect_from("127.0.0.2").request("GET", "/api/no-such-area").status, 401);

  std::vector<RawSocket> held;
  for (int i = 0; i < 64; ++i) {
    held.emplace_back(server.port(), "127.0.0.2");
    ASSERT_TRUE(served(held.back())) << i;
  }
  // One more from the same peer is closed unanswered ...
  RawSocket extra(server.port(), "127.0.0.2");
  EXPECT_EQ(extra.receive(10s), "");
  EXPECT_TRUE(extra.closed_by_server(1s));
  // ... while another peer and the host machine (never limited) are served.
  RawSocket other_peer(server.port(), "127.0.0.3");
  EXPECT_TRUE(served(other_peer));
  std::vector<RawSocket> local;
  for (int i = 0; i < 80; ++i) {
    local.emplace_back(server.port());
    ASSERT_TRUE(served(local.back())) << i;
  }

  // A connection that ends gives its place back.
  held.pop_back();
  EXPECT_TRUE(test::eventually([&] {
    RawSocket again(server.port(), "127.0.0.2");
    return served(again);
  }));
}

TEST(ExhaustedDescriptors, AThousandIdleConnectionsOfOnePeerDoNotStopTheServer) {
  if (TYPE_CHECKS_NEED_DESCRIPTORS) GTEST_SKIP() << "the sanitizers' type check needs descriptors of its own";
  util::raise_open_file_limit();  // the clients' own descriptors
  test::ServerProcess server(test::ServerProcess::Options{.peer_addresses = {{"127.0.0.2", "192.168.1.50"}},
                                                          .open_files = 256});
  const auto health = [&] { return test::http_request(server.port(), "GET", "/health").status == 200; };
  std::vector<RawSocket> flood;
  for (int i = 0; i < 1000; ++i) {
    flood.emplace_back(server.port(), "127.0.0.2");
    if (i % 250 == 0) {
      EXPECT_TRUE(health()) << "after " << i << " connections";
    }
  }
  EXPECT_TRUE(health());
  EXPECT_LT(test::open_descriptors(server.pid()), 200u);
  flood.clear();
  EXPECT_TRUE(health());
}

TEST(ExhaustedDescriptors, TheListenerOutlastsRunningOutOfDescriptors) {
  if (TYPE_CHECKS_NEED_DESCRIPTORS) GTEST_SKIP() << "the sanitizers' type check needs descriptors of its own";
  util::raise_open_file_limit();
  // Loopback is never limited: these use up every descriptor the server
  // has, until the header time closes them.
  test::ServerProcess server(test::ServerProcess::Options{.settings_json = ONE_SECOND_LIMITS, .open_files = 256});
  std::vector<RawSocket> flood;
  for (int i = 0; i < 400; ++i) flood.emplace_back(server.port());
  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors(server.pid()) >= 250; }))
      << test::open_descriptors(server.pid());
  // Still listening, with all of them still connected on the client's side.
  EXPECT_EQ(test::http_request(server.port(), "GET", "/health").status, 200);
  flood.clear();
  EXPECT_EQ(test::http_request(server.port(), "GET", "/health").status, 200);
}
