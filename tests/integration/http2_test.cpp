// Cleartext HTTP/2 against the real server, with curl as the client: prior
// knowledge and the h2c upgrade answer exactly what HTTP/1.1 answers; file
// regions, streamed bodies, concurrent streams, body limits, the peer and
// Host of each request, and a client that leaves in the middle of an event
// stream.
#include "server/router.h"
#include "server/server.h"
#include "app/state.h"
#include "support/temp_dir.h"
#include "support/curl.h"
#include "support/h2_client.h"
#include "support/test_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::FileBody;
using server::RequestContext;
using server::Response;
using server::StreamBody;
namespace asio = boost::asio;
namespace http = boost::beast::http;

using test::CurlRun;
using test::run_curl;

namespace {

// Http1 is the reference the other two are measured against. Upgrade starts as an HTTP/1.1 request
// and changes over with a 101 answer, while PriorKnowledge speaks HTTP/2 from the first byte; both
// must end in an HTTP/2 answer.
enum class Protocol { Http1, PriorKnowledge, Upgrade };

const char* curl_flag(Protocol protocol) {
  switch (protocol) {
    case Protocol::Http1: return "--http1.1";
    case Protocol::PriorKnowledge: return "--http2-prior-knowledge";
    case Protocol::Upgrade: return "--http2";
  }
  return "";
}

std::string protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::Http1: return "HTTP/1.1";
    case Protocol::PriorKnowledge: return "prior knowledge";
    case Protocol::Upgrade: return "h2c upgrade";
  }
  return "";
}

// The defaults are what remains when curl printed no complete header block: status 0 and an empty
// version, with exit_code telling why.
struct Answer {
  int exit_code = -1;
  std::string version;  // "HTTP/1.1" or "HTTP/2"
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The lookup is exact, so names must be passed in lower case. A missing field and an empty one
  // both give ""; a test that needs real absence asks headers.count instead.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// curl -i output: interim answers (101 of the upgrade) are skipped.
Answer parse_answer(const CurlRun& run) {
  Answer answer;
  answer.exit_code = run.exit_code;
  // The views below point into run.output, which outlives the call even when run is a temporary;
  // whatever is kept gets copied into answer.
  std::string_view rest = run.output;
  // Each pass consumes one header block up to its blank line. For an upgrade the first pass reads
  // "HTTP/1.1 101", finds an interim status and goes round again; the second reads "HTTP/2 200"
  // and returns. If the output stops after the interim block, its version and status stay in
  // answer with no headers.
  for (;;) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return answer;
    std::string_view block = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    const auto line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    const auto space = status_line.find(' ');
    answer.version = std::string(status_line.substr(0, space));
    // Takes the three characters after the first space, so it also works for HTTP/2, whose status
    // line has no reason phrase. The input must come from curl -i or -I: std::stoi throws when
    // these characters are not a number.
    answer.status = std::stoi(std::string(status_line.substr(space + 1, 3)));
    if (answer.status >= 100 && answer.status < 200) continue;
    answer.headers.clear();
    // A block that is just a status line has no "\r\n" left in it, and then there are no fields to
    // read.
    std::string_view fields = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 2);
    while (!fields.empty()) {
      const auto next = fields.find("\r\n");
      std::string_view line = fields.substr(0, next);
      fields = next == std::string_view::npos ? std::string_view() : fields.substr(next + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      // HTTP/2 sends field names in lower case and HTTP/1.1 may not, so they are folded before
      // answers are compared. The cast to unsigned char is needed because std::tolower is
      // undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // emplace leaves an existing entry alone and reports fresh as false, so repeated fields are
      // joined in order of arrival: values "a" and then "b" under one name become "a, b".
      auto [at, fresh] = answer.headers.emplace(name, std::string(value));
      if (!fresh) at->second += ", " + std::string(value);
    }
    // Everything after the final header block is the body, so later blank lines in it don't
    // matter.
    answer.body = std::string(rest);
    return answer;
  }
}

