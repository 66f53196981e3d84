// Request bodies streamed through the add-on proxy (the fixture of
// addon_proxy_fixture.h): a large or chunked body goes on to the sidecar as
// it arrives, and one that cannot be passed on whole (over the limit, a
// client that stalls or leaves) breaks off at the sidecar instead of ending
// there truncated. The bodies are written raw on a connection of the
// test's own, so that they can be chunked, sent in parts, or left unfinished.
#include "addon_proxy_fixture.h"

#include "routes/addons/proxy.h"
#include "server/middleware/access_control.h"
#include "support/eventually.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh {
namespace {

using nlohmann::json;
using test::ANSWER_WAIT;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t LIMIT = addons::proxy::PROXY_BODY_LIMIT;
constexpr const char* LAN_PEER = "192.168.1.20";

// Bytes that differ along the body, so that a piece lost, doubled or moved changes the digest.
std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<char>((k * 131 + k / 4093) % 256);
  return body;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) hex += fmt::format("{:02x}", digest[k]);
  return hex;
}

// `body` in chunks of `chunk_size` (the last one shorter); the last chunk only when `last`.
std::string chunked(std::string_view body, std::size_t chunk_size, bool last = true) {
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    const auto part = body.substr(at, chunk_size);
    framed += boost::beast::buffers_to_string(http::make_chunk(boost::asio::buffer(part.data(), part.size())));
  }
  if (last) framed += boost::beast::buffers_to_string(http::make_chunk_last());
  return framed;
}

enum class Framing { Length, Chunked };

class AddonProxyStreaming : public test::AddonProxyFixture {
 protected:
  // The request head for `target` below the cast proxy, with its framing.
  std::string head(std::string_view method, std::string_view target, Framing framing, std::size_t length,
                   std::string_view more_fields = {}) {
    const std::string framing_field = framing == Framing::Chunked ? "Transfer-Encoding: chunked"
                                                                  : fmt::format("Content-Length: {}", length);
    return fmt::format("{} /api/addons/cast/api{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                       "application/octet-stream\r\n{}\r\n{}\r\n",
                       method, target, server_->port(), framing_field, more_fields);
  }

  // The body bytes the sidecar has read so far of the request for `target` still coming; nothing when none is.
  std::optional<std::size_t> receiving(const std::string& target) {
    const auto seen = connections();
    if (!seen.contains("receiving") || !seen["receiving"].contains(target)) return std::nullopt;
    return seen["receiving"][target].get<std::size_t>();
  }

  // The bodies of `target` that ended at the sidecar (whole or broken off), in order.
  json bodies_of(const std::string& target, std::string_view id = "cast") {
    json found = json::array();
    const auto seen = connections(id);
    for (const auto& body : seen.value("bodies", json::array()))
      if (body["target"] == target) found.push_back(body);
    return found;
  }

  // Waits until the sidecar's request for `target` ended, and checks that it
  // broke off, after at most `read` bytes. (A reset may overtake bytes the
  // sidecar had not read yet.)
  void expect_broken_off(const std::string& target, std::size_t read) {
    json seen;
    ASSERT_TRUE(test::eventually_is([&] { return bodies_of(target); },
                                    [](const json& bodies) { return !bodies.empty(); }, ANSWER_WAIT, &seen));
    ASSERT_EQ(seen.size(), 1u) << seen;
    EXPECT_EQ(seen[0]["complete"], false);
    EXPECT_LE(seen[0]["length"].get<std::size_t>(), read);
  }
};

// The echo of a request whose body the sidecar read whole.
void expect_echo(const test::HttpResponse& answer, std::string_view method, std::string_view target,
                 const std::string& body, Framing framing) {
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto echo = answer.json();
  EXPECT_EQ(echo["method"], method);
  EXPECT_EQ(echo["raw_target"], target);
  EXPECT_EQ(echo["body_length"], body.size());
  EXPECT_EQ(echo["body_sha256"], sha256_hex(body));
  std::optional<std::string> length_field, encoding_field;
  for (const auto& pair : echo["headers"]) {
    if (pair[0] == "content-length") length_field = pair[1].get<std::string>();
    if (pair[0] == "transfer-encoding") encoding_field = pair[1].get<std::string>();
  }
  if (framing == Framing::Length) {
    EXPECT_EQ(length_field, std::to_string(body.size()));
    EXPECT_EQ(encoding_field, std::nullopt);
  } else {
    EXPECT_EQ(length_field, std::nullopt);
    EXPECT_EQ(encoding_field, "chunked");
  }
}

