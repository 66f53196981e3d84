// The creation studio seen from another server: two harness servers in this
// process, A whose /remote relay points at B, and B running the stand-in
// creation controller (tests/support/fake_create_controller) as its
// `tarvo-create` through the program's own add-on start on a port found free.
// A page on A reaches B's controller through both relays; B's controller
// secret stays on B, and A's credential for B stays off B's controller.
#include "support/addon_fixture.h"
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

constexpr std::string_view CREATION = "tarvo-create";
// A's credential for B: distinctive, so any copy of it is found.
constexpr std::string_view BEARER = "a-to-b-bearer-7f3c91";

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
  std::string lowered;
  for (const char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// The add-on folder of `tarvo-create` with the stand-in controller in place
// of the fixture sidecar.
void make_fake_controller(const fs::path& data_dir) {
  const auto dir = test::make_fixture_addon(data_dir, CREATION);
  const auto source = test::fixture_sidecar_source().parent_path() / "fake_create_controller" / "uvicorn";
  for (const auto& entry : fs::directory_iterator(dir / "venv" / "lib")) {
    if (!entry.path().filename().string().starts_with("python")) continue;
    fs::copy(source, entry.path() / "site-packages" / "uvicorn",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

using PageSocket = websocket::stream<beast::tcp_stream>;

class RemoteStudio : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    b_ = std::make_unique<test::TestServer>(test::TestServer::Options{
        .prepare = [](const fs::path& data_dir) { make_fake_controller(data_dir); },
        .addon_options =
            [this](addons::manager::ManagerOptions& options) {
              options.sidecar_port = [this](std::string_view) { return port_.load(); };
            }});
    const auto started = b_->request("POST", fmt::format("/api/addons/{}/start", CREATION));
    ASSERT_EQ(started.status, 200) << started.body;
    started_ = true;
    a_ = std::make_unique<test::TestServer>();
    // From A's configuration on: the command that points A at B logs, and
    // neither B's secret nor A's credential may be among what follows.
    log_ = std::make_unique<test::LogCapture>();
    ASSERT_EQ(server::set_remote_proxy(a_->state(), fmt::format("http://127.0.0.1:{}", b_->port()), std::nullopt,
                                       std::string(BEARER), std::nullopt),
              std::nullopt);
  }

  void TearDown() override {
    if (b_ && started_) b_->request("POST", fmt::format("/api/addons/{}/stop", CREATION));
  }

  std::string secret() {
    const auto running = addons::manager::running_sidecar_endpoint(*b_->state().addon_manager, CREATION);
    return running ? running->token : std::string();
  }

  // Every request B's controller got, in order.
  std::vector<json> controller_log() {
    std::vector<json> lines;
    std::ifstream in(b_->data_dir() / "addons" / std::string(CREATION) / "requests.log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
  }

  // The fields the controller got, less those the client frames the
  // request with.
  static Fields sent_fields(const json& entry) {
    Fields fields;
    for (const auto& pair : entry["headers"]) {
      const auto name = lower(pair[0].get<std::string>());
      if (name == "host" || name == "content-length" || name == "connection") continue;
      fields.emplace_back(name, pair[1].get<std::string>());
    }
    return fields;
  }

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

  std::atomic<std::uint16_t> port_{0};
  std::unique_ptr<test::TestServer> b_;
  std::unique_ptr<test::TestServer> a_;
  bool started_ = false;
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