// What the routes share with the tests.
struct Probe {
  std::filesystem::path file;
  // Counts the requests that have entered /rendezvous and is not lowered again: after the second
  // arrival, further requests meet at once. Both counters are atomic because the routes run on the
  // server's threads while a test reads them.
  std::atomic<int> waiting{0};
  // Raised when the wait inside an /events source ends with an exception, which is how the tests
  // see that a stream was cancelled.
  std::atomic<int> abandoned_streams{0};
};

// Suspends the coroutine without blocking its thread, so other requests go on during the wait.
// With use_awaitable a cancelled wait comes out as an exception, and the /events route depends on
// that.
asio::awaitable<void> sleep_for(asio::steady_timer::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Bytes that can be recomputed for comparison. i * 7 alone would repeat every 256 bytes; i / 251
// shifts the pattern, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1, and a region read 256
// bytes off doesn't match.
std::string file_content() {
  std::string content(400'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return content;
}

// The region starts after the beginning and ends at 312,345, before the end of the 400,000 bytes,
// so ignoring either the offset or the length changes the answer.
constexpr std::uint64_t REGION_OFFSET = 12'345;
constexpr std::uint64_t REGION_LENGTH = 300'000;  // well beyond HTTP/2's initial flow-control window
constexpr std::size_t UPLOAD_LIMIT = 1000;

// The handlers that need the probe capture the shared pointer by value, so it lives at least as
// long as they do.
server::Router probe_router(const std::shared_ptr<Probe>& probe) {
  server::Router router;
  router.route("GET", "/json", [](RequestContext&) -> asio::awaitable<Response> {
    auto response = Response::json({{"name", "Hollowmere"}, {"items", {1, 2, 3}}});
    response.set_header("X-Probe", "json");
    response.set_header(http::field::connection, "keep-alive");  // a hop field HTTP/2 may not carry
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/file", [probe](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    response.set_header(http::field::content_type, "application/octet-stream");
    response.body = FileBody{probe->file, REGION_OFFSET, REGION_LENGTH, nullptr};
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/missing-file", [probe](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    // The folder exists but nothing creates gone.bin. The handler returns the body without looking
    // at the file, so the error has to be turned into an answer outside the handler.
    response.body = FileBody{probe->file.parent_path() / "gone.bin", 0, 10, nullptr};
    co_return response;
  }, {.access = server::Access::Public});
  router.route("GET", "/chunks", [](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    response.set_header(http::field::content_type, "text/plain");
    // The empty part checks that an empty string is not taken for the end of the body;
    // std::nullopt is what ends it. In chunked HTTP/1.1 a chunk of length zero would finish the
    // message, so "two " and "three" would be lost if it were written as it is.
    auto parts = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"one ", "", "two ", "three"});
    // The position must survive from one call to the next. It sits behind a shared pointer because
    // the lambda is not mutable and because copies of it then share one position.
    auto next = std::make_shared<std::size_t>(0);
    response.body = StreamBody{[parts, next]() -> asio::awaitable<std::optional<std::string>> {
      if (*next == parts->size()) co_return std::nullopt;
      co_await sleep_for(5ms);
      co_return (*parts)[(*next)++];
    }};
    co_return response;
  }, {.access = server::Access::Public});
  // An event stream that sends one event and then stays quiet.
  router.route("GET", "/events", [probe](RequestContext&) -> asio::awaitable<Response> {
    Response response;
    response.set_header(http::field::content_type, "text/event-stream");
    auto sent = std::make_shared<bool>(false);
    response.body = StreamBody{[probe, sent]() -> asio::awaitable<std::optional<std::string>> {
      if (!*sent) {
        *sent = true;
        co_return "data: first\n\n";
      }
      // Cancelling the wait throws here. The exception is counted and passed on, since swallowing
      // it would send "data: late" into a stream that has been given up. Merely destroying the
      // suspended coroutine would not run this handler, so the counter shows that the cancellation
      // was really delivered. The 30 seconds are far longer than the tests wait.
      try {
        co_await sleep_for(30s);
      } catch (...) {
        ++probe->abandoned_streams;
        throw;
      }
      co_return "data: late\n\n";
    }};
    co_return response;
  }, {.access = server::Access::Public});
  // Answers once a second request is in flight at the same time (or gives up).
  router.route("GET", "/rendezvous", [probe](RequestContext& context) -> asio::awaitable<Response> {
    ++probe->waiting;
    bool met = false;
    // Polls for about 3 seconds (300 times 10 ms). If the server handled requests one after the
    // other, the first would see waiting at 1 until it gave up and answered "alone:", and the
    // second would then find 2 and answer "together:". Both say "together:" when they overlap.
    for (int i = 0; i < 300 && !met; ++i) {
      met = probe->waiting.load() >= 2;
      if (!met) co_await sleep_for(10ms);
    }
    // The client's port is part of the answer so that a test can tell whether two requests shared
    // a connection.
    co_return Response::text(http::status::ok,
                             (met ? "together:" : "alone:") + std::to_string(context.request.peer->port()) + "\n");
  }, {.access = server::Access::Public});
  router.route("GET", "/peer", [](RequestContext& context) -> asio::awaitable<Response> {
    const auto& request = context.request;
    // Echoes the request as the handler sees it. test_peer_header tells whether that header is
    // still present when the request gets here.
    co_return Response::json({{"address", request.peer ? request.peer->address().to_string() : ""},
                              {"host", std::string(request.header(http::field::host).value_or(""))},
                              {"version", request.version},
                              {"query", request.query.value_or("")},
                              {"test_peer_header", request.header("X-Quillmarsh-Test-Peer").has_value()}});
  }, {.access = server::Access::Public});
  // "ANY" is needed because curl uploads with POST for --data-binary and with PUT for -T. The
  // handler answers with the number of bytes it received, so a truncated body would show.
  router.route(
      "ANY", "/upload",
      [](RequestContext& context) -> asio::awaitable<Response> {
        co_return Response::text(http::status::ok, std::to_string(context.request.body.size()));
      },
      server::RouteOptions{.access = server::Access::Public, .body_limit = UPLOAD_LIMIT});
  return router;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server and with
// both probe counters at zero.
class Http2Server : public ::testing::Test {
 protected:
  // The probe is complete before the server's threads start.
  Http2Server() : probe_(make_probe(files_)), server_(options(probe_)) {}

  // Static, because it runs while the fixture is still being constructed and may use nothing but
  // the folder passed in.
  static std::shared_ptr<Probe> make_probe(const test::TempDir& files) {
    auto probe = std::make_shared<Probe>();
    probe->file = files.path() / "region.bin";
    test::write_file(probe->file, file_content());
    return probe;
  }

  static test::TestServer::Options options(std::shared_ptr<Probe> probe) {
    test::TestServer::Options options;
    // The probe is captured by value, which keeps it alive for as long as the options hold this
    // function.
    options.router = [probe](const std::shared_ptr<app::AppState>&) { return probe_router(probe); };
    return options;
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + target;
  }

  Answer fetch(Protocol protocol, const std::string& method, const std::string& target,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args{curl_flag(protocol), "-i"};
    // HEAD needs -I, which replaces -i: with "-X HEAD" curl would change the method word but still
    // wait for a body of the announced length.
    if (method == "HEAD") args = {curl_flag(protocol), "-I"};
    else if (method != "GET") args.insert(args.end(), {"-X", method});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(target));
    return parse_answer(run_curl(args));
  }

  // The order of these three members matters. The folder must exist before the probe's file is
  // written, and the probe before the server's options are built; destruction runs the other way,
  // so the server goes before the probe and the file it serves.
  test::TempDir files_;
  std::shared_ptr<Probe> probe_;
  test::TestServer server_;
};

