// The network settings routes over the real router and the real settings
// file: what GET and POST /api/network answer and write, the files an update
// refuses to replace, the refused bodies, and the addresses answer.
#include "services/network/settings.h"
#include "support/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh {
namespace {

using nlohmann::json;

// Sends updates and reads to the network settings routes and compares the answers with the
// settings file on disk, which the tests also overwrite or replace while the server runs. The
// fixture reads the file afresh for each check, so an answer that was never stored would show. The
// two parameterized suites build one server per case, because the stored section must be in place
// before it starts, and set the outbound address lookup before the request. They contrast the URL
// built from the stored port with the one built from the running port.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

// Returned by value, so a test can change members of its copy to describe the settings it expects.
// These are both what GET answers when no section is stored and what an empty update writes.
json seven_defaults() {
  return json::parse(R"({"allow_settings_local_network":false,"auth_required_level":"local_network",
    "local_network_enabled":false,"local_port":8790,"public_network_enabled":false,"public_port":8791,
    "upnp_enabled":false})");
}

class NetworkSettingsRoutes : public ::testing::Test {
 protected:
  explicit NetworkSettingsRoutes(std::optional<std::string> settings = std::nullopt)
      : server_(test::TestServer::Options{.settings_json = std::move(settings)}) {}

  std::filesystem::path settings_file() const { return server_.data_dir() / "settings.json"; }
  // Parses the file anew on each call. Text that is not JSON throws here and fails the test.
  json stored() const { return json::parse(test::read_file(settings_file())); }
  test::HttpResponse post(const std::string& body) { return server_.request("POST", "/api/network", JSON_BODY, body); }
  void answer_outbound(std::optional<std::string> address) {
    // Captures the address by value, because the server calls the lambda long after this method
    // has returned.
    server_.state().local_ip_lookup = [address] { return address; };
  }

  test::TestServer server_;
};

// TEST_F cannot pass constructor arguments, so a different starting file takes a fixture of its
// own.
class NetworkSettingsWithVideoSection : public NetworkSettingsRoutes {
 protected:
  NetworkSettingsWithVideoSection() : NetworkSettingsRoutes(R"({"video_playback":{"hwdec":"vaapi"}})") {}
};

TEST_F(NetworkSettingsWithVideoSection, FreshDefaultsThenAnUpdateThatKeepsTheOtherSections) {
  answer_outbound(std::nullopt);
  const auto fresh = server_.request("GET", "/api/network");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.json()["settings"], seven_defaults());
  EXPECT_EQ(fresh.json()["local_url"], nullptr);
  EXPECT_EQ(fresh.json()["local_ip"], nullptr);
  EXPECT_EQ(fresh.json()["public_url"], nullptr);
  EXPECT_EQ(fresh.json()["upnp_status"], nullptr);

  const auto update = post(R"({"upnp_enabled":true})");
  ASSERT_EQ(update.status, 200) << update.body;
  // Starts from the defaults and changes only the posted member, so the comparisons also show that
  // the other six kept their values.
  auto expected = seven_defaults();
  expected["upnp_enabled"] = true;
  EXPECT_EQ(update.json(), (json{{"restart_required", true}, {"settings", expected}, {"success", true}}));

  const auto after = server_.request("GET", "/api/network");
  // The status was null while the switch was off. With it on, the answer is an object even though
  // no gateway has been found.
  EXPECT_EQ(after.json()["upnp_status"], (json{{"external_ip", nullptr}, {"gateway_found", false}}));
  EXPECT_EQ(after.json()["settings"], expected);
  const auto document = stored();
  EXPECT_EQ(document["video_playback"], (json{{"hwdec", "vaapi"}}));
  EXPECT_EQ(document["network"], expected);
  // This member was not in the file the test supplied: the program added it, and an update must
  // not lose it.
  EXPECT_TRUE(document.contains("library_uuid"));

  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. Only
  // the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 07777, 0600);
}

TEST_F(NetworkSettingsRoutes, AnEmptyUpdateWritesAllSevenMembersAndNullLeavesAMemberAlone) {
  ASSERT_EQ(post("{}").status, 200);
  EXPECT_EQ(stored()["network"], seven_defaults());

  // The null leaves the level at local_network, while port 0 is a real value and is stored as 0.
  const auto update = post(R"({"auth_required_level":null,"upnp_enabled":true,"local_port":0,"public_port":8790})");
  ASSERT_EQ(update.status, 200) << update.body;
  auto expected = seven_defaults();
  expected["upnp_enabled"] = true;
  expected["local_port"] = 0;
  expected["public_port"] = 8790;
  EXPECT_EQ(update.json()["settings"], expected);
  EXPECT_EQ(stored()["network"], expected);

  // The array form of the record, members in declared order.
  ASSERT_EQ(post(R"([true, null, 9000])").status, 200);
  // The first array element is local_network_enabled, the null leaves the second member alone and
  // 9000 is local_port. The members after the third are not given and keep what the previous
  // update stored.
  expected["local_network_enabled"] = true;
  expected["local_port"] = 9000;
  EXPECT_EQ(stored()["network"], expected);
}

