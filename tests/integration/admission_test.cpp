// Requests are judged by their head before their body is read: a refused
// upload is answered at once (no 100-continue, no spooling, a reset stream
// over HTTP/2), small JSON routes refuse large bodies from their declared
// length or as soon as a chunked one passes the limit, logins are counted
// before their body, and a number that fits nowhere is a 422.
#include "server/http.h"
#include "support/eventually.h"
#include "support/h2_client.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using test::RawSocket;

namespace {

const std::string LAN_PEER = "192.168.1.20";
constexpr std::uint64_t ONE_GIB = 1024ull * 1024 * 1024;
constexpr std::size_t SIXTEEN_MIB = 16 * 1024 * 1024;

std::string head(std::uint16_t port, const std::string& request_line, const std::string& extra) {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

std::string upload_head(std::uint16_t port, const std::string& extra = "") {
  return head(port, "POST /api/images/upload HTTP/1.1",
              "X-Quillmarsh-Test-Peer: " + LAN_PEER +
                  "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(ONE_GIB) +
                  "\r\n" + extra);
}

std::string login_head(std::uint16_t port, const std::string& framing) {
  return head(port, "POST /api/users/login HTTP/1.1", "Content-Type: application/json\r\n" + framing);
}

}  // namespace

TEST(Admission, ARefusedUploadIsAnsweredBeforeItsBody) {
  test::TestServer server;
  struct Case {
    std::string name;
    std::string extra;
  };
  for (const auto& c : std::vector<Case>{{"plain", ""}, {"waiting for 100-continue", "Expect: 100-continue\r\n"}}) {
    SCOPED_TRACE(c.name);
    RawSocket client(server.port());
    ASSERT_TRUE(client.send(upload_head(server.port(), c.extra)));
    // Not one byte of the gigabyte was sent.
    const auto answer = client.receive(5s, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.closed_by_server(10s));
  }

  // HTTP/2: the stream is answered and reset, its DATA dropped unread, and
  // the connection serves on.
  test::H2Client client(server.port());
  const auto refused = client.post("/api/images/upload", std::string(256 * 1024, 'x'),
                                   {{"content-type", "multipart/form-data; boundary=b"},
                                    {"content-length", std::to_string(ONE_GIB)},
                                    {"x-quillmarsh-test-peer", LAN_PEER}},
                                   false);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(refused).closed; }, 10s));
  EXPECT_EQ(client.stream(refused).status, 401);
  EXPECT_EQ(client.stream(refused).error_code, 0u);  // NO_ERROR: nothing went wrong, the body is just not wanted
  const auto next = client.get("/health");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).status, 200);
}

TEST(SmallJsonBodies, HugeLoginBodiesAreRefusedFromTheirHeadWhileTheServerAnswers) {
  test::TestServer server;
  EXPECT_EQ(server::SMALL_JSON_BODY_LIMIT, 64u * 1024);
  const std::string piece = "[" + std::string(64 * 1024 - 2, '0') + "]";
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] {
      RawSocket client(server.port());
      client.send(login_head(server.port(), "Content-Length: " + std::to_string(SIXTEEN_MIB) + "\r\n"));
      if (client.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 413 ")) ++refused;
      // The body comes anyway; nothing of it is kept.
      for (std::size_t sent = 0; sent < SIXTEEN_MIB && client.send(piece); sent += piece.size()) {
      }
    });
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(server.request("GET", "/health").status, 200);
  for (auto& client : clients) client.join();
  EXPECT_EQ(refused.load(), 10);

  // A chunked body is refused as soon as it passes the limit.
  RawSocket chunked(server.port());
  ASSERT_TRUE(chunked.send(login_head(server.port(), "Transfer-Encoding: chunked\r\n")));
  std::string answer;
  for (int i = 0; i < 4 && answer.empty(); ++i) {
    chunked.send("4000\r\n" + std::string(0x4000, ' ') + "\r\n");
    answer = chunked.receive(200ms);
  }
  for (int i = 0; i < 4 && answer.empty(); ++i) {
    chunked.send("4000\r\n" + std::string(0x4000, ' ') + "\r\n");
    answer = chunked.receive(1s);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_NE(answer.find("Request body is too large"), std::string::npos);
}

TEST(SmallJsonBodies, LoginAttemptsAreCountedBeforeTheBodyIsRead) {
  test::TestServer server;
  const test::Headers json{{"Content-Type", "application/json"}};
  // Malformed bodies count too: the attempt is recorded from the head.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.request("POST", "/api/users/login", json, "[").status, 400);
  auto limited = server.request("POST", "/api/users/login", json, R"({"username":"ann","password":"Passw0rd"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(limited.body.starts_with(R"({"detail":"Rate limit exceeded. Try again in )")) << limited.body;

  // A client waiting for leave to send its body gets the refusal instead.
  RawSocket client(server.port());
  ASSERT_TRUE(client.send(login_head(server.port(), "Content-Length: 40\r\nExpect: 100-continue\r\n")));
  EXPECT_TRUE(client.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 429 "));
}

TEST(SmallJsonBodies, ANumberThatFitsNoTypeIsRefusedNamingItsMember) {
  test::TestServer server;
  const test::Headers json{{"Content-Type", "application/json"}};
  struct Case {
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases{
      {R"({"username":"ann","password":"x","ttl":1e400})", "ttl: invalid value: number `1e400` is out of range"},
      {R"({"username":"ann","password":-1e999})", "password: invalid value: number `-1e999` is out of range"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    // From a peer of its own each, so that the login limit stays out of the way.
    const std::string peer = "10.0.0." + std::to_string(i + 1);
    auto answer = server.request("POST", "/api/users/login", json, c.body, peer);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, "Failed to deserialize the JSON body into the target type: " + c.reason);
  }
}