// Headers that frame one HTTP/1.1 hop (or change every second) and so
// legitimately differ between the protocols.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> headers) {
  for (const char* name : {"date", "transfer-encoding", "connection", "keep-alive"}) headers.erase(name);
  return headers;
}

// No expected values are written down here: each answer, errors included, is compared with what
// HTTP/1.1 gives for the same request. An error shared by all protocols would pass, which is why
// the tests below check literal values.
TEST_F(Http2Server, AnswersLikeHttp1) {
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases{
      {"GET", "/json"},          {"HEAD", "/json"},   {"GET", "/file"},  {"HEAD", "/file"},
      {"GET", "/missing-file"},  {"GET", "/chunks"},  {"GET", "/nowhere"}, {"POST", "/json"},
      {"GET", "/peer?x=1&y=%20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer reference = fetch(Protocol::Http1, c.method, c.target);
    // A failed reference would make the comparisons meaningless, so this stops the test instead of
    // going on.
    ASSERT_EQ(reference.exit_code, 0);
    ASSERT_EQ(reference.version, "HTTP/1.1");
    for (Protocol protocol : {Protocol::PriorKnowledge, Protocol::Upgrade}) {
      SCOPED_TRACE(protocol_name(protocol));
      const Answer answer = fetch(protocol, c.method, c.target);
      EXPECT_EQ(answer.exit_code, 0);
      EXPECT_EQ(answer.version, "HTTP/2");
      EXPECT_EQ(answer.status, reference.status);
      EXPECT_TRUE(answer.headers.count("date"));
      // The /json route sets this field itself, so its absence shows that the server drops it for
      // HTTP/2.
      EXPECT_FALSE(answer.headers.count("connection"));
      EXPECT_FALSE(answer.headers.count("transfer-encoding"));
      if (c.target.starts_with("/peer")) {
        // Only the protocol version differs here (an upgraded request was read as HTTP/1.1).
        auto expected = nlohmann::json::parse(reference.body);
        auto got = nlohmann::json::parse(answer.body);
        expected.erase("version");
        got.erase("version");
        EXPECT_EQ(got, expected);
        continue;
      }
      EXPECT_EQ(comparable(answer.headers), comparable(reference.headers));
      // Comparing the sizes first gives a short, readable failure. The contents are compared
      // inside EXPECT_TRUE so that a mismatch doesn't print 300,000 bytes of binary data.
      EXPECT_EQ(answer.body.size(), reference.body.size());
      EXPECT_TRUE(answer.body == reference.body);
    }
  }
}

TEST_F(Http2Server, ServesJsonHeadAndFileRegions) {
  const Answer json = fetch(Protocol::PriorKnowledge, "GET", "/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.header("x-probe"), "json");
  // nlohmann::json keeps object keys sorted, so "items" comes first although the handler lists
  // "name" first.
  EXPECT_EQ(json.body, R"({"items":[1,2,3],"name":"Hollowmere"})");
  EXPECT_EQ(json.header("content-length"), std::to_string(json.body.size()));

  const Answer head = fetch(Protocol::PriorKnowledge, "HEAD", "/json");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length that GET would send, yet carry no body.
  EXPECT_EQ(head.header("content-length"), std::to_string(json.body.size()));
  EXPECT_EQ(head.body, "");

  const Answer file = fetch(Protocol::PriorKnowledge, "GET", "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-length"), std::to_string(REGION_LENGTH));
  ASSERT_EQ(file.body.size(), REGION_LENGTH);
  EXPECT_TRUE(file.body == file_content().substr(REGION_OFFSET, REGION_LENGTH));

  const Answer missing = fetch(Protocol::PriorKnowledge, "GET", "/missing-file");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.body.find("IO error"), std::string::npos) << missing.body;
}