TEST_F(NetworkSettingsRoutes, RefusedBodiesLeaveTheFileAsItWas) {
  // Stores a value that differs from the default, so a refused body that reset the file to
  // defaults would be noticed too.
  ASSERT_EQ(post(R"({"public_port":9999})").status, 200);
  const auto before = test::read_file(settings_file());
  struct Case {
    const char* body;
    int status;
    const char* begins;  // the plain-text refusal, or the detail
  };
  // Text after a complete object is a parse error, not ignored. Levels are matched exactly:
  // "Always" fails on its capital and " none" on its space, which is not trimmed. A valid
  // upnp_enabled beside a bad level is not applied either.
  const Case cases[] = {
      {"{not json", 400, "Failed to parse the request body as JSON"},
      {R"({"upnp_enabled":true} x)", 400, "Failed to parse the request body as JSON"},
      {R"({"local_port":70000})", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"local_port":-1})", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"local_network_enabled":"true"})", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"upnp_enabled":true,"upnp_enabled":false})", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"auth_required_level":"Always","upnp_enabled":true})", 400,
       R"({"detail":"Invalid auth_required_level: Always. Must be one of: none, public, local_network, always"})"},
      {R"({"auth_required_level":" none"})", 400,
       R"({"detail":"Invalid auth_required_level:  none. Must be one of: none, public, local_network, always"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.starts_with(c.begins)) << answer.body;
    EXPECT_EQ(test::read_file(settings_file()), before);
  }
  // The body itself would be a valid update; the content type alone causes the refusal.
  const auto plain = server_.request("POST", "/api/network", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(test::read_file(settings_file()), before);
}

