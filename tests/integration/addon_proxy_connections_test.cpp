// The add-on proxy's kept-alive connections to a sidecar (the fixture of
// addon_proxy_fixture.h).
#include "addon_proxy_fixture.h"

#include "support/eventually.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
using test::ANSWER_WAIT;

class AddonProxyConnections : public test::AddonProxyFixture {};

// Every kind of answer that was read to its end leaves its connection for
// the next request, from one client after the other and from several at once.
TEST_F(AddonProxyConnections, RequestsOneAfterTheOtherAndSideBySideShareAFewConnections) {
  serve();
  struct Case {
    const char* method;
    const char* path;
    std::size_t body_size;
  };
  const Case cases[] = {{"GET", "/status", 0},      {"POST", "/small", 1024}, {"PUT", "/large", 300 * 1024},
                        {"DELETE", "/item?x=1", 0}, {"HEAD", "/status", 0},   {"PATCH", "/", 10}};
  constexpr int ROUNDS = 10;
  for (int round = 0; round < ROUNDS; ++round) {
    for (const auto& c : cases) expect_echoed(c.method, c.path, c.body_size);
    // An error answer and an event stream, each read to its end, give
    // their connections back too.
    EXPECT_EQ(proxied("POST", "/reply-422", "{}").status, 422);
    const auto events = server_->stream("/api/addons/cast/api/events?count=2&pause_ms=1", ANSWER_WAIT);
    ASSERT_EQ(events.status, 200);
    EXPECT_EQ(events.body, "data: event 0\n\ndata: event 1\n\n");
  }
  const int sequential = ROUNDS * (static_cast<int>(std::size(cases)) + 2);
  const auto after_sequential = connections();
  ASSERT_TRUE(after_sequential.contains("accepted")) << after_sequential;
  EXPECT_GE(after_sequential["accepted"], 1);
  EXPECT_LE(after_sequential["accepted"].get<int>() * 10, sequential) << after_sequential;

  // Four clients at once never need more connections than the pool keeps.
  constexpr int CLIENTS = 4;
  constexpr int EACH = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < CLIENTS; ++k)
    clients.emplace_back([&, k] {
      for (int n = 0; n < EACH; ++n) {
        const auto answer = proxied("POST", fmt::format("/client/{}", k), std::string(2048, 'c'));
        if (answer.status == 200 && answer.body.find("\"body_length\": 2048") != std::string::npos) ++answered;
      }
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), CLIENTS * EACH);
  const auto after_parallel = connections();
  EXPECT_LE(after_parallel["accepted"], after_sequential["accepted"].get<int>() + 8) << after_parallel;
}

// A sidecar that closes each connection after one answer (while the answer
// read as keep-alive): once it has closed them, no request may go over one
// of them and fail.
TEST_F(AddonProxyConnections, AConnectionTheSidecarClosedIsNeverUsedForARequest) {
  serve({{"close_after_answer", true}});
  struct Case {
    const char* method;
    std::size_t body_size;
  };
  const Case cases[] = {{"POST", 1024}, {"POST", 0}, {"PUT", 4096}, {"GET", 0}, {"DELETE", 0},
                        {"POST", 300 * 1024}, {"HEAD", 0}, {"PATCH", 10}};
  int sent = 0;
  for (const auto& c : cases) {
    expect_echoed(c.method, fmt::format("/case/{}", sent), c.body_size);
    ++sent;
    // The sidecar has hung up every connection it served.
    ASSERT_TRUE(test::eventually_is([&] { return connections(); },
                                    [&](const json& seen) {
                                      return seen.contains("accepted") && seen["accepted"] == sent &&
                                             seen["closed"] == sent;
                                    }));
  }
  // Idempotent requests one right after the other: a close that crosses a
  // request on its way is answered by sending it again on a new connection.
  for (int k = 0; k < 20; ++k) expect_echoed(k % 2 ? "GET" : "DELETE", fmt::format("/burst/{}", k), 0);
}