TEST_F(Http2Server, StreamedBodyArrivesInPieces) {
  const Answer answer = fetch(Protocol::PriorKnowledge, "GET", "/chunks");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "one two three");
  // The length isn't known when the headers go out, so none may be announced.
  EXPECT_FALSE(answer.headers.count("content-length"));
}

TEST_F(Http2Server, EventStreamReachesTheClientLiveAndEndsWithIt) {
  for (Protocol protocol : {Protocol::PriorKnowledge, Protocol::Upgrade}) {
    SCOPED_TRACE(protocol_name(protocol));
    // Both rounds use one server, so the counter is compared with its value at the start of the
    // round: 0, then 1. Each round waits for its own increment, so the next one doesn't start from
    // a stale value.
    const int abandoned_before = probe_->abandoned_streams.load();
    // The stream never ends on its own: curl gives up after its time limit,
    // and what it printed by then came through while the stream was open.
    const CurlRun run = run_curl({curl_flag(protocol), "-i", "-N", url("/events")}, "0.7");
    EXPECT_EQ(run.exit_code, 28);  // curl's "operation timed out"
    const Answer answer = parse_answer(run);
    EXPECT_EQ(answer.version, "HTTP/2");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_EQ(answer.body, "data: first\n\n");

    // The client left: the source waiting for its next event is cancelled.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The server notices the closed connection some time after curl has exited, hence the polling.
    // The 3 seconds bound the wait, so a missing cancellation fails the check below instead of
    // hanging the test.
    while (probe_->abandoned_streams.load() == abandoned_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(probe_->abandoned_streams.load(), abandoned_before + 1);
  }
  // The server goes on serving.
  EXPECT_EQ(fetch(Protocol::PriorKnowledge, "GET", "/json").status, 200);
}

TEST_F(Http2Server, StreamsOfOneConnectionRunConcurrently) {
  // Each request answers "together" only once the other is in flight as well.
  test::H2Client client(server_.port());
  // Both requests are started before anything is awaited. Waiting for the first one before
  // starting the second would leave it alone until it gave up.
  const auto first = client.get("/rendezvous");
  const auto second = client.get("/rendezvous");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(first).closed && client.stream(second).closed; }));
  EXPECT_EQ(client.stream(first).status, 200);
  EXPECT_TRUE(client.stream(first).body.starts_with("together:")) << client.stream(first).body;
  // One connection: both requests came from the same client port.
  EXPECT_EQ(client.stream(second).body, client.stream(first).body);
}

