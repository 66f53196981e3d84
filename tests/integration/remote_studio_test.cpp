// The creation studio seen from another server: two harness servers in this
// process, A whose /remote relay points at B, and B running the stand-in
// creation controller (tests/support/fake_create_controller) as its
// `tarvo-create` through the program's own add-on start on a port found free.
// A page on A reaches B's controller through both relays; B's controller
// secret stays on B, and A's credential for B stays off B's controller.
#include "support/fake_create_controller.h"
#include "support/log_capture.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "app/state.h"
#include "routes/remote_proxy.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

// A's credential for B: distinctive, so any copy of it is found.
constexpr std::string_view BEARER = "a-to-b-bearer-7f3c91";

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
  std::string lowered;
  for (const char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

using PageSocket = websocket::stream<beast::tcp_stream>;

class RemoteStudio : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = std::make_unique<test::FakeCreateControllerServer>();
    b_ = &controller_->server();
    const auto started = controller_->start();
    ASSERT_EQ(started.status, 200) << started.body;
    a_ = std::make_unique<test::TestServer>();
    // From A's configuration on: the command that points A at B logs, and
    // neither B's secret nor A's credential may be among what follows.
    log_ = std::make_unique<test::LogCapture>();
    ASSERT_EQ(server::set_remote_proxy(a_->state(), fmt::format("http://127.0.0.1:{}", b_->port()), std::nullopt,
                                       std::string(BEARER), std::nullopt),
              std::nullopt);
  }

  std::string secret() { return controller_->secret(); }
  std::vector<json> controller_log() { return controller_->requests(); }
  static Fields sent_fields(const json& entry) { return test::FakeCreateControllerServer::sent_fields(entry); }

  static std::string field(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
      if (key == name) return value;
    return {};
  }

  // Opens a page WebSocket on A; the handshake's answer in `answer`.
  boost::system::error_code open(PageSocket& socket, const std::string& target, websocket::response_type& answer) {
    beast::get_lowest_layer(socket).expires_after(30s);
    beast::get_lowest_layer(socket).connect({asio::ip::make_address("127.0.0.1"), a_->port()});
    boost::system::error_code ec;
    socket.handshake(answer, fmt::format("127.0.0.1:{}", a_->port()), target, ec);
    return ec;
  }

  // One text message there and back on an open socket.
  static std::string round_trip(PageSocket& socket, const std::string& text, bool& got_text) {
    socket.text(true);
    socket.write(asio::buffer(text));
    beast::flat_buffer buffer;
    socket.read(buffer);
    got_text = socket.got_text();
    return beast::buffers_to_string(buffer.data());
  }

  std::unique_ptr<test::FakeCreateControllerServer> controller_;
  test::TestServer* b_ = nullptr;
  std::unique_ptr<test::TestServer> a_;
  std::unique_ptr<test::LogCapture> log_;
  asio::io_context io_;
};

