// The studio and output routes under /api/create in front of a stand-in
// creation controller (tests/support/fake_create_controller), started by
// the program's own add-on start as `tarvo-create` on a port found free for
// each start. What reached the controller comes from its request log.
#include "support/fake_create_controller.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "server/middleware/access_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Also the name of the add-on's folder under addons in the data directory, where one test writes
// its release file.
constexpr std::string_view CREATION = "tarvo-create";
// An upper limit, not a pause: it is passed along with the text to wait for.
constexpr auto ANSWER_WAIT = std::chrono::seconds(30);
// 32 × 1,024 × 1,024 bytes, which is 32 MiB. The limit is inclusive: a body of exactly this length
// is forwarded, and one byte more is refused.
constexpr std::size_t UPLOAD_LIMIT = 33'554'432;

// Compared with parsed answers, so spacing in the body plays no part.
json detail(std::string_view text) { return json{{"detail", text}}; }

class CreateStudioRoutes : public ::testing::Test {
 protected:
  // With false the program's server runs and the add-on stays stopped. The assertion leaves only
  // this function when the start fails; the calling test goes on, and its own checks then fail.
  void serve(bool start_controller) {
    controller_ = std::make_unique<test::FakeCreateControllerServer>();
    server_ = &controller_->server();
    if (!start_controller) return;
    const auto started = controller_->start();
    ASSERT_EQ(started.status, 200) << started.body;
  }

  std::string secret() { return controller_->secret(); }
  std::vector<json> controller_log() { return controller_->requests(); }

  // An empty log gives a null value, so the checks on its members fail in the ordinary way; back()
  // on an empty vector would be undefined.
  json last_request() {
    const auto lines = controller_log();
    return lines.empty() ? json() : lines.back();
  }

  static test::FakeCreateControllerServer::Fields sent_fields(const json& entry) {
    return test::FakeCreateControllerServer::sent_fields(entry);
  }

  // The pointers are asserted before they are followed, and an assertion of this kind needs a
  // function that returns void. The three nullptr checks hold for every answer passed in: no
  // cookie, redirect or entity tag reaches the page.
  static void expect_fixed_headers(const test::HttpResponse& answer) {
    ASSERT_NE(answer.header("cache-control"), nullptr);
    EXPECT_EQ(*answer.header("cache-control"), "no-store");
    ASSERT_NE(answer.header("referrer-policy"), nullptr);
    EXPECT_EQ(*answer.header("referrer-policy"), "no-referrer");
    ASSERT_NE(answer.header("x-content-type-options"), nullptr);
    EXPECT_EQ(*answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("set-cookie"), nullptr);
    EXPECT_EQ(answer.header("location"), nullptr);
    EXPECT_EQ(answer.header("etag"), nullptr);
  }

  // The answer to a head that declares a body of `length` bytes and sends none.
  std::string answer_to_head_alone(std::string_view method, std::string_view target, std::size_t length) {
    // A raw socket, because an HTTP client would send the body it declares. A server that waits
    // for that body never answers, and the wait then runs out. Reading stops at "}", the end of
    // the JSON answer.
    test::RawSocket socket(server_->port());
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a string.
    EXPECT_TRUE(socket.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", method,
                                        target, server_->port(), length)));
    return socket.receive(ANSWER_WAIT, std::string("}"));
  }

  std::unique_ptr<test::FakeCreateControllerServer> controller_;
  // Points into controller_, which owns the server, and is valid only as long as that lives.
  test::TestServer* server_ = nullptr;
};