TEST_F(Http2Server, UpgradedConnectionCarriesFurtherStreams) {
  // curl sends the first request as the h2c upgrade (stream 1) and the
  // second on the same connection while the first is still open.
  const CurlRun run = run_curl({"--http2", "--parallel", "--parallel-max", "2", "-w", "%{num_connects} %{http_version}\n",
                                url("/rendezvous"), url("/rendezvous")});
  EXPECT_EQ(run.exit_code, 0);
  // Four lines: each of the two bodies ends in a newline, and so does each of the two -w lines.
  // The transfers may finish in either order, so the checks below search the output instead of
  // comparing it whole.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 4) << run.output;
  EXPECT_EQ(run.output.find("alone"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1 2\n"), std::string::npos) << run.output;  // the upgrade's connection
  EXPECT_NE(run.output.find("0 2\n"), std::string::npos) << run.output;  // reused by the second request
}

TEST_F(Http2Server, ResetStreamEndsQuietlyAndTheConnectionGoesOn) {
  test::H2Client client(server_.port());
  const auto events = client.get("/events");
  // Waiting for the first event makes sure the stream is running before it is reset; a reset sent
  // earlier might not reach a waiting source.
  ASSERT_TRUE(client.pump_until([&] { return client.stream(events).body == "data: first\n\n"; }));
  EXPECT_FALSE(client.stream(events).closed);
  client.reset(events);
  // The source waiting for the next event is cancelled ...
  ASSERT_TRUE(client.pump_until([&] { return probe_->abandoned_streams.load() == 1; }));
  // ... and the connection serves on.
  const auto json = client.get("/json");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(json).closed; }));
  EXPECT_EQ(client.stream(json).status, 200);
  EXPECT_EQ(client.stream(json).body, R"({"items":[1,2,3],"name":"Hollowmere"})");
}

