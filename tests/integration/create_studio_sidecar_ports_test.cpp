// The studio proxy, the output fetch and the studio's socket against a fake
// controller (tests/support/fake_controller) running as the `tarvo-create`
// sidecar on the add-on's port 18009: what reaches the controller, what the
// page gets back, the frame relay's messages, limits and ends, and the same
// studio seen through another server's /remote relay.
#include "routes/addons/router.h"
#include "routes/create/router.h"
#include "routes/remote_proxy.h"
#include "server/middleware/tokens.h"
#include "support/eventually.h"
#include "support/fake_controller/fake_controller.h"
#include "support/log_capture.h"
#include "support/test_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;

constexpr std::size_t MiB = 1024 * 1024;

// Gives two lower-case hex digits per byte, 64 in all. The result is compared as a string with the
// `body_sha256` the controller logs, so case and padding matter: without the 02 a byte of 5 would
// add "5" and not "05".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The fake's pattern: byte i is i % 251.
std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  // The period of 251 does not divide the usual power-of-two chunk sizes, so a block that is lost,
  // repeated or swapped shows up. Byte 65536 is 65536 % 251 = 25, not 0 as at the start.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The names of a logged request, without the ones the client supplies itself.
std::vector<std::string> chosen_fields(const json& entry) {
  auto names = test::logged_header_names(entry);
  // Erasing keeps the order of the names that stay, so one comparison with a vector checks which
  // fields arrived, that there are no others, and their order. The names are matched in lower
  // case.
  std::erase_if(names, [](const std::string& name) {
    return name == "host" || name == "connection" || name == "content-length";
  });
  return names;
}

class CreateSidecarPorts : public ::testing::Test {
 protected:
  // The options come in through the constructor because `server_` is built from them at once; a
  // derived fixture that needs another router has to hand it up here. The default lets the fixture
  // be constructed without arguments, as TEST_F does.
  explicit CreateSidecarPorts(test::TestServer::Options options = test::fake_controller_options())
      : server_(std::move(options)) {}

  // The log is emptied after the start, so that whatever the start itself put there does not count
  // in a test's `requests()`.
  void SetUp() override {
    test::start_fake_controller(server_);
    test::reset_fake_controller_log();
  }
  void TearDown() override { test::stop_fake_controller(server_); }

  // Asks the add-on manager on each call, so it gives the token of the sidecar running now, and an
  // empty string when none is.
  std::string secret() {
    auto endpoint = addons::manager::running_sidecar_endpoint(*server_.state().addon_manager, "tarvo-create");
    return endpoint ? endpoint->token : std::string();
  }

  // The requests the controller got, in order.
  json requests() { return test::fake_controller_events("http"); }

  test::TestServer server_;
};

// --- Studio HTTP --------------------------------------------------------------

using CreateStudioSidecarPorts = CreateSidecarPorts;