// A well-formed target gets 503 here because nothing runs behind it. A 400 or 403 therefore proves
// that the path was checked before the controller was looked for.
TEST_F(CreateStudioRoutes, WithTheControllerStoppedTheHeadDecides) {
  serve(false);
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* text;
  };
  // One character more than an id may have; the table also holds an id of 128, which passes the
  // check and gets 503.
  const std::string long_id(129, 'a');
  // Ids are decoded before they are checked: %41%42 is AB and passes, while a%20b holds a blank
  // and is refused, as are a dot and an empty id.
  const Case cases[] = {
      {"GET", "/api/create/output/abc/def", 503, "Tarvo Create is not running"},
      {"HEAD", "/api/create/output/abc/def", 503, ""},
      {"GET", "/api/create/output/abc/d.f", 400, "Invalid generation output"},
      {"GET", "/api/create/output/a%20b/def", 400, "Invalid generation output"},
      {"GET", "/api/create/output/abc/" + long_id, 400, "Invalid generation output"},
      {"GET", "/api/create/output/abc/", 400, "Invalid generation output"},
      {"GET", "/api/create/output//def", 400, "Invalid generation output"},
      {"GET", "/api/create/studio/a.b/", 400, "Invalid studio capability"},
      {"POST", "/api/create/studio/a%20b/x", 400, "Invalid studio capability"},
      {"GET", "/api/create/studio/" + long_id + "/", 400, "Invalid studio capability"},
      {"GET", "/api/create/studio//x", 400, "Invalid studio capability"},
      {"GET", "/api/create/studio/abc/", 503, "Tarvo Create is not running"},
      {"GET", "/api/create/studio/%41%42/", 503, "Tarvo Create is not running"},
      {"GET", "/api/create/studio/" + std::string(128, 'a') + "/", 503, "Tarvo Create is not running"},
      {"PUT", "/api/create/studio/abc/assets/app.js", 503, "Tarvo Create is not running"},
      {"GET", "/api/create/studio/abc/ws", 503, "Tarvo Create is not running"},
      {"GET", "/api/create/studio/abc/..%2F..%2Fcreate%2Fconfig", 403, "This route is outside the studio."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const auto answer = server_->request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    // An answer to HEAD has no body, so only its status can be compared.
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(answer.json(), detail(c.text));
    }
  }
}

TEST_F(CreateStudioRoutes, RefusalsComeBeforeTheBody) {
  serve(false);
  // A million bytes is well within the upload limit, so the declared length is not what gets
  // refused here.
  const auto invalid = answer_to_head_alone("POST", "/api/create/studio/a.b/upload", 1'000'000);
  EXPECT_TRUE(invalid.starts_with("HTTP/1.1 400")) << invalid;
  EXPECT_NE(invalid.find(R"({"detail":"Invalid studio capability"})"), std::string::npos) << invalid;
  // The rest decodes to a/../../x, which climbs above the studio. The controller is stopped as
  // well, yet the answer is 403 and not 503.
  const auto outside = answer_to_head_alone("POST", "/api/create/studio/abc/a%2F..%2F..%2Fx", 1'000'000);
  EXPECT_TRUE(outside.starts_with("HTTP/1.1 403")) << outside;
  EXPECT_NE(outside.find(R"({"detail":"This route is outside the studio."})"), std::string::npos) << outside;
  const auto stopped = answer_to_head_alone("POST", "/api/create/studio/abc/upload", 1'000'000);
  EXPECT_TRUE(stopped.starts_with("HTTP/1.1 503")) << stopped;
  EXPECT_NE(stopped.find(R"({"detail":"Tarvo Create is not running"})"), std::string::npos) << stopped;
  // Past the upload limit the connection refuses the declared length itself.
  const auto too_long = answer_to_head_alone("POST", "/api/create/studio/abc/upload", UPLOAD_LIMIT + 2);
  EXPECT_TRUE(too_long.starts_with("HTTP/1.1 413")) << too_long;
}

TEST_F(CreateStudioRoutes, ACrossSitePostIsRefusedBeforeTheBody) {
  serve(false);
  // The controller is stopped, so this target would otherwise get 503; the check of the origin
  // comes first.
  const auto answer = server_->request("POST", "/api/create/studio/abc/x", {{"Origin", "https://elsewhere.example"}},
                                       "{}");
  EXPECT_EQ(answer.status, 403);
  EXPECT_NE(answer.body.find("Cross-origin request refused"), std::string::npos) << answer.body;
}

