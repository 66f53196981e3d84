// The listener and the HTTP/1.1 side of connections, driven over real
// loopback sockets: framing (keep-alive, HEAD, file regions, chunked
// streams), body limits, the test-peer seam, the hand-over to HTTP/2, and
// the server task's start (address choice, bind failure, log lines).
#include "server/http1_connection.h"
#include "server/network_threads.h"
#include "server/server.h"
#include "app/router_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::Request;
using server::RequestContext;
using server::Response;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Drives the HTTP server over loopback sockets against a small router whose handlers answer in
// different ways: buffered, from a file region, chunked, with a declared length, failing or
// endless. A shared Probe links the two sides: handlers count their runs and publish a stream
// token in it, while tests release a held chunk through it or watch the token expire. Further
// tests start the program's own listener from a settings file and check its address, its log lines
// and a busy port. The last ones check the test server harness with the real application state.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls on the calling thread. The predicate is tried before the clock is looked at, so it runs at
// least once and once more after the last sleep; false means the time ran out.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds within = 3s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Looks for the name as plain text, so no parameter name used here may be the tail of another.
// Parsing stops at the first non-digit: from "offset=10&length=1234" offset gives 10. A missing,
// non-numeric or overflowing value gives 0.
std::uint64_t query_number(const Request& request, std::string_view name) {
  const std::string query = request.query.value_or("");
  auto at = query.find(std::string(name) + "=");
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  std::string_view digits = std::string_view(query).substr(at + name.size() + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// What the routes below share with the tests.
struct Probe {
  // Atomic, as are the flag below, because handlers run on the server's side while the test thread
  // reads and resets them.
  std::atomic<int> body_handler_runs{0};
  std::atomic<bool> release_second_chunk{false};
  std::filesystem::path file;
  // The same bytes as in the file, kept in memory so that tests can cut out the expected region.
  std::string file_content;
  // Held by a stream's source while it lives; expired once the connection dropped it.
  std::weak_ptr<int> stream_token;
  // Guards stream_token: assigning a weak_ptr in a handler while a test copies it would be a data
  // race.
  std::mutex token_mutex;
};

// Handlers that need the probe hold their own shared_ptr to it, so it lives as long as the routes
// do. The routes are public so that requests played from any peer address reach the handlers
// without a token.
server::Router probe_router(const std::shared_ptr<Probe>& probe) {
  server::Router router;
  router.route("ANY", "/echo", [](RequestContext& context) -> asio::awaitable<Response> {
    const auto& request = context.request;
    // The version is major times ten plus minor, so HTTP/1.1 shows as 11 and HTTP/1.0 as 10. The
    // last field tells whether the test-peer header got as far as the handler.
    nlohmann::json echo{{"method", request.method},
                        {"path", request.path},
                        {"query", request.query.value_or("")},
                        {"body", request.body},
                        {"version", request.version},
                        {"peer", request.peer ? request.peer->address().to_string() : ""},
                        {"peer_port", request.peer ? request.peer->port() : 0},
                        {"peer_header_seen", request.header("X-Quillmarsh-Test-Peer").has_value()}};
    co_return Response::json(echo);
  }, {.access = server::Access::Public});
  // The counter proves whether a refused body ever got to the handler; the answer is the body's
  // size as text.
  auto count_body = [probe](RequestContext& context) -> asio::awaitable<Response> {
    ++probe->body_handler_runs;
    co_return Response::text(http::status::ok, std::to_string(context.request.body.size()));
  };
  router.route("POST", "/small", count_body, server::RouteOptions{.access = server::Access::Public, .body_limit = 16});
  router.route("POST", "/default", count_body, {.access = server::Access::Public});
  router.route("GET", "/file", [probe](RequestContext& context) -> asio::awaitable<Response> {
    Response response;
    // The status is 206 whatever region is asked for, and an absent offset or length counts as 0.
    response.status = http::status::partial_content;
    response.set_header(http::field::content_type, "application/octet-stream");
    response.body = server::FileBody{probe->file, query_number(context.request, "offset"),
                                     query_number(context.request, "length"), nullptr};
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/missing-file", [](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    // The handler itself succeeds; the failure comes only when the server opens the file to send
    // it.
    response.body = server::FileBody{"/nonexistent/quillmarsh/file", 0, 10, nullptr};
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/stepped", [probe](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    response.set_header(http::field::content_type, "text/event-stream");
    // The source is called once per chunk and its lambda is not mutable, so its position has to
    // live behind a pointer.
    auto step = std::make_shared<int>(0);
    response.body = server::StreamBody{[probe, step]() -> asio::awaitable<std::optional<std::string>> {
      switch ((*step)++) {
        case 0:
          co_return "data: first\n\n";
        case 1:
          // Gives up after 1000 waits of 5 ms, at least five seconds, so a test that fails before
          // the release cannot hold the stream for good. That is longer than the three seconds a
          // test waits for the first chunk.
          for (int i = 0; i < 1000 && !probe->release_second_chunk; ++i) co_await sleep_for(5ms);
          co_return "data: second\n\n";
        default:
          co_return std::nullopt;
      }
    }};
    co_return response;
  }, {.access = server::Access::Public});
  // A stream that never ends: ticking, or silent after its first chunk.
  auto endless = [probe](bool ticking) {
    // The returned handler outlives this call, so it copies the probe and the mode instead of
    // referring to them.
    return [probe, ticking](RequestContext&) -> asio::awaitable<Response> {
      // One object serves as call counter and as sign of life. The handler's own reference goes
      // when it finishes and the probe holds only a weak one, so the count falls to zero when the
      // stream's source is destroyed.
      auto token = std::make_shared<int>(0);
      {
        std::lock_guard lock(probe->token_mutex);
        probe->stream_token = token;
      }
      Response response;
      response.body = server::StreamBody{[token, ticking]() -> asio::awaitable<std::optional<std::string>> {
        // The first call finds 0 and answers at once, so a client sees one tick in both modes.
        // Later calls wait 5 ms or an hour; the hour is far beyond any test's patience, so only
        // cancellation ends the idle source in time.
        if ((*token)++ > 0) co_await sleep_for(ticking ? 5ms : std::chrono::milliseconds(1h));
        co_return "tick\n";
      }};
      co_return response;
    };
  };
  router.route("GET", "/ticking", endless(true), {.access = server::Access::Public});
  router.route("GET", "/idle", endless(false), {.access = server::Access::Public});
  router.route("GET", "/failing-stream", [](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    auto sent = std::make_shared<bool>(false);
    response.body = server::StreamBody{[sent]() -> asio::awaitable<std::optional<std::string>> {
      // Throws on the second call, when "partial" has already been handed over and the status line
      // can no longer turn into an error.
      if (*sent) throw std::runtime_error("source broke");
      *sent = true;
      co_return "partial";
    }};
    co_return response;
  }, {.access = server::Access::Public});
  // A stream that declares 10 bytes and gives them, fewer (short) or more (over).
  router.route("GET", "/counted", [](RequestContext& context) -> asio::awaitable<Response> {
    const std::string query = context.request.query.value_or("");
    std::vector<std::string> pieces{"hello", "world"};
    // "short" leaves only hello, 5 of the 10 bytes; "over" makes the second piece world!, so 11
    // bytes in all.
    if (query == "short") pieces.pop_back();
    if (query == "over") pieces.back() += "!";
    auto left = std::make_shared<std::vector<std::string>>(std::move(pieces));
    Response response;
    response.body = server::StreamBody{[left]() -> asio::awaitable<std::optional<std::string>> {
      // Pieces are taken from the front, and the empty list is what marks the end of the stream.
      if (left->empty()) co_return std::nullopt;
      auto piece = std::move(left->front());
      left->erase(left->begin());
      co_return piece;
    }, 10};
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/no-content", [](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::empty(http::status::no_content);
  }, {.access = server::Access::Public});
  router.route("GET", "/closing", [](RequestContext&) -> asio::awaitable<Response> {
    auto response = Response::text(http::status::ok, "bye");
    // The handler asks for the close through its own header, while the client's request does not
    // mention it.
    response.set_header(http::field::connection, "close");
    co_return response;
  }, {.access = server::Access::Public});
  return router;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = std::make_shared<Probe>();
    probe_->file = dir_ / "region.bin";
    probe_->file_content.resize(700 * 1024);
    // The term i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so a region
    // read 256 bytes off shows up. Byte 0 is 0, while byte 256 is 1792 + 1, which masks to 1.
    for (std::size_t i = 0; i < probe_->file_content.size(); ++i)
      probe_->file_content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    test::write_file(probe_->file, probe_->file_content);
    server_ = std::make_unique<test::ServiceServer>(test::make_service(probe_router(probe_)));
  }

  // Hands out a copy taken under the lock, which the caller can then poll without holding it.
  std::weak_ptr<int> stream_token() {
    std::lock_guard lock(probe_->token_mutex);
    return probe_->stream_token;
  }

  // Members are destroyed in reverse order, so the server is gone before the probe and the
  // directory holding the file it serves.
  test::TempDir dir_;
  std::shared_ptr<Probe> probe_;
  std::unique_ptr<test::ServiceServer> server_;
};

TEST_F(ListenerTest, KeepsTheConnectionForFurtherRequests) {
  auto connection = server_->connect();
  auto first = connection.request("GET", "/echo?n=1");
  auto second = connection.request("POST", "/echo?n=2", {}, "payload");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(first.json()["query"], "n=1");
  EXPECT_EQ(second.json()["body"], "payload");
  EXPECT_EQ(second.json()["method"], "POST");
  // Both came over the one socket the client opened.
  EXPECT_EQ(first.json()["peer_port"], connection.local_port());
  EXPECT_EQ(second.json()["peer_port"], connection.local_port());
  // Both answers are in by now, so a server that closes after answering would show within these 50
  // ms.
  EXPECT_FALSE(connection.closed_by_server(50ms));
}

TEST_F(ListenerTest, AnswersBufferedBodiesWithContentLengthAndADate) {
  auto answer = server_->request("GET", "/echo");
  ASSERT_EQ(answer.status, 200);
  // A header that is absent is a null pointer, so this has to stop the test before the next line
  // dereferences it.
  ASSERT_NE(answer.header("content-length"), nullptr);
  EXPECT_EQ(*answer.header("content-length"), std::to_string(answer.body.size()));
  EXPECT_EQ(*answer.header("content-type"), "application/json");
  ASSERT_NE(answer.header("date"), nullptr);
  EXPECT_TRUE(answer.header("date")->ends_with(" GMT"));
  // A buffered body has a known length, so it is not sent in chunks as well.
  EXPECT_EQ(answer.header("transfer-encoding"), nullptr);
}

TEST_F(ListenerTest, HeadSendsTheHeadersOfGetWithoutTheBody) {
  // Supplies the length to compare with. The echo also contains the client's port, so the
  // comparison relies on both connections having ports with the same number of digits.
  const auto get = server_->request("GET", "/echo");
  auto connection = server_->connect();
  const auto head = connection.request("HEAD", "/echo");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  ASSERT_NE(head.header("content-length"), nullptr);
  // The echo of HEAD differs from GET's only in the method's length.
  EXPECT_EQ(std::stoul(*head.header("content-length")), get.body.size() + 1);

  // The length is that of the region asked for, although none of its bytes are sent.
  const auto file_head = connection.request("HEAD", "/file?offset=10&length=1234");
  EXPECT_EQ(file_head.status, 206);
  EXPECT_EQ(*file_head.header("content-length"), "1234");
  EXPECT_TRUE(file_head.body.empty());

  // The second chunk is not released here, so a server that ran through the stream first would
  // answer only once the source gave up, some five seconds later.
  const auto stream_head = connection.request("HEAD", "/stepped");
  EXPECT_EQ(stream_head.status, 200);
  EXPECT_EQ(*stream_head.header("content-type"), "text/event-stream");
  EXPECT_TRUE(stream_head.body.empty());

  // No stray body bytes were sent: the connection still frames correctly.
  const auto after = connection.request("GET", "/echo");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.json()["method"], "GET");
}

