// The add-on routes against a real running sidecar: the fixture sidecar in a
// fixture environment at <data>/addons/cast, on the catalogue's port 18006.
// The fixed port makes these tests share the "addon_ports" lock.
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "server/middleware/access_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <thread>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;

// Drives the add-on proxy end to end. For each test the constructor lays the fixture add-on into
// the data directory, SetUp starts it through the public route, and the test then sends requests
// below /api/addons/cast/api/. The sidecar answers most paths with a JSON echo of what it received
// (method, raw_target, headers, body), so a test reads the proxy's outgoing request from the
// answer to its own. TearDown stops the sidecar, which frees the fixed port for the next test.
class AddonRoutesSidecarPorts : public ::testing::Test {
 protected:
  AddonRoutesSidecarPorts()
      : server_(test::TestServer::Options{
            .prepare = [](const fs::path& data_dir) { test::make_fixture_addon(data_dir, "cast"); }}) {}

  // A fatal assertion here makes googletest skip the test body, so no test runs against a sidecar
  // that did not start. TearDown still runs.
  void SetUp() override {
    const auto started = server_.request("POST", "/api/addons/cast/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(started.json(), (nlohmann::json{{"addon_id", "cast"}, {"status", "started"}}));
  }

  // The answer is dropped on purpose: tests that stop or uninstall the add-on themselves arrive
  // here with nothing left to stop.
  void TearDown() override { server_.request("POST", "/api/addons/cast/stop"); }

  // Asks the manager inside the server process, because the token is compared with what the
  // sidecar was sent. Without a running endpoint the result is an empty string, not a failure.
  std::string sidecar_token() {
    auto endpoint = addons::manager::running_sidecar_endpoint(*server_.state().addon_manager, "cast");
    return endpoint ? endpoint->token : std::string();
  }

  // The echo's headers as a name to value map.
  static std::map<std::string, std::string> echoed_headers(const nlohmann::json& echo) {
    // The echo lists headers as [name, value] pairs. A name that comes twice keeps its last value
    // here. The tests look names up in lower case, and at() throws for a name that was not sent.
    std::map<std::string, std::string> headers;
    for (const auto& pair : echo.at("headers")) headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
    return headers;
  }

  test::TestServer server_;
};

TEST_F(AddonRoutesSidecarPorts, ARunningAddonShowsRunningAndASecondStartSpawnsNothing) {
  // The answer carries the state twice, inside "addon" and at the top level, and both must agree.
  const auto shown = server_.request("GET", "/api/addons/cast").json();
  EXPECT_EQ(shown["addon"]["status"], "running");
  EXPECT_EQ(shown["status"], "running");
  // Taken before the second start: that start's answer is the same as the first one's, so only the
  // token can tell whether a new sidecar was spawned.
  const auto token = sidecar_token();
  const auto again = server_.request("POST", "/api/addons/cast/start");
  EXPECT_EQ(again.json(), (nlohmann::json{{"addon_id", "cast"}, {"status", "started"}}));
  // The same start: a new one would have drawn a new secret.
  EXPECT_EQ(sidecar_token(), token);
}

TEST_F(AddonRoutesSidecarPorts, TheSidecarGetsOnlyWhatItNeeds) {
  // Five headers go in and only the content type and Accept may reach the sidecar. The route's own
  // prefix is cut from the target, so /api/addons/cast/api/devices/refresh?x=1 arrives as
  // /devices/refresh?x=1.
  const auto answer = server_.request("POST", "/api/addons/cast/api/devices/refresh?x=1",
                                      {{"Content-Type", "text/plain"},
                                       {"Accept", "application/json"},
                                       {"Authorization", "Bearer caller-token"},
                                       {"Cookie", "session=1"},
                                       {"User-Agent", "browser"}},
                                      "abc");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto echo = answer.json();
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["raw_target"], "/devices/refresh?x=1");
  EXPECT_EQ(echo["body"], "abc");
  const auto headers = echoed_headers(echo);
  EXPECT_EQ(headers.at("content-type"), "text/plain");
  EXPECT_EQ(headers.at("accept"), "application/json");
  const auto token = sidecar_token();
  // Checked before the comparison below, because sidecar_token() may return an empty string and an
  // empty header would then match it.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(headers.at("x-quillmarsh-sidecar-token"), token);
  // Uses count() and not at(), since a missing name is the wanted result here and at() would
  // throw.
  for (const char* absent : {"authorization", "cookie", "user-agent"}) EXPECT_EQ(headers.count(absent), 0u) << absent;
  // Only the content type of the echo comes back.
  EXPECT_EQ(*answer.header("content-type"), "application/json");
}

TEST_F(AddonRoutesSidecarPorts, ThePathAndQueryGoOnAsTheyArrived) {
  struct Case {
    const char* method;
    const char* target;
    const char* raw_target;
  };
  // Escapes must pass undecoded: a decoded %3F would start the query too early, and a decoded
  // %0D%0A would put a line break into the request line. The one change is that a bare "?" with
  // nothing behind it is dropped, so "status?" arrives as "/status". An empty rest becomes "/".
  // PROPFIND shows that the proxy is not limited to the common methods.
  const Case cases[] = {
      {"GET", "/api/addons/cast/api/a%3Fb?c=1", "/a%3Fb?c=1"},
      {"GET", "/api/addons/cast/api/line%0D%0Abreak", "/line%0D%0Abreak"},
      {"GET", "/api/addons/cast/api/status?", "/status"},
      {"GET", "/api/addons/cast/api/status", "/status"},
      {"GET", "/api/addons/cast/api/", "/"},
      {"DELETE", "/api/addons/cast/api/deep/er/path?a=%20&b", "/deep/er/path?a=%20&b"},
      {"PROPFIND", "/api/addons/cast/api/x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = server_.request(c.method, c.target);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["raw_target"], c.raw_target);
    EXPECT_EQ(answer.json()["method"], c.method);
  }
}

TEST_F(AddonRoutesSidecarPorts, AHeadAnswerKeepsTheSidecarsHeadWithoutABody) {
  auto connection = server_.connect();
  // Written by hand so that the test sees the exact head of the answer and can go on using the
  // same connection afterwards.
  connection.write_raw(fmt::format("HEAD /api/addons/cast/api/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                   server_.port()));
  // Reads up to the blank line that ends the head. A HEAD answer has nothing behind it to wait
  // for.
  const auto head = connection.read_raw(std::chrono::seconds(30), "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("application/json"), std::string::npos) << head;
  // A zero length would tell the caller that a GET of the same path has an empty body, which is
  // not so.
  EXPECT_EQ(head.find("Content-Length: 0"), std::string::npos) << head;
  // The connection goes on with the next request: no body was sent.
  const auto next = connection.request("GET", "/api/addons/cast/api/status");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.json()["method"], "GET");
}

TEST_F(AddonRoutesSidecarPorts, AnErrorAnswerKeepsItsStatusBodyAndOnlyTheTwoHeaders) {
  // The sidecar itself answers this path with 422. The proxy must hand that on as it is and not
  // turn it into a failure of its own.
  const auto answer = server_.request("POST", "/api/addons/cast/api/reply-422");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", "unprocessable"}}));
  EXPECT_EQ(*answer.header("content-type"), "application/json");
  // Fatal, because header() gives a null pointer for a missing header and the next line
  // dereferences it.
  ASSERT_NE(answer.header("content-disposition"), nullptr);
  EXPECT_EQ(*answer.header("content-disposition"), "attachment; filename=\"reply.json\"");
  // Content type and content disposition are the two headers that pass. A cookie from a sidecar
  // must not reach the caller under the server's own origin.
  EXPECT_EQ(answer.header("set-cookie"), nullptr);
}

TEST_F(AddonRoutesSidecarPorts, TheBodyLimitIsTenMebibytes) {
  // 10 * 1024 * 1024 = 10,485,760 bytes. The limit is inclusive: a body of exactly this size
  // passes, and body_length shows that all of it reached the sidecar.
  const auto at_limit = server_.request("POST", "/api/addons/cast/api/echo", {}, std::string(10'485'760, 'x'));
  ASSERT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.json()["body_length"], 10'485'760);
  // One byte more is refused, with status 400 and a text about the length limit.
  const auto over = server_.request("POST", "/api/addons/cast/api/echo", {}, std::string(10'485'761, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json(), (nlohmann::json{{"detail", "Failed to read request body: length limit exceeded"}}));
}

TEST_F(AddonRoutesSidecarPorts, ASidecarThatHangsUpIsUnreachable) {
  // On this path the sidecar drops the connection without an answer, so the proxy has no status to
  // hand on and answers 503 itself.
  const auto answer = server_.request("GET", "/api/addons/cast/api/close");
  EXPECT_EQ(answer.status, 503);
  const std::string detail = answer.json()["detail"];
  // Only the start of the text is compared. What follows the colon describes the connection error
  // and may differ between systems.
  EXPECT_TRUE(detail.starts_with("Failed to reach addon 'cast': ")) << detail;
  // A failed call leaves the add-on as it was.
  EXPECT_EQ(server_.request("GET", "/api/addons/cast").json()["status"], "running");
}

TEST_F(AddonRoutesSidecarPorts, AnEventStreamArrivesAsItIsWritten) {
  // The sidecar writes three events 200 ms apart: the first must be here
  // while the last is still to come.
  const auto first = server_.stream("/api/addons/cast/api/events", std::chrono::seconds(30), "event 0");
  // The stream call above was given "event 0" to wait for, so it returns as soon as that text has
  // arrived and leaves the rest unread.
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(*first.header("content-type"), "text/event-stream");
  EXPECT_NE(first.body.find("data: event 0"), std::string::npos);
  // Tells streaming from buffering: the third event is written 400 ms after the first, so a proxy
  // that collected the whole answer would deliver all three at once.
  EXPECT_EQ(first.body.find("event 2"), std::string::npos);
  // Without a text to wait for, the call reads to the end of the stream. The exact comparison
  // shows that the blank lines between events survive as well.
  const auto whole = server_.stream("/api/addons/cast/api/events", std::chrono::seconds(30));
  EXPECT_EQ(whole.body, "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
}

TEST_F(AddonRoutesSidecarPorts, StopThenTheProxyFindsNothing) {
  const auto stopped = server_.request("POST", "/api/addons/cast/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.json(), (nlohmann::json{{"addon_id", "cast"}, {"status", "stopped"}}));
  // A stopped add-on goes back to "installed": its files stay and it can be started again.
  EXPECT_EQ(server_.request("GET", "/api/addons/cast").json()["status"], "installed");
  const auto answer = server_.request("POST", "/api/addons/cast/api/devices/refresh?x=1", {}, "abc");
  EXPECT_EQ(answer.status, 503);
  // The text covers a stopped and an unknown add-on alike, so the caller cannot tell the two apart
  // from it.
  EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", "Addon 'cast' is not running or not found"}}));
}

TEST_F(AddonRoutesSidecarPorts, UninstallStopsTheRunningSidecarAndRemovesItsFolder) {
  // Sent while the sidecar from SetUp is still running, so the uninstall has to end that process
  // before it removes the folder.
  const auto answer = server_.request("POST", "/api/addons/cast/uninstall");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (nlohmann::json{{"addon_id", "cast"}, {"status", "uninstalled"}}));
  EXPECT_FALSE(fs::exists(server_.data_dir() / "addons" / "cast"));
  const auto shown = server_.request("GET", "/api/addons/cast").json();
  EXPECT_EQ(shown["status"], "not_installed");
  EXPECT_EQ(shown["addon"]["installed"], false);
  // After the uninstall the proxy answers 503, just as it does for an add-on that is only stopped.
  EXPECT_EQ(server_.request("GET", "/api/addons/cast/api/status").status, 503);
}

}  // namespace
}  // namespace quillmarsh

namespace quillmarsh {
namespace {

// A sidecar whose health probe never succeeds keeps its start in progress:
// every other action meets the start's claim.
class AddonRoutesDuringAStartSidecarPorts : public ::testing::Test {
 protected:
  AddonRoutesDuringAStartSidecarPorts()
      : server_(test::TestServer::Options{
            .prepare =
                [](const fs::path& data_dir) {
                  // The sidecar process comes up but answers its health probe with 503, so the
                  // manager goes on waiting and the status stays "starting".
                  test::make_fixture_addon(data_dir, "cast", {{"health_status", 503}});
                },
            .addon_options = [](addons::manager::ManagerOptions& options) {
              // Long enough for the whole test to run inside the wait. With a short limit the
              // start could end by its own timeout, and the cancellation checked at the end would
              // never happen.
              options.health_limit = std::chrono::seconds(60);
            }}) {}

  test::TestServer server_;
};

TEST_F(AddonRoutesDuringAStartSidecarPorts, OtherActionsMeetTheStartsClaim) {
  // Written by the thread below and read only after join(), which is what makes the unguarded
  // access correct.
  test::HttpResponse first;
  // The start request does not return until the start has ended, so it needs a thread of its own.
  std::thread start([&] { first = server_.request("POST", "/api/addons/cast/start"); });
  const auto status = [&] { return server_.request("GET", "/api/addons/cast").json()["status"]; };
  // The claim must be held before the other actions are sent. Otherwise one of them could take it
  // first and the start would be the one refused.
  ASSERT_TRUE(test::eventually_is(status, [](const nlohmann::json& value) { return value == "starting"; }));

  struct Case {
    const char* action;
    const char* detail;
  };
  // The start route puts its own words before the manager's text, while the other three hand it on
  // bare.
  const Case cases[] = {
      {"start", "Failed to start addon 'cast': Addon 'cast' is already changing state"},
      {"uninstall", "Addon 'cast' is already changing state"},
      {"install", "Addon 'cast' is already changing state"},
      {"update", "Addon 'cast' is already changing state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto answer = server_.request("POST", fmt::format("/api/addons/cast/{}", c.action));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", c.detail}}));
  }
  // The refused uninstall and install must not have touched the environment that the waiting start
  // is using.
  EXPECT_TRUE(fs::exists(server_.data_dir() / "addons" / "cast" / "venv"));

  // A stop ends the start that was still waiting for its sidecar.
  const auto stopped = server_.request("POST", "/api/addons/cast/stop");
  start.join();
  // Stop is the one action here that the claim does not refuse.
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.json(), (nlohmann::json{{"detail", "Failed to start addon 'cast': Addon 'cast' start was cancelled"}}));
  // A cancelled start leaves the add-on merely installed, not in an error state.
  EXPECT_EQ(status(), "installed");
}

}  // namespace
}  // namespace quillmarsh

namespace quillmarsh {
namespace {

TEST(AddonRoutesCreationSidecarPorts, TheCallersCredentialNeverReachesTheSidecar) {
  // Uses a second add-on with a generating route, and no fixture class, so this test starts and
  // stops the sidecar itself.
  test::TestServer server(test::TestServer::Options{
      .prepare = [](const fs::path& data_dir) { test::make_fixture_addon(data_dir, "tarvo-create"); }});
  ASSERT_EQ(server.request("POST", "/api/addons/tarvo-create/start").status, 200);
  // The token below names user 40, so an account with the same id, name, level and writing right
  // is put into the library first.
  server.state().libraries.primary()->pool().get()->exec(
      "INSERT INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (40, 'writer', 'x', 'local_network', 1)");
  // Repeats the values of the row above, with an expiry 3600 seconds from now so that the token
  // cannot run out during the test.
  server::middleware::access_control::Claims claims{40, "writer", "local_network", true, std::time(nullptr) + 3600,
                                                    std::nullopt, std::nullopt, std::nullopt};
  // Signed with the server's own secret, so the server accepts it. The unqualified call is
  // resolved through the namespace of its argument.
  const auto writer = encode_claims(claims, server.state().jwt_secret);
  struct Case {
    const char* name;
    // With no value the request keeps its real loopback address. With one, the server treats that
    // address as the caller's.
    std::optional<std::string> peer;
    test::Headers headers;
  };
  // The credential decides whether the caller is admitted, and its work ends there. All three
  // callers must get through, or the header check below would say nothing about forwarding.
  const Case cases[] = {
      {"loopback without a credential", std::nullopt, {}},
      {"loopback with a writer's token", std::nullopt, {{"Authorization", "Bearer " + writer}}},
      {"local network with a writer's token", "192.168.1.20", {{"Authorization", "Bearer " + writer}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request("POST", "/api/addons/tarvo-create/api/generate?n=1", c.headers, "{}", c.peer);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto echo = answer.json();
    EXPECT_EQ(echo["raw_target"], "/generate?n=1");
    // Walks the raw pairs, so a repeated header could not hide behind another one of the same
    // name.
    for (const auto& pair : echo["headers"]) EXPECT_NE(pair[0], "authorization");
  }
  // No TearDown does this here, and the port has to be free for later tests.
  server.request("POST", "/api/addons/tarvo-create/stop");
}

}  // namespace
}  // namespace quillmarsh