TEST_F(RemoteStudio, AStudioPathOnAReachesBsControllerWithTheRemotePrefix) {
  const auto answer = a_->request("GET", "/remote/api/create/studio/abc/x?y=1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto entries = controller_log();
  ASSERT_EQ(entries.size(), 1u);
  const auto& seen = entries.back();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/studio/abc/x");
  EXPECT_EQ(seen["query"], "y=1");
  const auto fields = sent_fields(seen);
  ASSERT_FALSE(fields.empty());
  // B kept the page's prefix, since it is the /remote form of this session:
  // the studio's links then lead back through A.
  EXPECT_EQ(fields.front(),
            std::make_pair(std::string("x-qrv-studio-prefix"), std::string("/remote/api/create/studio/abc/")));
  EXPECT_EQ(field(fields, "x-quillmarsh-sidecar-token"), secret());
  // The page got what the controller answered.
  EXPECT_EQ(answer.json()["path"], "/studio/abc/x");
}

TEST_F(RemoteStudio, APageSocketThroughAReachesBsControllerAndATextRoundTrips) {
  PageSocket socket(io_);
  websocket::response_type answer;
  ASSERT_FALSE(open(socket, "/remote/api/create/studio/abc/ws?clientId=tarvo-create-abc", answer)) << answer;

  bool got_text = false;
  EXPECT_EQ(round_trip(socket, "hello studio", got_text), "hello studio");
  EXPECT_TRUE(got_text);
  const std::string longer(70'000, 'q');  // longer than a frame's short lengths
  EXPECT_EQ(round_trip(socket, longer, got_text), longer);
  EXPECT_TRUE(got_text);

  const auto entries = controller_log();
  ASSERT_EQ(entries.size(), 1u);
  const auto& seen = entries.back();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/studio/abc/ws");
  EXPECT_EQ(seen["query"], "clientId=tarvo-create-abc");
  const auto fields = sent_fields(seen);
  EXPECT_EQ(lower(field(fields, "upgrade")), "websocket");
  EXPECT_EQ(field(fields, "x-qrv-studio-prefix"), "/remote/api/create/studio/abc/");
  EXPECT_EQ(field(fields, "x-quillmarsh-sidecar-token"), secret());

  boost::system::error_code ec;
  socket.close(websocket::close_code::normal, ec);  // returns once the close came back
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(RemoteStudio, BsSecretStaysOnBAndAsCredentialStaysOffBsController) {
  const auto token = secret();
  ASSERT_FALSE(token.empty());

  // Answers whose content the controller makes without echoing the request:
  // nothing in them may carry the secret.
  std::vector<test::HttpResponse> answers;
  for (const char* rest : {"reply/200", "reply/404", "reply/500", "assets/app.js"}) {
    answers.push_back(a_->request("GET", fmt::format("/remote/api/create/studio/abc/{}", rest),
                                  {{"Authorization", "Bearer page-own"}}));
  }
  EXPECT_EQ(answers[0].status, 200) << answers[0].body;
  EXPECT_EQ(answers[1].status, 404) << answers[1].body;
  // The echo on assets/app.js does carry what the controller got, the secret
  // included, by the stand-in's own choice; its headers still must not.
  const auto echoed = answers.back();
  answers.pop_back();
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  for (const auto& [name, value] : echoed.headers) {
    EXPECT_EQ(value.find(token), std::string::npos) << name;
  }
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.body.find(token), std::string::npos) << answer.body;
    for (const auto& [name, value] : answer.headers) {
      EXPECT_EQ(value.find(token), std::string::npos) << name;
      EXPECT_EQ(name.find(token), std::string::npos) << name;
    }
  }

  {
    PageSocket socket(io_);
    websocket::response_type handshake;
    ASSERT_FALSE(open(socket, "/remote/api/create/studio/abc/ws", handshake)) << handshake;
    for (const auto& header : handshake) {
      EXPECT_EQ(std::string(header.value()).find(token), std::string::npos) << header.name_string();
    }
    bool got_text = false;
    EXPECT_EQ(round_trip(socket, "ping", got_text), "ping");
    boost::system::error_code ec;
    socket.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Both servers log into this one process's capture, so this covers A's
  // lines and B's alike (B's add-on start came before it).
  const auto lines = log_->lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(token), std::string::npos) << line.target << ": " << line.message;
    EXPECT_EQ(line.message.find(std::string(BEARER)), std::string::npos) << line.target << ": " << line.message;
  }

  // Every request the controller got, the socket's handshake included:
  // the secret arrived, A's credential and the page's own did not.
  const auto entries = controller_log();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.back()["path"], "/studio/abc/ws");
  for (const auto& entry : entries) {
    const auto fields = sent_fields(entry);
    EXPECT_EQ(field(fields, "x-quillmarsh-sidecar-token"), token) << entry.dump();
    EXPECT_EQ(field(fields, "authorization"), "") << entry.dump();
    for (const auto& [name, value] : fields) {
      EXPECT_EQ(value.find(std::string(BEARER)), std::string::npos) << name;
      EXPECT_EQ(value.find("page-own"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace quillmarsh