TEST_F(ListenerTest, SendsFileRegionsExactly) {
  struct Case {
    std::uint64_t offset, length;
  };
  // The file has 716800 bytes. The third case, from 1 with size - 2, covers bytes 1 to 716798 and
  // so leaves out just the first and the last; the fourth ends exactly at the end of the file.
  const auto size = probe_->file_content.size();
  // Small, empty, spanning several pieces, and the whole file.
  for (Case c : {Case{100, 250}, Case{5, 0}, Case{1, size - 2}, Case{0, size}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto answer = server_->request(
        "GET", "/file?offset=" + std::to_string(c.offset) + "&length=" + std::to_string(c.length));
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(*answer.header("content-length"), std::to_string(c.length));
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 700 KiB of binary data.
    EXPECT_TRUE(answer.body == probe_->file_content.substr(c.offset, c.length));
  }
}

TEST_F(ListenerTest, AFileThatCannotBeOpenedIsAnsweredAsAnError) {
  // The file is opened before any header goes out, which is why the answer can still become a 500
  // with a JSON body.
  auto answer = server_->request("GET", "/missing-file");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.json()["detail"].get<std::string>().find("IO error"), std::string::npos);
}

TEST_F(ListenerTest, StreamsChunksAsTheyCome) {
  auto connection = server_->connect();
  // Written raw so that the test can look at the answer while its body is still unfinished.
  connection.write_raw("GET /stepped HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto first = connection.read_raw(3s, "data: first\n\n");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(first.find("data: first"), std::string::npos);
  // The source still waits for the release, so the first chunk must have been sent by itself and
  // not gathered with the rest.
  EXPECT_EQ(first.find("data: second"), std::string::npos);

  probe_->release_second_chunk = true;
  // A chunk of size zero ends a chunked body; the leading line break closes the data chunk before
  // it.
  auto rest = connection.read_raw(3s, "\r\n0\r\n\r\n");
  EXPECT_NE(rest.find("data: second"), std::string::npos);
  EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n"));
  // The stream ended cleanly, so the connection carries on.
  EXPECT_EQ(connection.request("GET", "/echo").status, 200);
}

TEST_F(ListenerTest, StreamHelperReadsTheDecodedBody) {
  // Released before the request, so the source does not wait and the helper can read to the end.
  probe_->release_second_chunk = true;
  auto answer = test::http_stream(server_->port(), "/stepped", 3s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "data: first\n\ndata: second\n\n");
}

TEST_F(ListenerTest, AClientLeavingMidStreamEndsTheStream) {
  for (std::string path : {"/ticking", "/idle"}) {
    // The two paths cover two ways to notice a departure: a ticking stream soon writes to the
    // closed socket, while an idle one has nothing to write and must learn of it otherwise.
    SCOPED_TRACE(path);
    auto connection = server_->connect();
    connection.write_raw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(connection.read_raw(3s, "tick\n").find("tick\n"), std::string::npos);
    // Fetched after the first tick, because the handler publishes the token before it returns the
    // response; earlier it could still be the one of the previous path.
    auto token = stream_token();
    // A weak_ptr that was never set also counts as expired, so without this check the wait below
    // could pass without proving anything.
    ASSERT_FALSE(token.expired());
    connection.close();
    // The source is dropped (the idle one is cancelled while it waits).
    EXPECT_TRUE(eventually([&] { return token.expired(); }));
  }
  EXPECT_EQ(server_->request("GET", "/echo").status, 200);
}

TEST_F(ListenerTest, AFailingStreamCutsTheConnectionWithoutTheLastChunk) {
  auto connection = server_->connect();
  connection.write_raw("GET /failing-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto received = connection.read_raw(3s);  // until the server closes
  EXPECT_NE(received.find("partial"), std::string::npos);
  // The missing last chunk is how a client tells a cut stream from a complete one, as the 200 was
  // already sent.
  EXPECT_FALSE(received.ends_with("0\r\n\r\n"));
  EXPECT_EQ(server_->request("GET", "/echo").status, 200);
}

TEST_F(ListenerTest, AStreamOfDeclaredLengthGoesWithThatLength) {
  auto connection = server_->connect();
  connection.write_raw("GET /counted HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto whole = connection.read_response(3s);
  EXPECT_EQ(whole.status, 200);
  ASSERT_NE(whole.header("content-length"), nullptr);
  EXPECT_EQ(*whole.header("content-length"), "10");
  EXPECT_EQ(whole.header("transfer-encoding"), nullptr);
  EXPECT_EQ(whole.body, "helloworld");
  // Framed by its length, the answer leaves the connection usable.
  EXPECT_EQ(connection.request("GET", "/echo").status, 200);

  // A source that ends short of its length, or runs past it, can only end
  // with the connection: what went out stays short of the length.
  for (const std::string query : {"short", "over"}) {
    SCOPED_TRACE(query);
    auto broken = server_->connect();
    broken.write_raw("GET /counted?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto received = broken.read_raw(3s);  // until the server closes
    EXPECT_NE(received.find("Content-Length: 10\r\n"), std::string::npos);
    // Both end after hello. "short" has nothing more to give; "over" offers 6 bytes where 5 are
    // left, and that piece is held back whole instead of being trimmed to fit.
    EXPECT_TRUE(received.ends_with("\r\n\r\nhello")) << received;
  }
}

TEST_F(ListenerTest, RefusesBodiesOverTheRouteLimitBeforeTheHandler) {
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // The limit is inclusive: 16 bytes pass and 17 do not. With 64 KiB the client may still be
  // sending when the refusal comes, and it must get the answer all the same.
  for (const auto& c : std::vector<Case>{{"/small", std::string(16, 'x'), 200},
                                         {"/small", std::string(17, 'x'), 413},
                                         {"/small", std::string(64 * 1024, 'x'), 413}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.body.size()));
    // The probe is shared by the cases, so the count starts afresh for each one.
    probe_->body_handler_runs = 0;
    auto answer = server_->request("POST", c.path, {}, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(probe_->body_handler_runs, c.status == 200 ? 1 : 0);
    if (c.status == 413) {
      EXPECT_EQ(*answer.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(answer.body.empty());
    }
  }
}

TEST_F(ListenerTest, RefusesChunkedBodiesOverTheLimitWhileReading) {
  auto connection = server_->connect();
  // A chunked request declares no total, so the head alone gives no ground for refusal. Sizes are
  // hexadecimal: each "a" is 10 bytes, so the first chunk fits into 16 and the second brings the
  // sum to 20.
  connection.write_raw(
      "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  auto answer = connection.read_raw(3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 "));
  EXPECT_EQ(probe_->body_handler_runs, 0);
}

TEST_F(ListenerTest, TheDefaultLimitIsSixteenMebibytes) {
  EXPECT_EQ(server::DEFAULT_BODY_LIMIT, 16u * 1024 * 1024);
  auto connection = server_->connect();
  // Declared too large: refused from the head alone, before any body byte.
  connection.write_raw("POST /default HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(server::DEFAULT_BODY_LIMIT + 1) + "\r\n\r\n");
  EXPECT_TRUE(connection.read_raw(3s, "\r\n\r\n").starts_with("HTTP/1.1 413 "));
  EXPECT_EQ(probe_->body_handler_runs, 0);

  // Exactly the limit is still accepted, and the handler answers with the size it saw, 16777216.
  auto exact = server_->request("POST", "/default", {}, std::string(server::DEFAULT_BODY_LIMIT, 'b'));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, std::to_string(server::DEFAULT_BODY_LIMIT));
}

TEST_F(ListenerTest, AnswersExpectContinueBeforeTheBody) {
  auto connection = server_->connect();
  // The client holds its five bytes back until told to go on, so a server that waited for them in
  // silence would leave both sides waiting.
  connection.write_raw("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(connection.read_raw(3s, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
  connection.write_raw("hello");
  // Reads up to the end of the head followed by the body "5", the size the handler counted.
  auto answer = connection.read_raw(3s, "\r\n\r\n5");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ListenerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  auto connection = server_->connect();
  // The Host line lacks its colon. After a head that cannot be parsed there is no telling where a
  // next request would start, so the connection cannot be kept.
  connection.write_raw("GET /echo HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(connection.read_raw(3s, "\r\n\r\n").starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(connection.closed_by_server(3s));
}

TEST_F(ListenerTest, HonoursConnectionCloseAndHttp10) {
  auto connection = server_->connect();
  EXPECT_EQ(connection.request("GET", "/closing").body, "bye");
  EXPECT_TRUE(connection.closed_by_server(3s));

  auto old_client = server_->connect();
  // HTTP/1.0 does not require a Host header, so this short request is complete.
  old_client.write_raw("GET /echo HTTP/1.0\r\n\r\n");
  auto answer = old_client.read_raw(3s);  // HTTP/1.0 without keep-alive: closed after the answer
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_NE(answer.find("\"version\":10"), std::string::npos);
}

TEST_F(ListenerTest, NoContentCarriesNoLength) {
  auto answer = server_->request("GET", "/no-content");
  // A 204 has no body by definition, so neither of the headers that frame one may appear.
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.header("content-length"), nullptr);
  EXPECT_EQ(answer.header("transfer-encoding"), nullptr);
}

TEST_F(ListenerTest, HonoursTheTestPeerHeaderOnlyWhenTrusted) {
  // Default options leave the test-peer header untrusted, unlike those of the fixture's server.
  // Both servers use the same routes and probe.
  test::ServiceServer untrusting(test::make_service(probe_router(probe_)), server::ServeOptions{});
  struct Case {
    const test::ServiceServer* server;
    std::optional<std::string> peer;
    std::string expected_peer;
    bool header_seen;
  };
  for (const auto& c : std::vector<Case>{{server_.get(), std::nullopt, "127.0.0.1", false},
                                         {server_.get(), "192.168.1.20", "192.168.1.20", false},
                                         {server_.get(), "8.8.4.4", "8.8.4.4", false},
                                         {&untrusting, std::nullopt, "127.0.0.1", false},
                                         {&untrusting, "192.168.1.20", "127.0.0.1", true}}) {
    SCOPED_TRACE(c.peer.value_or("-") + (c.server == &untrusting ? " untrusted" : " trusted"));
    auto answer = c.server->request("GET", "/echo", {}, {}, c.peer);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()["peer"], c.expected_peer);
    EXPECT_EQ(answer.json()["peer_header_seen"], c.header_seen);
  }
  // A trusted header that is no address is refused rather than ignored, so a mistyped peer cannot
  // pass as loopback.
  EXPECT_EQ(server_->request("GET", "/echo", {}, {}, "not-an-address").status, 400);
}

TEST_F(ListenerTest, HandsPriorKnowledgeHttp2Over) {
  auto connection = server_->connect();
  // The preface followed by an empty SETTINGS frame.
  connection.write_raw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  // A frame header has nine bytes: three of length, one of type, one of flags and four of stream
  // id. SETTINGS is type 4, so that value is expected at index 3 of the first frame.
  auto frames = connection.read_raw(3s, std::string("\x04", 1));
  ASSERT_GE(frames.size(), 9u);
  EXPECT_EQ(frames[3], '\x04');  // the server's SETTINGS frame, not an HTTP/1 answer
  EXPECT_FALSE(frames.starts_with("HTTP/1"));
}

TEST_F(ListenerTest, UpgradesToH2cOnlyWhenTheRequestAsksProperly) {
  auto connection = server_->connect();
  connection.write_raw(
      "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n");
  auto answer = connection.read_raw(3s, "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_NE(answer.find("Upgrade: h2c\r\n"), std::string::npos);
  // The client sends its preface after the 101 too. The length 9 is given explicitly because the
  // frame contains zero bytes, at which a plain C string would end.
  connection.write_raw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  // The server's first frame may arrive in the same read as the 101. Whatever follows the blank
  // line is kept, and more is read only if fewer than the nine bytes of a frame header came along.
  auto after = answer.substr(answer.find("\r\n\r\n") + 4);
  if (after.size() < 9) after += connection.read_raw(3s, std::string("\x04", 1));
  ASSERT_GE(after.size(), 9u);
  EXPECT_EQ(after[3], '\x04');

  // Without HTTP2-Settings the request is plain HTTP/1.1.
  auto plain = server_->request("GET", "/echo", {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json()["version"], 11);
}

TEST_F(ListenerTest, AnOversizedHeadIsRefused) {
  // Neither header reaches the limit alone; two halves plus the names and the request line go past
  // it, so the limit has to apply to the head as a whole.
  const std::string half(server::REQUEST_HEAD_LIMIT / 2, 'p');
  auto answer = server_->request("GET", "/echo", {{"X-Padding-1", half}, {"X-Padding-2", half}});
  EXPECT_EQ(answer.status, 431);
}

// --- The program's listener --------------------------------------------------

// Starts the program's listener on its own io_context threads.
class ListenerRun {
 public:
  explicit ListenerRun(std::shared_ptr<app::AppState> state)
      : state_(std::move(state)), listener_(app::make_listener(io_.get_executor(), state_,
                                                                                   std::nullopt)) {}
  // The threads must have left run() and be joined before io_ is destroyed, and a std::thread
  // still joinable at its destruction would terminate the program. The blocking pool is joined
  // last, when no handler thread is left to give it work.
  ~ListenerRun() {
    io_.stop();
    server::stop_network_threads(io_);
    for (auto& thread : threads_) thread.join();
    state_->blocking_pool->join();
  }

  // Returns once the listener listens or has given up.
  void start() {
    // Queued before any thread runs, so run() finds work and does not return at once. The future
    // blocks the caller until start() has finished and would rethrow an exception from it.
    auto started = asio::co_spawn(io_, listener_->start(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    started.get();
  }

 private:
  // The order matters: the listener is built from io_'s executor and state_, so both are declared
  // before it and destroyed after it.
  std::shared_ptr<app::AppState> state_;
  asio::io_context io_;
  std::shared_ptr<server::HttpListener> listener_;
  std::vector<std::thread> threads_;
};

TEST(ProgramListener, ListensOnLoopbackOrEveryInterfaceAsTheSettingsSay) {
  struct Case {
    std::optional<std::string> settings;
    std::string host;
  };
  // The second case has the string "true", which is not the JSON value true, so the listener stays
  // on loopback.
  for (const auto& c : std::vector<Case>{{std::nullopt, "127.0.0.1"},
                                         {R"({"network": {"local_network_enabled": "true"}})", "127.0.0.1"},
                                         {R"({"network": {"local_network_enabled": true}})", "0.0.0.0"}}) {
    SCOPED_TRACE(c.settings.value_or("no settings"));
    test::TempDir data;
    // Has to be in place before the listener starts, since its address depends on these settings.
    if (c.settings) test::write_file(data / "settings.json", *c.settings);
    // Port 0: the kernel picks a free port, the listener reports it.
    auto state = app::AppState::create(data.path(), 0, 2);
    // Capturing begins before the listener starts, so its first lines are included.
    test::LogCapture log;
    ListenerRun run(state);
    run.start();
    ASSERT_TRUE(state->server_running.load());

    // The two log lines differ in their port: the first names the requested 0, the second the port
    // the kernel gave, which the listener has stored in the state.
    const auto address = c.host + ":" + std::to_string(state->port);
    auto started = log.matching("[Server] Starting HTTP server on " + c.host + ":0");
    auto listening = log.matching("[Server] Listening on " + address);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(started[0].target, "quillmarsh_lib::server");
    EXPECT_EQ(listening[0].target, "quillmarsh_lib::server");
    EXPECT_EQ(listening[0].level, spdlog::level::info);

    auto health = test::http_request(state->port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"healthy"})");
  }
}

TEST(ProgramListener, ABusyPortIsOneErrorLineAndNoListener) {
  asio::io_context io;
  // Binding to port 0 takes a free port, and the acceptor keeps it until the end of the test. The
  // io_context never needs to run for that.
  asio::ip::tcp::acceptor occupant(io, {asio::ip::address_v4::loopback(), 0});
  test::TempDir data;
  auto state = app::AppState::create(data.path(), occupant.local_endpoint().port(), 2);
  test::LogCapture log;
  ListenerRun run(state);
  // Returns normally even though the bind fails; the failure shows only in the log and in
  // server_running.
  run.start();
  // Warnings are gathered along with errors, so a second report of the same failure at either
  // level would break the count.
  std::vector<test::LogLine> errors;
  for (const auto& line : log.lines())
    if (line.level >= spdlog::level::warn) errors.push_back(line);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, spdlog::level::err);
  EXPECT_EQ(errors[0].target, "quillmarsh_lib");
  // 98 is the number Linux gives to an address in use, so this text holds on that platform.
  EXPECT_EQ(errors[0].message, "[Server] HTTP server failed: Address already in use (os error 98)");
  EXPECT_FALSE(log.contains("Listening"));
  EXPECT_FALSE(state->server_running.load());
}

TEST(ListenerLocalNetwork, IsOnOnlyForTheJsonValueTrue) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // nothing: no file
    bool enabled;
  };
  // Only the last case turns the switch on, and its extra key does no harm. A file that is damaged
  // as a whole counts as off even where the switch itself reads true: one lacks its closing
  // braces, another has the byte 0xff, which cannot occur in UTF-8.
  const std::vector<Case> cases{
      {"missing file", std::nullopt, false},
      {"invalid JSON", R"({"network": {"local_network_enabled": true)", false},
      {"not UTF-8", "{\"network\": {\"local_network_enabled\": true}, \"x\": \"\xff\"}", false},
      {"array", R"([{"network": {"local_network_enabled": true}}])", false},
      {"network not an object", R"({"network": true})", false},
      {"switch missing", R"({"network": {}})", false},
      {"string", R"({"network": {"local_network_enabled": "true"}})", false},
      {"number", R"({"network": {"local_network_enabled": 1}})", false},
      {"null", R"({"network": {"local_network_enabled": null}})", false},
      {"false", R"({"network": {"local_network_enabled": false}})", false},
      {"true", R"({"network": {"local_network_enabled": true}, "other": 1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    // Without settings the directory stays empty, which is the missing-file case.
    if (c.settings) test::write_file(data / "settings.json", *c.settings);
    EXPECT_EQ(config::SettingsStore(data.path()).network().local_network_enabled, c.enabled);
  }
  // Here even the data directory does not exist, and the store must still answer with the default
  // instead of failing.
  EXPECT_FALSE(config::SettingsStore("/nonexistent/quillmarsh/data").network().local_network_enabled);
}

}  // namespace

// --- The harness itself ------------------------------------------------------

namespace {

TEST(ListenerHarness, RunsTheProgramStateAndRouterOnItsPort) {
  test::TestServer server(test::TestServer::Options{.settings_json = R"({"network": {"local_network_enabled": true}})",
                                                    .with_frontend = true});
  // The state must hold the port really in use, as code that reads it from there would otherwise
  // point elsewhere.
  EXPECT_EQ(server.state().port, server.port());
  EXPECT_TRUE(server.state().server_running.load());
  EXPECT_EQ(server.state().data_dir(), server.data_dir());
  EXPECT_TRUE(server.state().settings->network().local_network_enabled);

  auto health = server.request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), nlohmann::json({{"status", "healthy"}}));

  // The page, the icon and the script come from the front end that the with_frontend option
  // provides.
  auto page = server.request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  auto icon = server.request("GET", "/icon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_TRUE(icon.body.starts_with("\x89PNG"));
  EXPECT_EQ(server.request("GET", "/assets/app.js").status, 200);
}

TEST(ListenerHarness, PlaysOtherPeersThroughTheTestHeader) {
  test::TestServer server;
  // An API path without a route: loopback reaches the not-found answer, a
  // local-network client without a token is stopped by access control.
  EXPECT_EQ(server.request("GET", "/api/no-such-area").status, 404);
  EXPECT_EQ(server.request("GET", "/api/no-such-area", {}, {}, "192.168.1.20").status, 401);
  // A public address needs no token for the health route, unlike the API path above.
  EXPECT_EQ(server.request("GET", "/health", {}, {}, "203.0.113.9").status, 200);
}

TEST(ListenerHarness, ServesACustomRouterWithTheRealStateAndStopsWithStreamsOpen) {
  // Held by pointer so that the test can destroy the server in mid-test and go on using its client
  // connection.
  auto server = std::make_unique<test::TestServer>(test::TestServer::Options{
      .router = [](const std::shared_ptr<app::AppState>& state) {
        server::Router router;
        router.route("GET", "/data-dir", [](RequestContext& context) -> asio::awaitable<Response> {
          co_return Response::text(http::status::ok, context.state->data_dir().string());
        }, {.access = server::Access::Public});
        router.route("GET", "/forever", [](RequestContext&) -> asio::awaitable<Response> {
          Response response;
          // Never returns an empty value, so this stream ends only when the server or the client
          // ends it.
          response.body = server::StreamBody{[]() -> asio::awaitable<std::optional<std::string>> {
            co_await sleep_for(5ms);
            co_return "tick\n";
          }};
          co_return response;
        }, {.access = server::Access::Public});
        (void)state;
        return router;
      }});
  // The handler reads the path from its context, so equality shows that custom routes get the
  // server's own state.
  EXPECT_EQ(server->request("GET", "/data-dir").body, server->data_dir().string());
  // A loaded machine (the sanitizer build beside every other test) may take its time to start the stream.
  EXPECT_NE(server->read_stream("/forever", 60s, "tick\ntick\n").find("tick\ntick\n"), std::string::npos);

  auto open_stream = server->connect();
  // Loopback requests must name this server as their host.
  open_stream.write_raw("GET /forever HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
  // Waiting for a tick makes sure the stream is running, and not merely requested, when the server
  // is destroyed.
  EXPECT_NE(open_stream.read_raw(60s, "tick").find("tick"), std::string::npos);
  server.reset();  // must not hang or crash with the stream still open
  // The client socket does not belong to the server, so it can still observe that its connection
  // was closed.
  EXPECT_TRUE(open_stream.closed_by_server(2s));
}

}  // namespace