TEST_F(CreateStudioRoutes, TheStudioGetsOnlyWhatItNeeds) {
  serve(true);
  // Of the five headers only Accept and Range are passed on. Authorization, Cookie and User-Agent
  // stay behind, and a bearer value that is no real token does not stop the request.
  const auto answer = server_->request("GET", "/api/create/studio/abc/?x=1",
                                       {{"Authorization", "Bearer x"}, {"Cookie", "c=1"}, {"Accept", "text/html"},
                                        {"User-Agent", "page"}, {"Range", "bytes=0-1"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_NE(answer.header("content-type"), nullptr);
  EXPECT_EQ(*answer.header("content-type"), "application/json");
  expect_fixed_headers(answer);
  const auto seen = answer.json();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/studio/abc/");
  EXPECT_EQ(seen["query"], "x=1");
  // Compared as a whole and in order: the prefix first, then the headers passed on, and the secret
  // last. Any additional field would fail the comparison.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"x-qrv-studio-prefix", "/api/create/studio/abc/"},
      {"accept", "text/html"},
      {"range", "bytes=0-1"},
      {"x-quillmarsh-sidecar-token", secret()}};
  EXPECT_EQ(sent_fields(seen), expected);
}

TEST_F(CreateStudioRoutes, ThePrefixIsKeptOnlyForTheSameSessionSeenFromAnotherServer) {
  serve(true);
  // The incoming prefix ends in the path of this same session, abc, and is kept with its /remote
  // in front.
  const auto remote = server_->request("GET", "/api/create/studio/abc/x",
                                       {{"x-qrv-studio-prefix", "/remote/api/create/studio/abc/"}});
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(sent_fields(remote.json()).front(),
            std::make_pair(std::string("x-qrv-studio-prefix"), std::string("/remote/api/create/studio/abc/")));
  // Here the prefix names session xyz while the request is for abc, so it is dropped and the
  // server's own is put in its place.
  const auto other = server_->request("GET", "/api/create/studio/abc/x",
                                      {{"x-qrv-studio-prefix", "/remote/api/create/studio/xyz/"}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(sent_fields(other.json()).front(),
            std::make_pair(std::string("x-qrv-studio-prefix"), std::string("/api/create/studio/abc/")));
}

TEST_F(CreateStudioRoutes, UploadsUpTo32MiBAreForwardedWhole) {
  serve(true);
  const auto whole = server_->request("POST", "/api/create/studio/abc/upload", {{"Content-Type", "image/png"}},
                                      std::string(UPLOAD_LIMIT, 'u'));
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_EQ(whole.json()["body_length"], UPLOAD_LIMIT);
  // Index 1, since the prefix always takes the first place.
  EXPECT_EQ(sent_fields(whole.json())[1], std::make_pair(std::string("content-type"), std::string("image/png")));
  // Remembered so that the equal count afterwards shows that the oversized body caused no request
  // to the controller.
  const auto before = controller_log().size();
  const auto over = server_->request("POST", "/api/create/studio/abc/upload", {}, std::string(UPLOAD_LIMIT + 1, 'u'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json(), detail("Studio upload is too large"));
  EXPECT_EQ(controller_log().size(), before);
  // An empty body goes on as one, and any method does.
  const auto empty = server_->request("PROPFIND", "/api/create/studio/abc/x");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["method"], "PROPFIND");
  EXPECT_EQ(empty.json()["body_length"], 0);
}

TEST_F(CreateStudioRoutes, OnlyRestsInsideTheStudioReachTheController) {
  serve(true);
  // Besides plain climbing these hide a character that would change the path once decoded: %3F is
  // ?, %23 is #, %5C is a backslash and %00 a null byte. a%2525b decodes to a%25b, which still
  // holds an escape that a second decoding would open.
  for (const char* rest : {"..%2F", "%2E%2E", "a/../b", "a//b", "a%3Fb", "a%23b", "a%2525b", "a%5Cb", "a%00b",
                           "..%2F..%2Fcreate%2Fconfig", "%2Fcreate"}) {
    SCOPED_TRACE(rest);
    const auto answer = server_->request("POST", fmt::format("/api/create/studio/abc/{}", rest), {}, "{}");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), detail("This route is outside the studio."));
  }
  // An escape alone is no reason to refuse: a%2Fb decodes to a/b and stays inside. The empty rest
  // is the studio's own page, and "ws/" and "wsx" are ordinary paths.
  for (const char* rest : {"ws/", "wsx", "", "assets/app.js", "a%2Fb", "a%20b"}) {
    SCOPED_TRACE(rest);
    const auto answer = server_->request("GET", fmt::format("/api/create/studio/abc/{}", rest));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Still percent-encoded, exactly as it arrived.
    EXPECT_EQ(answer.json()["path"], fmt::format("/studio/abc/{}", rest));
  }
  const auto bare = server_->request("GET", "/api/create/studio/abc/x?");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.json()["query"], "");
  // Goes through the whole log, so a refused rest that got through in some altered form would be
  // found here too.
  for (const auto& entry : controller_log()) {
    EXPECT_TRUE(entry["path"].get<std::string>().starts_with("/studio/abc/")) << entry["path"];
  }
}

TEST_F(CreateStudioRoutes, OnlyTheRestWsIsTheSocket) {
  serve(true);
  // Refused although the controller runs. With the controller stopped the same request gets 503,
  // so that check comes before the one for the upgrade.
  const auto plain = server_->request("GET", "/api/create/studio/abc/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.json(), detail("Expected a WebSocket upgrade"));
  const test::Headers handshake{{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Protocol", "chat"}};
  // The same handshake on any of these paths is treated as an ordinary GET.
  for (const char* rest : {"wsx", "ws/", "assets/app.js"}) {
    SCOPED_TRACE(rest);
    const auto answer = server_->request("GET", fmt::format("/api/create/studio/abc/{}", rest), handshake);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto seen = answer.json();
    EXPECT_EQ(seen["method"], "GET");
    // Neither Connection, Upgrade nor any of the Sec-WebSocket fields goes on to the controller.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"x-qrv-studio-prefix", "/api/create/studio/abc/"}, {"x-quillmarsh-sidecar-token", secret()}};
    EXPECT_EQ(sent_fields(seen), expected);
  }
}

TEST_F(CreateStudioRoutes, AHandshakeOnWsGoesToTheControllersSocket) {
  serve(true);
  const test::Headers handshake{{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"}};
  // The stand-in accepts and the page gets the switch without a body; what
  // matters here is where the handshake went.
  const auto answer = server_->request("GET", "/api/create/studio/abc/ws?clientId=tarvo-create-abc", handshake);
  EXPECT_TRUE(answer.body.empty()) << answer.body;
  // Taken from the log, because the answer to the handshake has no body that could repeat the
  // request.
  const auto seen = last_request();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/studio/abc/ws");
  EXPECT_EQ(seen["query"], "clientId=tarvo-create-abc");
  // The prefix, then the secret of the controller's start as the last field.
  const auto fields = sent_fields(seen);
  // size() is unsigned, so with fewer than two fields the index size() - 2 would wrap around to a
  // huge number.
  ASSERT_GE(fields.size(), 2u);
  // Counted from the end, as the fields of the handshake itself may stand in front of these two.
  EXPECT_EQ(fields[fields.size() - 2], std::make_pair(std::string("x-qrv-studio-prefix"), std::string("/api/create/studio/abc/")));
  EXPECT_EQ(fields.back(), std::make_pair(std::string("x-quillmarsh-sidecar-token"), secret()));
}

TEST_F(CreateStudioRoutes, AnEscapedSessionIdArrivesDecoded) {
  serve(true);
  const auto answer = server_->request("GET", "/api/create/studio/%41%42/x");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Only the session id is decoded, here and in the prefix. The rest of the path stays encoded as
  // it arrived, as the test of the rests shows for a%20b.
  EXPECT_EQ(answer.json()["path"], "/studio/AB/x");
  EXPECT_EQ(sent_fields(answer.json()).front(),
            std::make_pair(std::string("x-qrv-studio-prefix"), std::string("/api/create/studio/AB/")));
}

TEST_F(CreateStudioRoutes, TheControllersAnswersAreRelayedWithTheFixedHeaders) {
  serve(true);
  // A failure reported by the controller keeps its status and its text; it is not turned into an
  // error of the server's own.
  const auto missing = server_->request("GET", "/api/create/studio/abc/reply/404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), detail("Completed studio output not found."));
  ASSERT_NE(missing.header("content-disposition"), nullptr);
  EXPECT_EQ(*missing.header("content-disposition"), "inline");
  expect_fixed_headers(missing);
  // 099 has the three digits of a status but lies below 100, the lowest that HTTP knows. The page
  // gets 502 instead, while the body is still relayed.
  const auto odd = server_->request("GET", "/api/create/studio/abc/reply/099");
  EXPECT_EQ(odd.status, 502);
  EXPECT_EQ(odd.json(), detail("reply 099"));
  expect_fixed_headers(odd);
}

TEST_F(CreateStudioRoutes, AControllerWithoutAnAnswerIsUnreachable) {
  serve(true);
  // The controller runs but gives no answer. The texts differ from "Tarvo Create is not running",
  // which stands for a controller that was never started, and each route has its own.
  const auto studio = server_->request("GET", "/api/create/studio/abc/drop");
  EXPECT_EQ(studio.status, 503);
  EXPECT_EQ(studio.json(), detail("Could not reach Tarvo Create"));
  const auto output = server_->request("GET", "/api/create/output/S/drop");
  EXPECT_EQ(output.status, 503);
  EXPECT_EQ(output.json(), detail("Could not load generation output"));
}

TEST_F(CreateStudioRoutes, AStatusOfFourDigitsIsNoValidAnswer) {
  serve(true);
  // The one upstream client reads a status line of three digits only, so
  // such an answer is a protocol failure rather than a status to map.
  const auto output = server_->request("GET", "/api/create/output/S/status1000");
  EXPECT_EQ(output.status, 503);
  EXPECT_EQ(output.json(), detail("Could not load generation output"));
  // The same answer as for a dropped connection, unlike the three digits of 099, which become 502.
  const auto studio = server_->request("GET", "/api/create/studio/abc/reply/1000");
  EXPECT_EQ(studio.status, 503);
  EXPECT_EQ(studio.json(), detail("Could not reach Tarvo Create"));
}

TEST_F(CreateStudioRoutes, AnswersAreStreamedAsTheyArrive) {
  serve(true);
  // The controller holds back the second half until released: the first
  // reaches the page before that.
  const auto first = server_->stream("/api/create/studio/abc/trickle", ANSWER_WAIT, std::string("first"));
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("first"), std::string::npos);
  // A "b" would belong to the half that is still held back.
  EXPECT_EQ(first.body.find('b'), std::string::npos);
  // The length the controller declared goes on ahead of the body.
  ASSERT_NE(first.header("content-length"), nullptr);
  EXPECT_EQ(*first.header("content-length"), "140005");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next request is sent and that one is answered in full.
  std::ofstream(server_->data_dir() / "addons" / std::string(CREATION) / "release") << "go";
  const auto whole = server_->request("GET", "/api/create/studio/abc/trickle");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 140005u);
}

TEST_F(CreateStudioRoutes, TheOutputFetch) {
  serve(true);
  // The page's path /api/create/output/S/O becomes /create/sessions/S/outputs/O at the controller.
  // Authorization and Cookie are left out, and the secret is the only field that goes along.
  const auto whole = server_->request("GET", "/api/create/output/S/O", {{"Authorization", "Bearer x"},
                                                                         {"Cookie", "c=1"}});
  ASSERT_EQ(whole.status, 200);
  // These are the first four bytes of every PNG file. The escape ends before the P, which is no
  // hexadecimal digit.
  EXPECT_TRUE(whole.body.starts_with("\x89PNG")) << whole.body.substr(0, 8);
  ASSERT_NE(whole.header("content-type"), nullptr);
  EXPECT_EQ(*whole.header("content-type"), "image/png");
  ASSERT_NE(whole.header("content-disposition"), nullptr);
  EXPECT_EQ(*whole.header("content-disposition"), "inline; filename=\"O.png\"");
  ASSERT_NE(whole.header("content-length"), nullptr);
  EXPECT_EQ(*whole.header("content-length"), std::to_string(whole.body.size()));
  expect_fixed_headers(whole);
  auto seen = last_request();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/create/sessions/S/outputs/O");
  // The additional parentheses keep the commas inside the braces from being taken for further
  // arguments of the macro.
  EXPECT_EQ(sent_fields(seen), (std::vector<std::pair<std::string, std::string>>{
                                   {"x-quillmarsh-sidecar-token", secret()}}));

  // The range goes on; this output ignores it and answers whole.
  const auto ignored = server_->request("GET", "/api/create/output/S/O", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ignored.status, 200);
  seen = last_request();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(sent_fields(seen), (std::vector<std::pair<std::string, std::string>>{
                                   {"range", "bytes=0-99"}, {"x-quillmarsh-sidecar-token", secret()}}));

  // Both ends of a byte range count, so 0-9 is ten bytes.
  const auto part = server_->request("GET", "/api/create/output/S/ranged", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);
  ASSERT_NE(part.header("content-range"), nullptr);
  // Only the beginning is compared; the total length after the slash is left open.
  EXPECT_TRUE(part.header("content-range")->starts_with("bytes 0-9/"));
  ASSERT_NE(part.header("accept-ranges"), nullptr);
  EXPECT_EQ(*part.header("accept-ranges"), "bytes");

  // HEAD goes to the controller as HEAD and is not turned into a GET whose body would then be
  // thrown away.
  const auto head = server_->request("HEAD", "/api/create/output/S/O");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(last_request()["method"], "HEAD");

  const auto missing = server_->request("GET", "/api/create/output/S/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), detail("Completed studio output not found."));
  ASSERT_NE(missing.header("content-type"), nullptr);
  EXPECT_EQ(*missing.header("content-type"), "application/json");
  expect_fixed_headers(missing);

  // Two requests follow and the log grows by one: the id of 129 characters is refused before the
  // controller is asked, and the session id of 128 is forwarded.
  const auto before = controller_log().size();
  const auto invalid = server_->request("GET", "/api/create/output/S/" + std::string(129, 'o'));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(server_->request("GET", "/api/create/output/" + std::string(128, 's') + "/O").status, 200);
  EXPECT_EQ(controller_log().size(), before + 1);
}

TEST_F(CreateStudioRoutes, TheCreationCredentialOnTheAddonProxy) {
  serve(true);
  // The first call for a user stores the row and later ones leave it as it is, so the two tokens
  // for user 40 differ only in their expiry. The claims agree with the stored name, level and
  // write permission.
  const auto token = [this](std::int64_t user, bool can_write, std::time_t expires) {
    server_->state().libraries.primary()->pool().get()->exec(
        fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                    "VALUES ({0}, 'user{0}', 'x', 'local_network', {1})",
                    user, can_write ? 1 : 0));
    server::middleware::access_control::Claims claims{user,    "user" + std::to_string(user), "local_network",
                                                      can_write, expires, std::nullopt, std::nullopt, std::nullopt};
    return "Bearer " + encode_claims(claims, server_->state().jwt_secret);
  };
  const std::string target = "/api/addons/tarvo-create/api/create/status";
  const auto now = std::time(nullptr);
  // Ran out an hour ago. The user is active and may write, so time is the only reason for the 401;
  // a later token for the same user is accepted.
  const auto expired = server_->request("GET", target, {{"Authorization", token(40, true, now - 3600)}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json(), detail("Invalid or revoked creation credential"));
  // The peer is another computer and the token is valid, yet the refusal is about writing and not
  // about the address, unlike on the output-directory route.
  const auto reader =
      server_->request("GET", target, {{"Authorization", token(41, false, now + 3600)}}, {}, "192.168.1.20");
  EXPECT_EQ(reader.status, 403);
  EXPECT_EQ(reader.json(), detail("Creation requires write access"));
  // The loopback address in its IPv6-mapped form and without a token. It gets the same text as the
  // reader above but with 401, as there is no credential at all.
  const auto mapped = server_->request("GET", target, {}, {}, "::ffff:127.0.0.1");
  EXPECT_EQ(mapped.status, 401);
  EXPECT_EQ(mapped.json(), detail("Creation requires write access"));
  const auto writer = server_->request("GET", target, {{"Authorization", token(40, true, now + 3600)}});
  ASSERT_EQ(writer.status, 200) << writer.body;
  const auto seen = writer.json();
  EXPECT_EQ(seen["path"], "/create/status");
  // The token is checked by the server and goes no further; the controller never sees it.
  for (const auto& [name, value] : sent_fields(seen)) EXPECT_NE(name, "authorization");
}

}  // namespace
}  // namespace quillmarsh