TEST_F(Http2Server, BodyLimitOfTheRoute) {
  struct Case {
    std::string name;
    std::size_t size;
    bool declared_length;  // false: streamed upload without Content-Length
    int status;
    std::string body;
  };
  // The limit is inclusive: 1000 bytes pass and 1001 are refused. Without a declared length the
  // excess can be noticed only while the body arrives, so the 50,000-byte case tests a different
  // path from the one-byte-over case.
  const std::vector<Case> cases{
      {"at the limit", UPLOAD_LIMIT, true, 200, std::to_string(UPLOAD_LIMIT)},
      {"one byte over", UPLOAD_LIMIT + 1, true, 413, "Request body is too large"},
      {"streamed within", 800, false, 200, "800"},
      {"streamed over", 50'000, false, 413, "Request body is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after its size, so the cases need distinct sizes to have files of their
    // own.
    const auto body_file = files_.path() / ("body-" + std::to_string(c.size));
    test::write_file(body_file, std::string(c.size, 'x'));
    std::vector<std::string> args{"--http2-prior-knowledge", "-i"};
    if (c.declared_length) {
      // Reading from a file lets curl know the length and send Content-Length; --data-binary
      // passes the bytes on unchanged.
      args.insert(args.end(), {"--data-binary", "@" + body_file.string()});
      args.push_back(url("/upload"));
      const Answer answer = parse_answer(run_curl(args));
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
    } else {
      // "-T -" uploads standard input, whose length curl can't know in advance, so no
      // Content-Length is sent.
      args.insert(args.end(), {"-T", "-"});
      args.push_back(url("/upload"));
      const Answer answer = parse_answer(run_curl(args, "5", body_file.string()));
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // The connection's other work is unaffected.
  EXPECT_EQ(fetch(Protocol::PriorKnowledge, "GET", "/json").status, 200);
}

TEST_F(Http2Server, ClientWaitingForContinueGetsIt) {
  const auto body_file = files_.path() / "body-continue";
  test::write_file(body_file, std::string(500, 'x'));
  // curl waits (here up to 4 seconds) for the interim answer before sending the body.
  const CurlRun run = run_curl({"--http2-prior-knowledge", "-i", "-H", "Expect: 100-continue", "--expect100-timeout",
                                "4", "--data-binary", "@" + body_file.string(), url("/upload")});
  // Checked on the raw output because parse_answer skips interim answers. Without the 100, curl
  // would send the body anyway after its 4 seconds and the final answer would look the same.
  EXPECT_TRUE(run.output.starts_with("HTTP/2 100")) << run.output;
  const Answer answer = parse_answer(run);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "500");
}

TEST_F(Http2Server, RequestsCarryPeerHostAndVersion) {
  const Answer plain = fetch(Protocol::PriorKnowledge, "GET", "/peer?a=1");
  ASSERT_EQ(plain.status, 200);
  auto seen = nlohmann::json::parse(plain.body);
  EXPECT_EQ(seen["address"], "127.0.0.1");
  // :authority becomes Host, so the loopback Host check of the real service passes.
  EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(server_.port()));
  // The version is major times ten plus minor, so HTTP/2 is 20 where HTTP/1.1 is 11.
  EXPECT_EQ(seen["version"], 20);
  EXPECT_EQ(seen["query"], "a=1");

  // This server lets the header replace the peer's address. The handler must see the new address
  // but no longer the header itself.
  const Answer played = fetch(Protocol::PriorKnowledge, "GET", "/peer", {"-H", "X-Quillmarsh-Test-Peer: 192.168.1.20"});
  ASSERT_EQ(played.status, 200);
  seen = nlohmann::json::parse(played.body);
  EXPECT_EQ(seen["address"], "192.168.1.20");
  EXPECT_EQ(seen["test_peer_header"], false);

  const Answer bad = fetch(Protocol::PriorKnowledge, "GET", "/peer", {"-H", "X-Quillmarsh-Test-Peer: nowhere"});
  // A value that is no address is refused, not ignored; falling back to the real peer would have
  // given 200.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid X-Quillmarsh-Test-Peer header");

  // A Host that names another server is refused over HTTP/2 as over HTTP/1.1.
  const Answer rebound = fetch(Protocol::PriorKnowledge, "GET", "/peer", {"-H", "Host: attacker.example"});
  EXPECT_EQ(rebound.status, 403);
}

// Counterpart of the test above: with default ServeOptions the same header must have no effect,
// and the peer stays the address of the socket.
TEST(Http2Service, PeerHeaderIgnoredUnlessTrusted) {
  server::Router router;
  router.route("GET", "/peer", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return Response::text(http::status::ok, context.request.peer->address().to_string());
  }, {.access = server::Access::Public});
  test::ServiceServer server(test::make_service(std::move(router)), server::ServeOptions{});
  const CurlRun run = run_curl({"--http2-prior-knowledge", "-H", "X-Quillmarsh-Test-Peer: 192.168.1.20",
                                "http://127.0.0.1:" + std::to_string(server.port()) + "/peer"});
  EXPECT_EQ(run.exit_code, 0);
  // curl runs without -i here, so its output is the bare body and needs no parsing.
  EXPECT_EQ(run.output, "127.0.0.1");
}

}  // namespace