// Bodies of either framing, up to the limit, arrive at the sidecar byte for
// byte, one after the other on one kept-alive client connection.
TEST_F(AddonProxyStreaming, BodiesOfEitherFramingArriveWhole) {
  serve();
  struct Case {
    const char* name;
    const char* method;
    Framing framing;
    std::size_t size;
    std::size_t chunk_size;
  };
  const Case cases[] = {
      {"declared length, several MiB", "POST", Framing::Length, 6 * MiB + 5, 0},
      {"chunked, 64 KiB chunks", "PUT", Framing::Chunked, 6 * MiB, 64 * 1024},
      {"chunked, uneven chunks", "PATCH", Framing::Chunked, 3 * MiB + 17, 100'003},
      {"chunked, exactly the limit", "POST", Framing::Chunked, LIMIT, MiB},
      {"declared length, exactly the limit", "POST", Framing::Length, LIMIT, 0},
      {"chunked, a few bytes", "POST", Framing::Chunked, 10, 3},
      {"chunked, empty", "DELETE", Framing::Chunked, 0, 1},
  };
  auto client = server_->connect();
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = fmt::format("/whole/{}", number++);
    const std::string body = pattern_body(c.size);
    client.write_raw(head(c.method, target, c.framing, c.size) +
                     (c.framing == Framing::Chunked ? chunked(body, c.chunk_size) : body));
    expect_echo(client.read_response(ANSWER_WAIT), c.method, target, body, c.framing);
  }
}

// The sidecar reads the first half of a body while the client has not sent
// the second: the body goes on as it arrives instead of once it is whole.
TEST_F(AddonProxyStreaming, TheSidecarReadsABodyWhileTheClientStillSendsIt) {
  serve();
  struct Case {
    const char* name;
    Framing framing;
    bool expect_continue;
  };
  const Case cases[] = {
      {"declared length", Framing::Length, false},
      {"declared length, the client waiting for leave to send", Framing::Length, true},
      {"chunked", Framing::Chunked, false},
  };
  constexpr std::size_t HALF = 3 * MiB;
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = fmt::format("/halves/{}", number++);
    const std::string body = pattern_body(2 * HALF);
    const std::string_view first(body.data(), HALF), second(body.data() + HALF, HALF);
    auto client = server_->connect();
    client.write_raw(head("POST", target, c.framing, body.size(), c.expect_continue ? "Expect: 100-continue\r\n" : ""));
    if (c.expect_continue) {
      const auto interim = client.read_raw(ANSWER_WAIT, "\r\n\r\n");
      ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
    }
    client.write_raw(c.framing == Framing::Chunked ? chunked(first, 256 * 1024, false) : std::string(first));
    std::optional<std::size_t> seen;
    ASSERT_TRUE(test::eventually_is([&] { return receiving(target); },
                                    [&](const std::optional<std::size_t>& read) { return read == HALF; },
                                    ANSWER_WAIT, &seen));
    client.write_raw(c.framing == Framing::Chunked ? chunked(second, 256 * 1024) : std::string(second));
    expect_echo(client.read_response(ANSWER_WAIT), "POST", target, body, c.framing);
  }
}

// A body over the limit is refused, and the sidecar never gets it as a
// request that ended: a declared length is refused before the sidecar is
// asked, a chunked body breaks off there at the byte past the limit.
TEST_F(AddonProxyStreaming, ABodyOverTheLimitNeverEndsAtTheSidecar) {
  serve();
  struct Case {
    const char* name;
    std::string declared;  // the Content-Length, or empty for a chunked body
    int status;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"declared one byte over", std::to_string(LIMIT + 1), 400, "Failed to read request body: length limit exceeded"},
      {"declared far over", std::to_string(LIMIT * 2), 413, std::nullopt},
      {"chunked, one byte over", "", 400, "Failed to read request body: length limit exceeded"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = fmt::format("/over/{}", number++);
    auto client = server_->connect();
    if (c.declared.empty()) {
      // The body up to the byte past the limit, without its last chunk: the
      // answer must come with no more sent.
      client.write_raw(head("POST", target, Framing::Chunked, 0) + chunked(pattern_body(LIMIT + 1), MiB, false));
    } else {
      client.write_raw(fmt::format("POST /api/addons/cast/api{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: "
                                   "{}\r\n\r\n",
                                   target, server_->port(), c.declared));
    }
    const auto answer = client.read_response(ANSWER_WAIT);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.detail) {
      EXPECT_EQ(answer.json()["detail"], *c.detail);
    }
    if (c.declared.empty()) {
      // Read up to the limit at most, never complete.
      json seen;
      ASSERT_TRUE(test::eventually_is([&] { return bodies_of(target); },
                                      [](const json& bodies) { return !bodies.empty(); }, ANSWER_WAIT, &seen));
      ASSERT_EQ(seen.size(), 1u) << seen;
      EXPECT_EQ(seen[0]["complete"], false);
      EXPECT_LE(seen[0]["length"].get<std::size_t>(), LIMIT);
    } else {
      // Refused before the sidecar was asked: it has nothing of the request.
      EXPECT_EQ(bodies_of(target), json::array());
      EXPECT_EQ(receiving(target), std::nullopt);
    }
  }
}

// A client that stalls midway is cut off at the body time, and one that
// hangs up is let go at once; either way the sidecar's request breaks off
// after the bytes that came, and the client gets no answer.
TEST_F(AddonProxyStreaming, AClientThatStopsMidBodyBreaksTheSidecarsRequestOff) {
  constexpr std::chrono::seconds BODY_TIME{1};
  serve_with(Setup{.settings_json = fmt::format(R"({{"network": {{"body_timeout_seconds": {}}}}})", BODY_TIME.count())});
  struct Case {
    const char* name;
    Framing framing;
    bool hangs_up;
  };
  const Case cases[] = {
      {"declared length, stalls", Framing::Length, false},
      {"chunked, stalls", Framing::Chunked, false},
      {"declared length, hangs up", Framing::Length, true},
      {"chunked, hangs up", Framing::Chunked, true},
  };
  constexpr std::size_t SENT = 2 * MiB;
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = fmt::format("/stopped/{}", number++);
    const std::string part = pattern_body(SENT);
    auto client = server_->connect();
    const auto sending = Clock::now();
    client.write_raw(head("POST", target, c.framing, 3 * SENT) +
                     (c.framing == Framing::Chunked ? chunked(part, 256 * 1024, false) : part));
    if (c.hangs_up) {
      // Only once the sidecar has all that was sent: it then reads on until the proxy lets it go.
      ASSERT_TRUE(test::eventually_is([&] { return receiving(target); },
                                      [&](const std::optional<std::size_t>& read) { return read == SENT; },
                                      ANSWER_WAIT));
      client.close();
    } else {
      // Closed without an answer (rather than the wait running out), and not
      // before the body time after the last byte.
      const auto said = client.read_raw(ANSWER_WAIT);
      const auto elapsed = Clock::now() - sending;
      EXPECT_EQ(said, "");
      EXPECT_LT(elapsed, ANSWER_WAIT);
      EXPECT_GE(elapsed, BODY_TIME);
    }
    expect_broken_off(target, SENT);
  }
  // The proxy still serves.
  expect_echoed("POST", "/after", 100 * 1024);
}

// A caller that is refused gets its answer without having sent a byte of
// its body, and the sidecar never hears of the request: refusals from the
// head (another computer; the creation credential missing or undecodable)
// and the creation add-on's check of a signed credential against the
// accounts, which its handler makes before it takes any of the body.
TEST_F(AddonProxyStreaming, ARefusedCallerNeverReachesTheSidecar) {
  serve_with(Setup{.with_creation_addon = true});
  // Signed like any other, for an account that does not exist.
  server::middleware::access_control::Claims gone{99, "gone", "local_network", true, std::time(nullptr) + 3600,
                                                  std::nullopt, std::nullopt, std::nullopt};
  const auto revoked = encode_claims(gone, server_->state().jwt_secret);
  struct Case {
    const char* name;
    std::string_view addon;
    Framing framing;
    std::string fields;
    int status;
  };
  const std::string from_lan = fmt::format("X-Quillmarsh-Test-Peer: {}\r\n", LAN_PEER);
  const Case cases[] = {
      {"another computer, declared length", "cast", Framing::Length, from_lan, 403},
      {"another computer, chunked", "cast", Framing::Chunked, from_lan, 403},
      {"creation, another computer without a credential", test::CREATION_ADDON, Framing::Length, from_lan, 401},
      {"creation, an undecodable credential", test::CREATION_ADDON, Framing::Chunked,
       "Authorization: Bearer nonsense\r\n", 401},
      {"creation, a revoked credential", test::CREATION_ADDON, Framing::Length,
       fmt::format("Authorization: Bearer {}\r\n", revoked), 401},
      {"creation, a revoked credential, chunked", test::CREATION_ADDON, Framing::Chunked,
       fmt::format("Authorization: Bearer {}\r\n", revoked), 401},
  };
  const auto before_cast = connections("cast");
  const auto before_creation = connections(test::CREATION_ADDON);
  ASSERT_TRUE(before_cast.contains("accepted")) << before_cast;
  ASSERT_TRUE(before_creation.contains("accepted")) << before_creation;
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = fmt::format("/refused/{}", number++);
    const std::string framing = c.framing == Framing::Chunked ? "Transfer-Encoding: chunked"
                                                             : fmt::format("Content-Length: {}", 4 * MiB);
    auto client = server_->connect();
    client.write_raw(fmt::format("POST /api/addons/{}/api{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n{}\r\n", c.addon,
                                 target, server_->port(), framing, c.fields));
    const auto answer = client.read_response(ANSWER_WAIT);
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  // Every refusal was answered before the sidecars could have been asked.
  EXPECT_EQ(connections("cast"), before_cast);
  EXPECT_EQ(connections(test::CREATION_ADDON), before_creation);
}

}  // namespace
}  // namespace quillmarsh