// A sidecar that reads a request arriving on a reused connection and hangs
// up without an answer: what the sidecar may have acted on is never sent twice.
TEST_F(AddonProxyConnections, ARequestLostOnAReusedConnectionGoesAgainOnlyWhenThatIsSafe) {
  serve({{"drop_reused_requests", true}});
  struct Case {
    const char* name;
    const char* method;
    std::size_t body_size;
    int status;
    json dropped;  // what the sidecar dropped so far
  };
  const Case cases[] = {
      {"a first request on a fresh connection", "GET", 0, 200, json::array()},
      {"an idempotent one: sent again on a fresh connection", "GET", 0, 200, {"GET"}},
      {"a POST that was written whole: not sent again", "POST", 100, 503, {"GET", "POST"}},
      {"the next one: a fresh connection", "POST", 100, 200, {"GET", "POST"}},
      {"a PUT (idempotent): sent again", "PUT", 100, 200, {"GET", "POST", "PUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = proxied(c.method, "/lost", std::string(c.body_size, 'p'));
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 503) {
      const std::string detail = answer.json()["detail"];
      EXPECT_TRUE(detail.starts_with("Failed to reach addon 'cast': ")) << detail;
    } else {
      EXPECT_EQ(answer.json()["method"], c.method);
    }
    EXPECT_EQ(connections()["dropped"], c.dropped);
  }
}

// An event stream whose client went midway closes its connection to the
// sidecar: that connection, still carrying the stream, never serves another request.
TEST_F(AddonProxyConnections, AnEventStreamCutOffClosesItsConnection) {
  serve();
  const auto first = server_->stream("/api/addons/cast/api/events?count=400&pause_ms=25", ANSWER_WAIT, "event 0");
  ASSERT_EQ(first.status, 200);
  ASSERT_NE(first.body.find("data: event 0"), std::string::npos);
  // The test's client has hung up: the sidecar finds its reader gone.
  ASSERT_TRUE(test::eventually_is([&] { return connections(); },
                                  [](const json& seen) { return seen.contains("cut_off") && seen["cut_off"] == 1; },
                                  ANSWER_WAIT));
  for (int k = 0; k < 3; ++k) expect_echoed("POST", fmt::format("/after/{}", k), 64);
  const auto seen = connections();
  EXPECT_EQ(seen["accepted"], 2) << seen;
  EXPECT_EQ(seen["cut_off"], 1) << seen;
}

// A restart is reached where it listens, never over a connection of the
// start before; a stop closes the connections it kept.
TEST_F(AddonProxyConnections, ARestartedSidecarIsReachedWhereItNowListens) {
  serve();
  struct Case {
    const char* name;
    bool same_port;
  };
  const Case cases[] = {{"another port", false}, {"the same port", true}, {"another port again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = endpoint();
    ASSERT_TRUE(before);
    const auto old_port = port_.load();
    const auto answer = proxied("GET", "/before");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The connection went back before the answer left.
    EXPECT_EQ(before->connections->idle_count(), 1u);

    ASSERT_EQ(server_->request("POST", "/api/addons/cast/stop").status, 200);
    EXPECT_EQ(before->connections->idle_count(), 0u);
    if (!c.same_port) {
      std::uint16_t next = test::free_port();
      while (next == old_port) next = test::free_port();
      port_ = next;
    }
    start();
    const auto after = endpoint();
    ASSERT_TRUE(after);
    EXPECT_NE(after->token, before->token);
    EXPECT_EQ(after->base_url, fmt::format("http://127.0.0.1:{}", port_.load()));

    const auto reached = proxied("POST", "/after", "x");
    ASSERT_EQ(reached.status, 200) << reached.body;
    std::string host;
    std::string token;
    const auto echo = reached.json();
    for (const auto& pair : echo["headers"]) {
      const auto name = pair[0].get<std::string>();
      if (name == "host") host = pair[1].get<std::string>();
      if (name == "x-quillmarsh-sidecar-token") token = pair[1].get<std::string>();
    }
    EXPECT_EQ(host, fmt::format("127.0.0.1:{}", port_.load()));
    EXPECT_EQ(token, after->token);
    EXPECT_EQ(connections()["accepted"], 1);
  }
}

}  // namespace
}  // namespace quillmarsh