TEST_F(NetworkSettingsRoutes, EveryAcceptedLevelIsStored) {
  for (const char* level : {"none", "public", "local_network", "always"}) {
    SCOPED_TRACE(level);
    const auto answer = post(json{{"auth_required_level", level}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(stored()["network"]["auth_required_level"], level);
  }
}

TEST_F(NetworkSettingsRoutes, AFileThatIsNoJsonObjectIsNeverReplaced) {
  struct Case {
    const char* name;
    const char* content;
  };
  // Two are valid JSON but no object and one breaks off midway. All three get the same answer, and
  // the file keeps its bytes so that its content is not lost.
  const Case cases[] = {{"array", "[1,2]"}, {"truncated", R"({"network":{"local_port":)"}, {"number", "7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(settings_file(), c.content);
    const auto answer = post(R"({"upnp_enabled":true})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(), (json{{"detail", "Settings file is not a JSON object"}}));
    EXPECT_EQ(test::read_file(settings_file()), c.content);
  }
}

TEST_F(NetworkSettingsRoutes, ADirectoryInPlaceOfTheFileIsAnIoError) {
  // The file has to go first, since create_directory does not replace one.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directory(settings_file());
  const auto answer = post(R"({"upnp_enabled":true})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), (json{{"detail", "IO error: Is a directory (os error 21)"}}));
  EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
  // No temporary or partial file may be left behind inside the directory.
  EXPECT_TRUE(std::filesystem::is_empty(settings_file()));
}

struct LocalUrlCase {
  const char* name;
  const char* network;  // the stored section
  // Empty stands for a machine without an outbound address.
  std::optional<std::string> outbound;
  const char* local_url;  // nullptr: null; "{port}" stands for the running port
};

class NetworkLocalUrl : public ::testing::TestWithParam<LocalUrlCase> {};

TEST_P(NetworkLocalUrl, FollowsTheSwitchAndTheStoredPort) {
  const auto& c = GetParam();
  // In the format string the doubled braces are literal ones and the inner pair is the slot: a
  // section {"local_port":1} becomes {"network":{"local_port":1}}.
  test::TestServer server(
      test::TestServer::Options{.settings_json = fmt::format(R"({{"network":{}}})", c.network)});
  server.state().local_ip_lookup = [address = c.outbound] { return address; };
  const auto answer = server.request("GET", "/api/network");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  if (c.local_url == nullptr) {
    EXPECT_EQ(body["local_url"], nullptr);
  } else {
    // The pattern comes from the case at run time, so fmt::runtime is needed to skip the
    // compile-time check. A URL without "{port}" passes through unchanged.
    EXPECT_EQ(body["local_url"], fmt::format(fmt::runtime(c.local_url), fmt::arg("port", server.port())));
  }
  EXPECT_EQ(body["local_ip"], c.outbound ? json(*c.outbound) : json(nullptr));
  if (c.outbound) {
    // Must stop the test when the list is empty: indexing a const JSON array past its end is
    // undefined.
    ASSERT_FALSE(body["all_local_ips"].empty());
    EXPECT_EQ(body["all_local_ips"][0], *c.outbound);
  }
  for (const auto& address : body["all_local_ips"]) EXPECT_FALSE(address.get<std::string>().starts_with("127."));
}

// The stored port is used when it is a valid number, 0 included, and 8790 when it is absent. A
// string, negative or fractional port gives way to the running one. Without an outbound address,
// or with the switch anything but a real true, there is no URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkLocalUrl,
    ::testing::Values(
        LocalUrlCase{"Off", R"({"local_port":9000})", "192.0.2.10", nullptr},
        LocalUrlCase{"OnStoredPort", R"({"local_network_enabled":true,"local_port":9000})", "192.0.2.10",
                     "http://192.0.2.10:9000"},
        LocalUrlCase{"OnDefaultPort", R"({"local_network_enabled":true})", "192.0.2.10", "http://192.0.2.10:8790"},
        LocalUrlCase{"OnZeroPort", R"({"local_network_enabled":true,"local_port":0})", "192.0.2.10",
                     "http://192.0.2.10:0"},
        LocalUrlCase{"OnStringPortUsesTheRunningOne", R"({"local_network_enabled":true,"local_port":"9000"})",
                     "192.0.2.10", "http://192.0.2.10:{port}"},
        LocalUrlCase{"OnNegativePortUsesTheRunningOne", R"({"local_network_enabled":true,"local_port":-5})",
                     "192.0.2.10", "http://192.0.2.10:{port}"},
        LocalUrlCase{"OnFractionalPortUsesTheRunningOne", R"({"local_network_enabled":true,"local_port":80.5})",
                     "192.0.2.10", "http://192.0.2.10:{port}"},
        LocalUrlCase{"OnWithoutRoute", R"({"local_network_enabled":true})", std::nullopt, nullptr},
        LocalUrlCase{"StringTrueIsNotOn", R"({"local_network_enabled":"true"})", "192.0.2.10", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct AddressesCase {
  const char* name;
  const char* network;
  std::optional<std::string> outbound;
  // Whether a URL is expected. If true, outbound must be set, because the test dereferences it to
  // build that URL.
  bool local_url;
  std::optional<std::string> tailscale;
};

class NetworkAddresses : public ::testing::TestWithParam<AddressesCase> {};

TEST_P(NetworkAddresses, AnswerTheRunningPortAndTheLibrarysId) {
  const auto& c = GetParam();
  test::TestServer server(
      test::TestServer::Options{.settings_json = fmt::format(R"({{"network":{}}})", c.network)});
  server.state().local_ip_lookup = [address = c.outbound] { return address; };
  const auto answer = server.request("GET", "/api/network/addresses");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Uses the port the server is really listening on, not a stored one.
  const auto url = [&](const std::string& address) { return fmt::format("http://{}:{}", address, server.port()); };
  // Without an overlay address of the stand-in, whatever this machine's interfaces offer.
  const auto overlay = c.tailscale ? c.tailscale : services::network::first_overlay_address(
                                                       services::network::collect_local_ips(c.outbound));
  // Compares the raw text, so the order of the members counts as well; json writes its keys
  // sorted.
  EXPECT_EQ(answer.body,
            json({{"local_url", c.local_url ? json(url(*c.outbound)) : json(nullptr)},
                  {"server_id", server.state().libraries.primary()->uuid()},
                  {"server_port", server.port()},
                  {"tailscale_url", overlay ? json(url(*overlay)) : json(nullptr)}})
                .dump());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkAddresses,
    ::testing::Values(AddressesCase{"OffStillNamesTheOverlay", R"({"local_port":9000})", "100.64.0.1", false,
                                    "100.64.0.1"},
                      AddressesCase{"OnIgnoresTheStoredPort", R"({"local_network_enabled":true,"local_port":9000})",
                                    "192.0.2.10", true, std::nullopt},
                      AddressesCase{"OnWithTheOverlayOutbound", R"({"local_network_enabled":true})",
                                    "100.127.255.254", true, "100.127.255.254"},
                      AddressesCase{"OnWithoutRoute", R"({"local_network_enabled":true})", std::nullopt, false,
                                    std::nullopt},
                      AddressesCase{"OutsideTheOverlayBlock", R"({"local_network_enabled":true})", "100.128.0.1",
                                    true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmarsh
