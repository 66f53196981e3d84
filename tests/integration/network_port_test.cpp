// The port test over the real router: a port in use, a free one, one left in
// TIME_WAIT, a privileged one for an unprivileged user, and the bodies that
// are refused before any socket is opened.
#include "services/network/network_settings.h"
#include "support/eventually.h"
#include "support/test_server.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace quillmarsh {
namespace {

using nlohmann::json;

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

class NetworkPortTest : public ::testing::Test {
 protected:
  test::HttpResponse probe(const std::string& body) {
    return server_.request("POST", "/api/network/test-port", JSON_BODY, body);
  }
  test::TestServer server_;
};

TEST_F(NetworkPortTest, TheServersOwnPortIsTaken) {
  const auto answer = probe(json{{"port", server_.port()}}.dump());
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(),
            (json{{"available", false}, {"error", "Address already in use (os error 98)"}, {"port", server_.port()}}));
}

TEST_F(NetworkPortTest, PortZeroLetsTheSystemPick) {
  const auto answer = probe(R"({"port":0})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), (json{{"available", true}, {"error", nullptr}, {"port", 0}}));
}

// Whether /proc/net/tcp lists a socket on local `port` in TIME_WAIT.
bool in_time_wait(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const auto local = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address.ends_with(local) && state == "06") return true;
  }
  return false;
}

TEST_F(NetworkPortTest, APortInTimeWaitCountsAsFree) {
  // A server that set address reuse, as servers do: its connections keep the
  // flag in TIME_WAIT, which is what lets a later listener with it bind.
  // The port is one the kernel never hands out: a port it picked for port 0
  // counts as free to its next pick once only TIME_WAIT holds it, so another
  // test process's listener could land on it before the probe.
  const auto port = test::free_port();
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  util::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  listener = util::UniqueFd(-1);
  // The side that closes first is the one left in TIME_WAIT: the listening port's.
  accepted = util::UniqueFd(-1);
  char byte = 0;
  ASSERT_EQ(::read(client.get(), &byte, 1), 0);
  client = util::UniqueFd(-1);
  ASSERT_TRUE(test::eventually([&] { return in_time_wait(port); }));

  const auto answer = probe(json{{"port", port}}.dump());
  EXPECT_EQ(answer.json(), (json{{"available", true}, {"error", nullptr}, {"port", port}}));
}

TEST_F(NetworkPortTest, BodiesOutsideThePortRangeAreRefused) {
  for (const char* body : {"{}", R"({"port":-1})", R"({"port":65536})", R"({"port":"80"})", R"({"port":1.5})"}) {
    SCOPED_TRACE(body);
    const auto answer = probe(body);
    EXPECT_EQ(answer.status, 422);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize the JSON body into the target type")) << answer.body;
  }
  EXPECT_EQ(server_.request("POST", "/api/network/test-port", {}, R"({"port":1})").status, 415);
}

int unprivileged_port_start() {
  std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  setting >> start;
  return start;
}

// Port 80 as a user without privilege (nobody, uid 65534): refused below the
// system's unprivileged start. As root, a child process of its own gives up
// root before it tries; otherwise this process is such a user already.
TEST(NetworkPortTestUnprivileged, PortEightyFollowsTheUnprivilegedStart) {
  const bool allowed = 80 >= unprivileged_port_start();
  const std::string expected = allowed ? R"re(("available":true|"error":"Address already in use \(os error 98\)"))re"
                                       : R"re("error":"Permission denied \(os error 13\)")re";
  if (::geteuid() != 0) {
    const auto answer = services::network::test_port(80).dump();
    EXPECT_TRUE(std::regex_search(answer, std::regex(expected))) << answer;
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
          std::_Exit(2);
        std::fputs(services::network::test_port(80).dump().c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), expected);
}

}  // namespace
}  // namespace quillmarsh
