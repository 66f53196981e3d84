// The real lookup of this computer's address, each case in a network
// namespace of its own (as root): with only loopback up there is no address,
// and with an interface at 10.0.0.5 carrying the default route that is the
// address. The test starts this same binary inside the namespace, where the
// Inside cases run and check what they find.
#include "routes/share/host_address.h"

#include "support/test_server.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh {
namespace {

constexpr const char* EXPECTED_VARIABLE = "QUILLMARSH_EXPECTED_LOCAL_IP";

// What the lookup must give in this process's namespace; nothing when the
// test runs outside the namespace its parent made.
std::optional<std::string> expected_here() {
  const char* value = std::getenv(EXPECTED_VARIABLE);
  if (!value) return std::nullopt;
  return std::string(value);
}

TEST(ShareHostAddressInside, TheLookupAndNetworkInfoReportThisNamespacesAddress) {
  const auto expected = expected_here();
  if (!expected) GTEST_SKIP() << "runs inside the namespace of ShareHostAddress";
  const auto found = routes::share::local_ip_address();
  if (*expected == "none") {
    EXPECT_EQ(found, std::nullopt) << *found;
  } else {
    EXPECT_EQ(found, expected);
  }
  test::TestServer server;
  const auto answer = server.request("GET", "/api/share/network-info");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto info = answer.json();
  if (*expected == "none")
    EXPECT_TRUE(info["local_ip"].is_null()) << info;
  else
    EXPECT_EQ(info["local_ip"], *expected) << info;
}

TEST(ShareHostAddress, IsTheAddressOfTheDefaultRouteOrNothing) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* expected;
    std::string setup;
  };
  const Case cases[] = {
      {"none", "ip link set lo up"},
      // A dummy interface where the kernel has them, else one end of a veth pair.
      {"10.0.0.5",
       "ip link set lo up && (ip link add hm0 type dummy 2>/dev/null || "
       "(ip link add hm0 type veth peer name hm1 && ip link set hm1 up)) && "
       "ip addr add 10.0.0.5/24 dev hm0 && ip link set hm0 up && ip route add default via 10.0.0.1 dev hm0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    util::process::Options options;
    options.argv = {"unshare", "--net", "sh", "-c",
                    c.setup + " && exec \"$0\" --gtest_filter=ShareHostAddressInside.*", self};
    options.env = {{EXPECTED_VARIABLE, c.expected}};
    options.timeout = std::chrono::seconds(120);
    const auto result = util::process::run(options);
    if (!result.started || result.err.find("unshare failed") != std::string::npos ||
        result.err.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "no network namespace here: " << result.start_error << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace quillmarsh