TEST_F(CreateStudioSidecarPorts, TheControllerGetsOnlyWhatTheStudioNeeds) {
  // Of these five fields just Accept may reach the controller. The page's credentials, its browser
  // name and its referrer have to stop at the server.
  const auto answer = server_.request("GET", "/api/create/studio/abc/?x=1",
                                      {{"Authorization", "Bearer x"},
                                       {"Cookie", "c=1"},
                                       {"User-Agent", "browser"},
                                       {"Referer", "http://127.0.0.1/"},
                                       {"Accept", "application/json"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(*answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.json()["target"], "/studio/abc/?x=1");
  EXPECT_EQ(*answer.header("cache-control"), "no-store");
  EXPECT_EQ(*answer.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(*answer.header("x-content-type-options"), "nosniff");
  // `header()` gives a pointer that is null for an absent field, so comparing with nullptr is the
  // test for absence, while the lines above dereference fields that must be there.
  for (const char* absent : {"set-cookie", "location", "etag"}) EXPECT_EQ(answer.header(absent), nullptr) << absent;

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], "/studio/abc/?x=1");
  // The whole list is compared, so a new field sent to the controller fails here even if it is
  // harmless, and has to be added on purpose.
  EXPECT_EQ(chosen_fields(seen[0]),
            (std::vector<std::string>{"x-qrv-studio-prefix", "accept", "x-quillmarsh-sidecar-token"}));
  EXPECT_EQ(test::logged_header(seen[0], "x-qrv-studio-prefix"), "/api/create/studio/abc/");
  EXPECT_EQ(test::logged_header(seen[0], "accept"), "application/json");
  EXPECT_EQ(test::logged_header(seen[0], "x-quillmarsh-sidecar-token"), secret());
  // Rules out that the line before matched two empty strings: `secret()` is empty without a
  // running sidecar, and an absent field is logged as "".
  EXPECT_EQ(secret().size(), 64u);
}

TEST_F(CreateStudioSidecarPorts, FieldsGoInTheirOrderWithTheSecretLast) {
  // The page sends its fields in another order than they should arrive in, with one the proxy does
  // not know and a prefix of its own. X-Other has to vanish and the prefix has to be replaced by
  // the real one.
  const auto posted = server_.request("POST", "/api/create/studio/abc/upload?y",
                                      {{"X-Other", "1"},
                                       {"Range", "bytes=0-1"},
                                       {"Accept", "a/b"},
                                       {"Content-Type", "text/plain"},
                                       {"X-Qrv-Studio-Prefix", "/elsewhere/"}},
                                      "hello");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const auto bare = server_.request("PUT", "/api/create/studio/abc/empty");
  ASSERT_EQ(bare.status, 200) << bare.body;
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // The order is the proxy's, not the page's: Range was sent before Accept and Content-Type but
  // arrives after both.
  EXPECT_EQ(chosen_fields(seen[0]), (std::vector<std::string>{"x-qrv-studio-prefix", "content-type", "accept", "range",
                                                              "x-quillmarsh-sidecar-token"}));
  EXPECT_EQ(test::logged_header(seen[0], "x-qrv-studio-prefix"), "/api/create/studio/abc/");
  EXPECT_EQ(test::logged_header(seen[0], "range"), "bytes=0-1");
  // "hello" is five bytes. `chosen_fields` leaves content-length out, so the length of the body is
  // checked by what the controller counted.
  EXPECT_EQ(seen[0]["body_length"], 5);
  // Without the page's accept the client's own goes.
  EXPECT_EQ(chosen_fields(seen[1]),
            (std::vector<std::string>{"x-qrv-studio-prefix", "accept", "x-quillmarsh-sidecar-token"}));
  EXPECT_EQ(test::logged_header(seen[1], "accept"), "*/*");
  EXPECT_EQ(seen[1]["method"], "PUT");
  EXPECT_EQ(seen[1]["body_length"], 0);
}

TEST_F(CreateStudioSidecarPorts, RestsAndQueriesGoAsTheyCameAndNeverLeaveTheStudio) {
  struct Case {
    std::string method;
    std::string target;
    std::string upstream;  // empty: refused, nothing sent
  };
  // The studio's id is decoded on its way, %41%42 becoming AB, but the rest and the query keep
  // their escapes: a%2Fb stays a%2Fb, and a lone "?" stays too. Refused are dot-dot segments,
  // plain or escaped, an empty segment, and an escaped "?", "#", backslash or NUL. %2525 decodes
  // to %25, which could be decoded once more further on, so it is refused as well.
  const Case cases[] = {
      {"GET", "/api/create/studio/abc/", "/studio/abc/"},
      {"GET", "/api/create/studio/abc/?", "/studio/abc/?"},
      {"GET", "/api/create/studio/abc/ws/", "/studio/abc/ws/"},
      {"GET", "/api/create/studio/abc/wsx", "/studio/abc/wsx"},
      {"GET", "/api/create/studio/abc/assets/app.js", "/studio/abc/assets/app.js"},
      {"GET", "/api/create/studio/abc/a%2Fb?q=%20&r", "/studio/abc/a%2Fb?q=%20&r"},
      {"GET", "/api/create/studio/%41%42/x", "/studio/AB/x"},
      {"HEAD", "/api/create/studio/abc/x", "/studio/abc/x"},
      {"PATCH", "/api/create/studio/abc/x", "/studio/abc/x"},
      {"PROPFIND", "/api/create/studio/abc/x", "/studio/abc/x"},
      {"GET", "/api/create/studio/abc/..%2F..%2Fcreate%2Fconfig", ""},
      {"POST", "/api/create/studio/abc/..%2F", ""},
      {"GET", "/api/create/studio/abc/%2E%2E", ""},
      {"GET", "/api/create/studio/abc/a/../b", ""},
      {"GET", "/api/create/studio/abc/a//b", ""},
      {"GET", "/api/create/studio/abc/a%3Fb", ""},
      {"GET", "/api/create/studio/abc/a%23b", ""},
      {"GET", "/api/create/studio/abc/a%2525b", ""},
      {"GET", "/api/create/studio/abc/a%5Cb", ""},
      {"GET", "/api/create/studio/abc/a%00b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each case starts with an empty log, so the counts below speak of this request alone.
    test::reset_fake_controller_log();
    const auto answer = server_.request(c.method, c.target);
    if (c.upstream.empty()) {
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.json(), (json{{"detail", "This route is outside the studio."}}));
      // The status alone would not show that the refusal came before the request was passed on;
      // the empty log does.
      EXPECT_EQ(requests().size(), 0u);
      continue;
    }
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["target"], c.upstream);
    EXPECT_EQ(seen[0]["method"], c.method);
  }

  // A WebSocket handshake elsewhere than at "ws" is an ordinary request.
  test::reset_fake_controller_log();
  // The match is on the whole segment: "wsx" starts with "ws" but is not the socket. The request
  // is proxied as plain HTTP, and its upgrade fields must be dropped, or the controller could take
  // it for a handshake.
  const auto plain = server_.request("GET", "/api/create/studio/abc/wsx",
                                     {{"Connection", "Upgrade"},
                                      {"Upgrade", "websocket"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(plain.status, 200);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/studio/abc/wsx");
  for (const char* absent : {"upgrade", "sec-websocket-key", "sec-websocket-version"})
    EXPECT_EQ(test::logged_header(seen[0], absent), "") << absent;
}

TEST_F(CreateStudioSidecarPorts, ThePrefixAndTheBody) {
  struct Case {
    std::string sent;
    std::string arrives;
  };
  // A prefix from the request is kept only if it is the /remote form of the same studio's path,
  // which is what another server's relay produces. The second case names studio xyz and the fourth
  // has a "../" after the right start, so both fall back to the server's own prefix; the match
  // must therefore be exact, not by beginning.
  const Case cases[] = {
      {"/remote/api/create/studio/abc/", "/remote/api/create/studio/abc/"},
      {"/remote/api/create/studio/xyz/", "/api/create/studio/abc/"},
      {"/api/create/studio/abc/", "/api/create/studio/abc/"},
      {"/remote/api/create/studio/abc/../", "/api/create/studio/abc/"},
  };
  for (const auto& c : cases) {
    test::reset_fake_controller_log();
    const auto answer = server_.request("GET", "/api/create/studio/abc/p", {{"x-qrv-studio-prefix", c.sent}});
    ASSERT_EQ(answer.status, 200) << c.sent;
    EXPECT_EQ(test::logged_header(requests().at(0), "x-qrv-studio-prefix"), c.arrives) << c.sent;
  }

  test::reset_fake_controller_log();
  // 33,554,432 is 32 * 1024 * 1024, the largest upload that still passes. The same string with one
  // byte more is refused below, so the two requests pin the limit exactly.
  const std::string whole(33'554'432, 'b');
  const auto forwarded = server_.request("POST", "/api/create/studio/abc/upload", {}, whole);
  ASSERT_EQ(forwarded.status, 200) << forwarded.body.substr(0, 200);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body_length"], 33'554'432);
  // The log carries a hash of the body, not the body, so the content is compared by hashing the
  // sent bytes the same way.
  EXPECT_EQ(seen[0]["body_sha256"], sha256_hex(whole));

  test::reset_fake_controller_log();
  const auto refused = server_.request("POST", "/api/create/studio/abc/upload", {}, whole + "b");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (json{{"detail", "Studio upload is too large"}}));
  // An upload over the limit is turned away as a whole; the controller does not even see the start
  // of it.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(CreateStudioSidecarPorts, TheControllersAnswersAndFailures) {
  // The last segment of the path chooses the status the fake answers with. Its 404 is passed on
  // with its own body and type, not replaced by an error of the server.
  const auto missing = server_.request("GET", "/api/create/studio/abc/reply/404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "reply 404");
  EXPECT_EQ(*missing.header("content-type"), "text/plain");
  EXPECT_EQ(*missing.header("content-disposition"), "attachment; filename=\"r.txt\"");
  EXPECT_EQ(*missing.header("cache-control"), "no-store");
  EXPECT_EQ(missing.header("set-cookie"), nullptr);
  EXPECT_EQ(missing.header("location"), nullptr);

  // A status outside 100 to 999 reaches the page as 502, with the body.
  const auto odd = server_.request("GET", "/api/create/studio/abc/reply/099");
  EXPECT_EQ(odd.status, 502);
  EXPECT_EQ(odd.body, "reply 099");

  // A controller that takes its time is waited for.
  const auto slow = server_.request("GET", "/api/create/studio/abc/stall");
  EXPECT_EQ(slow.status, 200);

  // Running, but no longer reachable.
  ASSERT_EQ(test::http_request(test::FAKE_CONTROLLER_PORT, "POST", "/__fake/unlisten").status, 200);
  const auto unreachable = server_.request("GET", "/api/create/studio/abc/");
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_EQ(unreachable.json(), (json{{"detail", "Could not reach Tarvo Create"}}));
  // The output route meets the same failure but has its own text, so the two messages must not be
  // merged.
  const auto no_output = server_.request("GET", "/api/create/output/abc/def");
  EXPECT_EQ(no_output.status, 503);
  EXPECT_EQ(no_output.json(), (json{{"detail", "Could not load generation output"}}));
}

TEST_F(CreateStudioSidecarPorts, TheAddOnProxyPassesAWritersRequestWithoutItsToken) {
  {
    // The block destroys the connection handle before the request below is made, so the test does
    // not hold on to it while the server works.
    auto connection = server_.state().libraries.primary()->pool().get();
    connection->exec(
        "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write) VALUES "
        "(5, 'writer', 'x', 1, 'local_network', 1)");
  }
  // The claims repeat the id, name and access level of the row inserted above. They expire an hour
  // from now, and the token is made with this server's own `jwt_secret`; with another secret the
  // request would not count as the writer's.
  server::middleware::tokens::Claims claims{5, "writer", "local_network", true, std::time(nullptr) + 3600,
                                            std::nullopt, std::nullopt, std::nullopt};
  const auto token = server::middleware::tokens::encode_claims(claims, server_.state().jwt_secret);
  const auto answer = server_.request("GET", "/api/addons/tarvo-create/api/create/status",
                                      {{"Authorization", "Bearer " + token}}, {}, "192.168.1.20");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // The add-on route drops "/api/addons/tarvo-create" and the "/api" after it, so the controller
  // sees the same kind of path as from the create routes.
  EXPECT_EQ(seen[0]["target"], "/create/status");
  // An absent field is logged as "", so this says that the user's token did not travel on. The
  // controller knows the server by the sidecar token alone.
  EXPECT_EQ(test::logged_header(seen[0], "authorization"), "");
  EXPECT_EQ(test::logged_header(seen[0], "x-quillmarsh-sidecar-token"), secret());
}

// --- Output fetch -------------------------------------------------------------

using CreateOutputSidecarPorts = CreateSidecarPorts;

TEST_F(CreateOutputSidecarPorts, OutputsAreRelayedWithTheirOwnFields) {
  const auto image = server_.request("GET", "/api/create/output/S/O",
                                     {{"Range", "bytes=0-99"}, {"Authorization", "Bearer x"}, {"Cookie", "c=1"}});
  ASSERT_EQ(image.status, 200);
  // The eight bytes of the PNG signature, then the pattern from its start for 69,992 bytes, 70,000
  // in all. Range asked for 100 bytes, but this output answers 200 with everything, and the relay
  // passes that on without cutting it itself.
  EXPECT_EQ(image.body, std::string("\x89PNG\r\n\x1a\n", 8) + pattern(70'000 - 8));
  EXPECT_EQ(*image.header("content-type"), "image/png");
  EXPECT_EQ(*image.header("content-disposition"), "inline; filename=\"output.png\"");
  EXPECT_EQ(*image.header("cache-control"), "no-store");
  EXPECT_EQ(*image.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(*image.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(image.header("set-cookie"), nullptr);
  EXPECT_EQ(image.header("etag"), nullptr);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], "/create/sessions/S/outputs/O");
  EXPECT_EQ(chosen_fields(seen[0]), (std::vector<std::string>{"range", "x-quillmarsh-sidecar-token"}));
  EXPECT_EQ(test::logged_header(seen[0], "range"), "bytes=0-99");
  EXPECT_EQ(test::logged_header(seen[0], "x-quillmarsh-sidecar-token"), secret());

  test::reset_fake_controller_log();
  const auto head = server_.request("HEAD", "/api/create/output/S/O");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-type"), "image/png");
  seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // HEAD has to stay HEAD on the way; turned into a GET it would make the controller produce the
  // whole output for nothing.
  EXPECT_EQ(seen[0]["method"], "HEAD");

  // This output honours Range, so the 206 and its range fields have to come through unchanged.
  // Both ends count: 0-99 is 100 bytes.
  const auto ranged = server_.request("GET", "/api/create/output/S/ranged", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 100u);
  EXPECT_EQ(*ranged.header("content-range"), "bytes 0-99/70000");
  EXPECT_EQ(*ranged.header("accept-ranges"), "bytes");

  const auto missing = server_.request("GET", "/api/create/output/missing/O");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (json{{"detail", "Completed studio output not found."}}));
  EXPECT_EQ(*missing.header("content-type"), "application/json");
  EXPECT_EQ(*missing.header("cache-control"), "no-store");

  const std::string longest(128, 's');
  // Without this reset `requests().at(0)` would still be the HEAD request from above.
  test::reset_fake_controller_log();
  EXPECT_EQ(server_.request("GET", "/api/create/output/" + longest + "/O").status, 200);
  EXPECT_EQ(requests().at(0)["target"], "/create/sessions/" + longest + "/outputs/O");
  EXPECT_EQ(server_.request("GET", "/api/create/output/S/stalled").status, 200);
}

// --- The studio's socket -------------------------------------------------------

using Socket = websocket::stream<beast::tcp_stream>;

// Adds the page's side of a WebSocket, with blocking calls throughout, so a test reads as a
// sequence of steps. What the controller saw is taken from its log instead.
class CreateSocketSidecarPorts : public CreateSidecarPorts {
 protected:
  explicit CreateSocketSidecarPorts(test::TestServer::Options options = test::fake_controller_options())
      : CreateSidecarPorts(std::move(options)) {}

  // Opens a page socket; the handshake's answer in `answer`.
  boost::system::error_code open(Socket& socket, const std::string& target, websocket::response_type& answer,
                                 std::uint16_t port = 0) {
    // Port 0 stands for the server under test; the remote test passes the port of the relaying
    // server.
    if (port == 0) port = server_.port();
    beast::get_lowest_layer(socket).expires_after(60s);
    beast::get_lowest_layer(socket).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(socket).expires_never();
    // Runs on the handshake request before it is sent. It adds a subprotocol and a field of the
    // page's own, which let the handshake test show that neither reaches the controller and that
    // no subprotocol is answered.
    socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "chat");
      request.set("X-Page-Only", "1");
    }));
    // Beast's own default is 16 MiB, which would stop the 20 MiB message in this client. With 64
    // MiB here, a smaller message that fails was stopped by the relay.
    socket.read_message_max(64 * MiB);
    boost::system::error_code ec;
    // With an error code a refused handshake does not throw, and `answer` still holds the refusal
    // for the caller to look at.
    socket.handshake(answer, fmt::format("127.0.0.1:{}", port), target, ec);
    return ec;
  }

  static std::string read(Socket& socket, bool& text, boost::system::error_code& ec) {
    beast::flat_buffer buffer;
    socket.read(buffer, ec);
    // `got_text()` speaks of the message read last, so it has to be asked after the read.
    text = socket.got_text();
    return beast::buffers_to_string(buffer.data());
  }

  static void send(Socket& socket, std::string_view payload, bool text = true) {
    // The kind is a setting that stays on the stream, so it is set before each write; otherwise a
    // text message after a binary one would go out as binary.
    socket.text(text);
    socket.write(asio::buffer(payload.data(), payload.size()));
  }

  // Waits until the fake logged a Close; its code (null without one).
  json close_seen_by_controller() {
    json closes;
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that gives one back.
    EXPECT_TRUE(test::eventually([&] {
      closes = test::fake_controller_events("ws-close");
      return !closes.empty();
    }, 60s));
    // JSON null means a Close without a code, so a timeout gives a string instead and cannot pass
    // for one. Just the first Close is looked at, which is why callers in a loop or with several
    // parts empty the log first.
    return closes.empty() ? json("none logged") : closes[0]["code"];
  }

  asio::io_context io_;
};

TEST_F(CreateSocketSidecarPorts, TheHandshakeGoesUpstreamFirstAndAnswersWithoutSubprotocol) {
  Socket socket(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws?x=1", answer)) << answer;
  EXPECT_EQ(answer.result_int(), 101u);
  EXPECT_TRUE(beast::iequals(answer[beast::http::field::connection], "upgrade"));
  EXPECT_TRUE(beast::iequals(answer[beast::http::field::upgrade], "websocket"));
  // The page asked for "chat", and the answer must not name a subprotocol, since none was agreed
  // with the controller.
  EXPECT_EQ(answer.count(beast::http::field::sec_websocket_protocol), 0u);

  // A second connection shows that a path without a query stays without one, and gives another key
  // to compare with the first.
  Socket second(io_);
  websocket::response_type second_answer;
  ASSERT_FALSE(open(second, "/api/create/studio/abc/ws", second_answer));

  const auto opened = test::fake_controller_events("ws-open");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0]["target"], "/studio/abc/ws?x=1");
  // These are all the fields of the upstream handshake, in order. It is a new request made by the
  // server, so the host is the controller's and nothing of the page's own fields is left.
  EXPECT_EQ(test::logged_header_names(opened[0]),
            (std::vector<std::string>{"host", "connection", "upgrade", "sec-websocket-version", "sec-websocket-key",
                                      "x-qrv-studio-prefix", "x-quillmarsh-sidecar-token"}));
  EXPECT_EQ(test::logged_header(opened[0], "host"), "127.0.0.1:18009");
  EXPECT_EQ(test::logged_header(opened[0], "connection"), "Upgrade");
  EXPECT_EQ(test::logged_header(opened[0], "sec-websocket-version"), "13");
  EXPECT_EQ(test::logged_header(opened[0], "x-qrv-studio-prefix"), "/api/create/studio/abc/");
  EXPECT_EQ(test::logged_header(opened[0], "x-quillmarsh-sidecar-token"), secret());
  const auto first_key = test::logged_header(opened[0], "sec-websocket-key");
  // The key is 16 random bytes in base64: 16 bytes make six groups of four characters, 24 in all.
  // A key must be new for each connection, as the next line checks.
  EXPECT_EQ(first_key.size(), 24u);
  EXPECT_NE(first_key, test::logged_header(opened[1], "sec-websocket-key"));
  EXPECT_EQ(opened[1]["target"], "/studio/abc/ws");

  // Refusals of the controller, and a controller that drops the connection.
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The page can get these statuses because the server waits for the controller before it sends
  // its own 101; after a 101 there would be only a Close. Refusals keep their status and lose
  // their body, while a dropped connection becomes a 502 with text.
  const Case cases[] = {
      {"/api/create/studio/abc/ws?refuse=403", 403, ""},
      {"/api/create/studio/abc/ws?refuse=404", 404, ""},
      {"/api/create/studio/abc/ws?drop=1", 502, "Creation connection unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Socket refused(io_);
    websocket::response_type refusal;
    // Beast reports this error for an answer other than 101, whatever its status, so the status is
    // checked on its own.
    EXPECT_EQ(open(refused, c.target, refusal), websocket::error::upgrade_declined);
    EXPECT_EQ(refusal.result_int(), c.status);
    EXPECT_EQ(refusal.body(), c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(refusal[beast::http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST_F(CreateSocketSidecarPorts, MessagesKeepTheirKindAndContentBothWays) {
  Socket socket(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws?pong=0", answer)) << answer;
  int pongs = 0;
  // Beast calls this from inside a read, so a Pong is counted only while the test reads a message.
  socket.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });

  struct Case {
    std::string payload;
    bool text;
  };
  // The binary case gives its length, since the string would otherwise end at its first NUL and be
  // empty. Empty messages of both kinds must arrive as messages too and not be skipped.
  const Case cases[] = {
      {"hello", true}, {std::string("\x00\x01\xff", 3), false}, {"", true}, {"", false}, {std::string(300'000, 'z'), true},
  };
  for (const auto& c : cases) {
    send(socket, c.payload, c.text);
    bool text = false;
    boost::system::error_code ec;
    EXPECT_EQ(read(socket, text, ec), c.payload);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(text, c.text);
  }

  // A Ping reaches the controller, and the page gets a Pong even though this
  // controller answers none.
  socket.ping(websocket::ping_data("p"));
  // This gives the read below something to return with. The Pong is taken in on the way to that
  // message.
  send(socket, "after the ping");
  bool text = false;
  boost::system::error_code ec;
  EXPECT_EQ(read(socket, text, ec), "after the ping");
  EXPECT_GE(pongs, 1);
  json pings;
  // The Ping is logged by another process at its own pace, so the log is asked repeatedly rather
  // than once.
  EXPECT_TRUE(test::eventually([&] {
    pings = test::fake_controller_events("ws-ping");
    return !pings.empty();
  }));
  ASSERT_FALSE(pings.empty());
  // The payload is logged in hex, and "p" is the byte 0x70.
  EXPECT_EQ(pings[0]["payload"], "70");

  // What the controller sends unasked reaches the page in its order.
  send(socket, "!burst 200 65536");
  for (int i = 0; i < 200; ++i) {
    const auto message = read(socket, text, ec);
    ASSERT_FALSE(ec) << i;
    ASSERT_EQ(message.substr(0, message.find(':')), std::to_string(i));
    ASSERT_EQ(message.size(), 65'536u);
  }
}

TEST_F(CreateSocketSidecarPorts, SizeLimitsOfBothSides) {
  struct Case {
    const char* name;
    std::string page_sends;          // a command or a message of this length ("size:N")
    std::optional<std::size_t> page_gets;  // the length of the message back; nothing: the relay ends
  };
  // The page may send 16 MiB (16,777,216 bytes) and not one more. From the controller the frame
  // and the whole message have separate limits: 20 MiB passes as two frames of 10 MiB but not as
  // one, and 64 MiB + 1 fails although its frames are only 8 MiB.
  const Case cases[] = {
      {"16 MiB from the page", "size:16777216", 16'777'216},
      {"20 MiB from the controller in two frames", "!frames 2 20971520 10485760", 20'971'520},
      {"16 MiB + 1 from the page", "size:16777217", std::nullopt},
      {"20 MiB from the controller in one frame", "!frames 2 20971520 20971520", std::nullopt},
      {"64 MiB + 1 from the controller", "!frames 2 67108865 8388608", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_fake_controller_log();
    Socket socket(io_);
    websocket::response_type answer;
    ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws", answer)) << answer;
    boost::system::error_code write_error;
    if (c.page_sends.starts_with("size:")) {
      const std::string message(std::stoul(c.page_sends.substr(5)), 'm');
      socket.text(true);
      // The relay may end while this message is still being written. The error code keeps that
      // from throwing, so the test goes on to the read, which shows how the relay ended.
      socket.write(asio::buffer(message), write_error);
    } else {
      send(socket, c.page_sends);
    }
    bool text = false;
    boost::system::error_code ec;
    const auto message = read(socket, text, ec);
    if (c.page_gets) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(message.size(), *c.page_gets);
      if (!c.page_sends.starts_with("size:")) {
        // Comparing the content shows that the frames were joined in order; the length alone would
        // not.
        EXPECT_EQ(message, pattern(*c.page_gets));
      }
      socket.close(websocket::close_code::normal);
      continue;
    }
    // The relay ended: a Close without status code to both sides.
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(socket.reason().code, websocket::close_code::none);
    EXPECT_EQ(close_seen_by_controller(), json());
  }
}

// The rule in the four parts is that no close code crosses the relay. The side that closes gets
// its own code back as the answer, and the other side gets a Close without a code, whether the
// first one closed properly or vanished.
TEST_F(CreateSocketSidecarPorts, WhatEachSideSeesAtTheEnd) {
  {
    SCOPED_TRACE("the page closes with 4000");
    test::reset_fake_controller_log();
    Socket socket(io_);
    websocket::response_type answer;
    ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws", answer));
    websocket::close_reason bye;
    bye.code = 4000;
    bye.reason = "page bye";
    boost::system::error_code ec;
    socket.close(bye, ec);  // returns with the answer to this Close
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(socket.reason().code, 4000);
    // The page's 4000 was answered to the page, but the controller gets null: a Close with no code
    // and no reason.
    EXPECT_EQ(close_seen_by_controller(), json());
  }
  {
    SCOPED_TRACE("the controller closes with 1011");
    test::reset_fake_controller_log();
    Socket socket(io_);
    websocket::response_type answer;
    ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws", answer));
    send(socket, "!close 1011 backend gone");
    bool text = false;
    boost::system::error_code ec;
    read(socket, text, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(socket.reason().code, websocket::close_code::none);
    // Its own Close was answered with its code.
    json closes;
    EXPECT_TRUE(test::eventually([&] {
      closes = test::fake_controller_events("ws-close");
      return !closes.empty();
    }));
    ASSERT_FALSE(closes.empty());
    // The logged Close is the answer the controller received, so its code is the 1011 it sent,
    // while the page above saw none.
    EXPECT_EQ(closes[0]["code"], 1011);
  }
  {
    SCOPED_TRACE("the controller drops its connection");
    test::reset_fake_controller_log();
    Socket socket(io_);
    websocket::response_type answer;
    ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws", answer));
    send(socket, "!drop");
    bool text = false;
    boost::system::error_code ec;
    read(socket, text, ec);
    // The controller left without a Close, yet the page gets a proper one and not a broken
    // connection.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(socket.reason().code, websocket::close_code::none);
  }
  {
    SCOPED_TRACE("the page hangs up after the 101");
    test::reset_fake_controller_log();
    Socket socket(io_);
    websocket::response_type answer;
    ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws", answer));
    // Closes the TCP connection underneath, so no Close frame is sent, as when a tab or a network
    // goes away.
    beast::get_lowest_layer(socket).close();
    EXPECT_EQ(close_seen_by_controller(), json());
  }
}

// --- Write stall ----------------------------------------------------------------

test::TestServer::Options stalling_options() {
  // Starts from the usual options and changes only the router, which gets the create routes with a
  // one-second stall limit and the add-on routes. With so short a limit the relay ends well within
  // the 60 seconds that `close_seen_by_controller` waits.
  auto options = test::fake_controller_options();
  options.router = [](const std::shared_ptr<app::AppState>&) {
    routes::create::WebSocketProxyOptions socket;
    socket.relay.write_stall_limit = 1s;
    server::Router router;
    routes::create::mount(router, socket);
    router.mount("/api/addons", routes::addons::router());
    return router;
  };
  return options;
}

class CreateStallSidecarPorts : public CreateSocketSidecarPorts {
 protected:
  CreateStallSidecarPorts() : CreateSocketSidecarPorts(stalling_options()) {}
};

TEST_F(CreateStallSidecarPorts, APageThatStopsReadingEndsTheRelay) {
  Socket socket(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(socket, "/api/create/studio/abc/ws", answer)) << answer;
  // 60 MB toward a page that reads nothing: the relay's write to it stops
  // moving once the connection's buffers are full.
  send(socket, "!frames 2 60000000 1048576");
  // Checked on the controller's side alone, since a read by the page would set the stalled write
  // moving again.
  EXPECT_EQ(close_seen_by_controller(), json());
}

// --- Through another server's /remote relay ------------------------------------

class CreateRemoteSidecarPorts : public CreateSocketSidecarPorts {
 protected:
  // Built after `server_` but before SetUp starts the controller, so the lines logged during that
  // start, when the secret is in use, are searched too.
  test::LogCapture logs_;
  test::TestServer relay_;
};

TEST_F(CreateRemoteSidecarPorts, AStudioOfAnotherServerThroughItsRelay) {
  // `relay_` now forwards its /remote paths to `server_`, which has the controller. The page talks
  // to `relay_` alone, so each request passes two servers.
  server::set_remote_proxy(relay_.state(), fmt::format("http://127.0.0.1:{}", server_.port()), std::nullopt,
                           "relay-token", std::nullopt);
  const auto page = relay_.request("GET", "/remote/api/create/studio/abc/assets/app.js?v=2");
  ASSERT_EQ(page.status, 200) << page.body;
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/studio/abc/assets/app.js?v=2");
  // The prefix keeps "/remote" because that is where the page finds the studio. `server_` accepts
  // it since it names the same studio; its own prefix would lead the page to paths on `relay_`
  // without the relay.
  EXPECT_EQ(test::logged_header(seen[0], "x-qrv-studio-prefix"), "/remote/api/create/studio/abc/");
  EXPECT_EQ(test::logged_header(seen[0], "authorization"), "");

  Socket socket(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(socket, "/remote/api/create/studio/abc/ws?x=1", answer, relay_.port())) << answer;
  // The echo has to pass both relays in each direction, so one message checks the whole chain.
  send(socket, "through two relays");
  bool text = false;
  boost::system::error_code ec;
  EXPECT_EQ(read(socket, text, ec), "through two relays");
  const auto opened = test::fake_controller_events("ws-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["target"], "/studio/abc/ws?x=1");
  EXPECT_EQ(test::logged_header(opened[0], "x-qrv-studio-prefix"), "/remote/api/create/studio/abc/");
  EXPECT_EQ(test::logged_header(opened[0], "authorization"), "");
  socket.close(websocket::close_code::normal);

  // The relay's token stays with the server it was meant for, and the
  // controller's secret reaches no log line.
  EXPECT_EQ(test::fake_controller_log().dump().find("relay-token"), std::string::npos);
  const auto controller_secret = secret();
  // Searching for an empty string finds it at position 0 in every line, so without a secret the
  // loop below would fail for the wrong reason.
  ASSERT_FALSE(controller_secret.empty());
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.message.find(controller_secret), std::string::npos) << line.message;
}

}  // namespace
}  // namespace quillmarsh
