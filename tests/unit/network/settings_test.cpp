/*
 * Checks the network settings and the addresses the program reports for its host. Stored settings
 * are laid over seven defaults, and each case names just the members expected to differ. The
 * address tests feed a hand-built interface list to local_ips_from(), then run collect_local_ips()
 * on the real interfaces of the machine. The rest covers picking an overlay address from such a
 * list and forming a URL from address and port.
 */
#include "config/settings_store.h"
#include "services/network/settings.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace net = services::network;
using nlohmann::json;

// Parsed anew on each call, so a test can change its copy without touching what another test
// expects.
json seven_defaults() {
  return json::parse(R"({"allow_settings_local_network":false,"auth_required_level":"local_network",
    "local_network_enabled":false,"local_port":8790,"public_network_enabled":false,"public_port":8791,
    "upnp_enabled":false})");
}

struct MergeCase {
  const char* name;
  const char* file;  // nullptr: no settings.json
  const char* expected_changes;  // members laid over the seven defaults
};

class NetworkSettingsMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(NetworkSettingsMerge, StoredMembersReplaceTheirDefaultsWhole) {
  const auto& c = GetParam();
  test::TempDir dir;
  // Written before the store is constructed, so it does not matter whether the store reads at
  // construction or at the first request.
  if (c.file != nullptr) test::write_file(dir / "settings.json", c.file);
  config::SettingsStore store(dir.path());
  auto expected = seven_defaults();
  const auto changes = json::parse(c.expected_changes);
  // Assignment replaces the whole value and also adds keys the defaults lack, such as "extra".
  // With "{}" the loop does nothing and the plain defaults are expected.
  for (const auto& [key, value] : changes.items()) expected[key] = value;
  EXPECT_EQ(net::load_network_settings(store), expected);
}

// A document or section that cannot be read as an object yields the defaults, not an error. Stored
// values are not checked for type: "9000" stays a string, and null takes the place of the default
// instead of removing it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkSettingsMerge,
    ::testing::Values(
        MergeCase{"NoFile", nullptr, "{}"},
        MergeCase{"ArrayDocument", "[1,2]", "{}"},
        MergeCase{"Truncated", R"({"network":{"local_port":)", "{}"},
        MergeCase{"SectionNotAnObject", R"({"network":[1]})", "{}"},
        MergeCase{"PortAndExtra", R"({"network":{"local_port":9000,"extra":"kept"}})",
                  R"({"local_port":9000,"extra":"kept"})"},
        MergeCase{"StringPortKeptAsString", R"({"network":{"local_port":"9000"}})", R"({"local_port":"9000"})"},
        MergeCase{"NullReplacesDefault", R"({"network":{"auth_required_level":null}})",
                  R"({"auth_required_level":null})"},
        MergeCase{"StringTrueKept", R"({"network":{"local_network_enabled":"true"}})",
                  R"({"local_network_enabled":"true"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// An interface list as getifaddrs() gives it, built from texts.
class InterfaceList {
 public:
  void add_ipv4(const char* text) {
    auto& address = ipv4_.emplace_back();
    address.sin_family = AF_INET;
    // inet_pton() returns 1 on success. A failed ASSERT leaves this helper but not the calling
    // test, which goes on without the entry.
    ASSERT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1);
    append(reinterpret_cast<sockaddr*>(&address));
  }
  void add_ipv6(const char* text) {
    auto& address = ipv6_.emplace_back();
    address.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1);
    append(reinterpret_cast<sockaddr*>(&address));
  }
  void add_without_address() { append(nullptr); }
  // Links are set here, after the additions, so call it last. The last entry keeps the null
  // ifa_next from memset, which ends the list. The result points into this object and lives no
  // longer than it.
  const ifaddrs* head() {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // A null address stands for an interface without one, an entry getifaddrs() may return and
  // readers must skip.
  void append(sockaddr* address) {
    auto& entry = entries_.emplace_back();
    std::memset(&entry, 0, sizeof entry);
    entry.ifa_addr = address;
  }
  // Deques, because growing at the end leaves earlier elements in place. In a vector, growth could
  // move them and leave ifa_addr or ifa_next dangling.
  std::deque<sockaddr_in> ipv4_;
  std::deque<sockaddr_in6> ipv6_;
  std::deque<ifaddrs> entries_;
};

TEST(NetworkLocalIps, OutboundFirstThenInterfacesWithoutLoopbackIpv6OrRepeats) {
  InterfaceList list;
  list.add_ipv4("127.0.0.1");
  list.add_ipv4("192.168.1.20");
  list.add_ipv6("::1");
  list.add_without_address();
  list.add_ipv4("10.1.2.3");
  list.add_ipv4("0.0.0.0");
  list.add_ipv4("127.8.9.10");
  list.add_ipv6("fe80::1");
  list.add_ipv4("169.254.3.4");
  list.add_ipv4("100.64.0.7");
  list.add_ipv4("192.168.1.20");
  EXPECT_EQ(net::local_ips_from(std::string("10.1.2.3"), list.head()),
            (std::vector<std::string>{"10.1.2.3", "192.168.1.20", "169.254.3.4", "100.64.0.7"}));
  EXPECT_EQ(net::local_ips_from(std::nullopt, list.head()),
            (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "169.254.3.4", "100.64.0.7"}));
}

TEST(NetworkLocalIps, NoInterfacesLeavesTheOutboundAddressAlone) {
  EXPECT_EQ(net::local_ips_from(std::string("10.1.2.3"), nullptr), (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_TRUE(net::local_ips_from(std::nullopt, nullptr).empty());
}

TEST(NetworkLocalIps, TheHostsListHasNoLoopbackAndNoRepeats) {
  // The interfaces differ from host to host, so just the rules are checked. The given address has
  // to lead even though it comes from a range reserved for documentation.
  const auto addresses = net::collect_local_ips(std::string("192.0.2.1"));
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.front(), "192.0.2.1");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_FALSE(addresses[i].starts_with("127.")) << addresses[i];
    EXPECT_EQ(addresses[i].find(':'), std::string::npos) << addresses[i];
    for (std::size_t j = i + 1; j < addresses.size(); ++j) EXPECT_NE(addresses[i], addresses[j]);
  }
}

struct OverlayCase {
  std::vector<std::string> addresses;
  std::optional<std::string> expected;
};

class NetworkOverlayAddress : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(NetworkOverlayAddress, TheFirstAddressIn100_64Slash10Wins) {
  EXPECT_EQ(net::first_overlay_address(GetParam().addresses), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkOverlayAddress,
    ::testing::Values(OverlayCase{{"100.63.255.1"}, std::nullopt}, OverlayCase{{"100.128.0.1"}, std::nullopt},
                      OverlayCase{{"100.64.0.1"}, "100.64.0.1"}, OverlayCase{{"100.127.255.254"}, "100.127.255.254"},
                      OverlayCase{{"192.168.1.2", "100.63.255.1", "100.128.0.1"}, std::nullopt},
                      OverlayCase{{"10.0.0.1", "100.100.1.1", "100.64.0.1"}, "100.100.1.1"},
                      OverlayCase{{"101.64.0.1", "100.64.0", "100.64.0.1.5", "x100.64.0.1"}, std::nullopt},
                      OverlayCase{{}, std::nullopt}));

TEST(NetworkHostUrl, AddressThenPort) {
  EXPECT_EQ(net::host_url("10.1.2.3", 8790), "http://10.1.2.3:8790");
  // Port 0 is written out like any other number, not left off.
  EXPECT_EQ(net::host_url("100.64.0.7", 0), "http://100.64.0.7:0");
}

}  // namespace
}  // namespace quillmarsh
