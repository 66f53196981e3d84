// The provider client's pure parts: the request it builds, the credential
// header each kind gives, the origin comparison, the proxy variables, and
// which stored credential a source uses.
#include "online/client.h"
#include "online/db.h"
#include "server/app_error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::online;
namespace asio = boost::asio;

namespace {

url::Url make_url(std::string scheme, std::optional<std::string> host, std::optional<std::uint16_t> port = {},
                  std::string path = "/", std::optional<std::string> query = {}) {
  url::Url made;
  made.scheme = std::move(scheme);
  made.host = std::move(host);
  made.port = port;
  made.path = std::move(path);
  made.query = std::move(query);
  return made;
}

security::ApprovedAddresses loopback(std::uint16_t port) {
  return {{asio::ip::make_address("127.0.0.1")}, port};
}

std::string field(const RemoteRequest& request, std::string_view name) {
  const auto value = request.request.message[name];
  return std::string(value.data(), value.size());
}

std::size_t field_count(const RemoteRequest& request, std::string_view name) {
  return static_cast<std::size_t>(std::distance(request.request.message.equal_range(name).first,
                                                request.request.message.equal_range(name).second));
}

// No proxy variable of the test's environment leaks into a case.
struct NoProxyEnvironment {
  test::ScopedEnv env;
  NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env.set(name, std::nullopt);
  }
};

}  // namespace

TEST(OnlineClientRequest, CarriesTheHostNameAndGoesOnlyToTheApprovedAddresses) {
  NoProxyEnvironment clean;
  const auto built = build_remote_request(
      "GET", make_url("http", "board.test", 8080, "/posts.json", "page=1&tags=cat+dog"), loopback(8080), true);
  ASSERT_FALSE(built.building_error);
  const auto& request = built.request;
  EXPECT_FALSE(request.invalid);
  EXPECT_EQ(request.message.method_string(), "GET");
  EXPECT_EQ(request.message.target(), "/posts.json?page=1&tags=cat+dog");
  EXPECT_EQ(field(built, "Host"), "board.test:8080");
  EXPECT_EQ(field(built, "User-Agent"), "Hollowmere/2.1.0");
  EXPECT_EQ(request.host, "board.test");
  EXPECT_EQ(request.port, "8080");
  EXPECT_FALSE(request.tls);
  ASSERT_EQ(request.approved_addresses.size(), 1u);
  EXPECT_EQ(request.approved_addresses[0].to_string(), "127.0.0.1");
  EXPECT_FALSE(request.proxy);
  EXPECT_EQ(request.target_url, "http://board.test:8080/posts.json?page=1&tags=cat+dog");
}

TEST(OnlineClientRequest, HttpsUsesTheBuiltInRootsAndNeverAcceptsAnyCertificate) {
  NoProxyEnvironment clean;
  const auto built = build_remote_request("GET", make_url("https", "board.test"), loopback(443), false);
  ASSERT_FALSE(built.building_error);
  EXPECT_TRUE(built.request.tls);
  EXPECT_FALSE(built.request.accept_any_certificate);
  EXPECT_TRUE(built.request.tls_context);
  EXPECT_EQ(built.request.port, "443");
  EXPECT_EQ(field(built, "Host"), "board.test");
  EXPECT_GT(built_in_root_certificate_count(), 50u);
}

TEST(OnlineClientRequest, BracketedIpv6HostConnectsWithoutBrackets) {
  NoProxyEnvironment clean;
  const auto built = build_remote_request("GET", make_url("http", "[::1]", 9000, "/x"),
                                          {{asio::ip::make_address("::1")}, 9000}, true);
  ASSERT_FALSE(built.building_error);
  EXPECT_EQ(built.request.host, "::1");
  EXPECT_EQ(field(built, "Host"), "[::1]:9000");
}

TEST(OnlineClientRequest, WithoutApprovedAddressesNothingIsSent) {
  NoProxyEnvironment clean;
  const auto built = build_remote_request("GET", make_url("http", "127.0.0.1", 8080), {{}, 8080}, true);
  ASSERT_TRUE(built.building_error);
  EXPECT_TRUE(built.request.invalid);
}

TEST(OnlineClientRequest, OnlyHttpAndHttpsAreSpoken) {
  NoProxyEnvironment clean;
  for (const char* scheme : {"ftp", "file", "ws"}) {
    SCOPED_TRACE(scheme);
    const auto built = build_remote_request("GET", make_url(scheme, "board.test"), loopback(21), false);
    ASSERT_TRUE(built.building_error);
    asio::io_context io;
    auto sent = asio::co_spawn(io, send_remote(built, TransferKind::Json), asio::use_future);
    io.run();
    EXPECT_THROW(sent.get(), RemoteTransportError);
  }
}

TEST(OnlineClientAuth, EachKindGivesItsHeaderOrItsRefusal) {
  struct Case {
    std::string name;
    std::optional<StoredCredential> credential;
    std::optional<std::string> authorization;  // expected Authorization value
    std::optional<std::string> api_key;        // expected x-api-key value
    std::optional<std::string> refusal;        // expected 400 text
    bool fails_at_sending = false;
  };
  const std::vector<Case> cases = {
      {"bearer", StoredCredential{"bearer", "tok"}, "Bearer tok", {}, {}},
      {"api key", StoredCredential{"api_key_header", "k3y"}, {}, "k3y", {}},
      {"api key with a tab", StoredCredential{"api_key_header", "a\tb"}, {}, "a\tb", {}},
      {"api key with high bytes", StoredCredential{"api_key_header", "caf\xc3\xa9"}, {}, "caf\xc3\xa9", {}},
      {"empty api key", StoredCredential{"api_key_header", ""}, {}, "", {}},
      {"api key with a line feed", StoredCredential{"api_key_header", "a\nb"}, {}, {},
       "Credential contains invalid header bytes"},
      {"api key with DEL", StoredCredential{"api_key_header", "a\x7f"}, {}, {}, "Credential contains invalid header bytes"},
      {"unknown kind", StoredCredential{"basic", "x"}, {}, {}, "Unsupported remote authentication kind"},
      {"kind in another case", StoredCredential{"Bearer", "x"}, {}, {}, "Unsupported remote authentication kind"},
      {"bearer with a line feed", StoredCredential{"bearer", "to\nk"}, {}, {}, {}, true},
      {"none", std::nullopt, {}, {}, {}},
  };
  NoProxyEnvironment clean;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_remote_request("GET", make_url("http", "board.test", 8080), loopback(8080), true);
    if (c.refusal) {
      try {
        apply_remote_auth(built, c.credential);
        ADD_FAILURE() << "no refusal";
      } catch (const server::AppError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), *c.refusal);
      }
      continue;
    }
    apply_remote_auth(built, c.credential);
    if (c.fails_at_sending) {
      ASSERT_TRUE(built.building_error);
      EXPECT_EQ(built.building_error->find(c.credential->secret), std::string::npos);
      EXPECT_EQ(field_count(built, "Authorization"), 0u);
      asio::io_context io;
      auto sent = asio::co_spawn(io, send_remote(built, TransferKind::Json), asio::use_future);
      io.run();
      try {
        sent.get();
        ADD_FAILURE() << "sent";
      } catch (const RemoteTransportError& e) {
        EXPECT_EQ(std::string(e.what()).find("to\nk"), std::string::npos);
      }
      continue;
    }
    EXPECT_FALSE(built.building_error);
    EXPECT_EQ(field_count(built, "Authorization"), c.authorization ? 1u : 0u);
    EXPECT_EQ(field_count(built, "x-api-key"), c.api_key ? 1u : 0u);
    if (c.authorization) {
      EXPECT_EQ(field(built, "Authorization"), *c.authorization);
    }
    if (c.api_key) {
      EXPECT_EQ(field(built, "x-api-key"), *c.api_key);
    }
  }
}

TEST(OnlineClientAuth, AFailedRequestGetsNoHeaderButTheTestsStillApply) {
  NoProxyEnvironment clean;
  auto built = build_remote_request("GET", make_url("http", "board.test", 8080), loopback(8080), true);
  apply_remote_auth(built, StoredCredential{"bearer", "a\rb"});
  ASSERT_TRUE(built.building_error);
  apply_remote_auth(built, StoredCredential{"api_key_header", "fine"});
  EXPECT_EQ(field_count(built, "x-api-key"), 0u);
  EXPECT_THROW(apply_remote_auth(built, StoredCredential{"api_key_header", "bad\n"}), server::AppError);
  EXPECT_THROW(apply_remote_auth(built, StoredCredential{"other", "x"}), server::AppError);
}

TEST(OnlineClientOrigin, SameOriginComparesSchemeHostAndEffectivePort) {
  struct Case {
    url::Url a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {make_url("https", "board.test"), make_url("https", "board.test", 443), true},
      {make_url("http", "board.test", 80), make_url("http", "board.test"), true},
      {make_url("https", "board.test", {}, "/a"), make_url("https", "board.test", {}, "/b", "q=1"), true},
      {make_url("http", "board.test"), make_url("https", "board.test"), false},
      {make_url("http", "board.test", 8080), make_url("http", "board.test"), false},
      {make_url("http", "board.test", 8080), make_url("http", "board.test", 8081), false},
      {make_url("http", "127.0.0.1", 8080), make_url("http", "127.0.0.2", 8080), false},
      {make_url("http", "board.test"), make_url("http", "cdn.board.test"), false},
      {make_url("http", "board.test"), make_url("http", std::nullopt), false},
      {make_url("data", std::nullopt, {}, "x"), make_url("data", std::nullopt, {}, "y"), true},
      {make_url("foo", "h"), make_url("foo", "h"), true},
      {make_url("foo", "h", 1), make_url("foo", "h"), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(same_origin(cases[i].a, cases[i].b), cases[i].same);
    EXPECT_EQ(same_origin(cases[i].b, cases[i].a), cases[i].same);
  }
}

TEST(OnlineClientProxy, TheStandardVariablesChooseTheProxy) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    url::Url target;
    bool local_source = false;
    std::optional<std::string> host;  // expected proxy host:port, nothing for none
    std::optional<std::string> authorization = {};
  };
  const auto http = make_url("http", "board.test", 8080);
  const auto https = make_url("https", "board.test");
  const std::vector<Case> cases = {
      {"nothing set", {}, https, false, {}},
      {"https proxy", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, https, false, "proxy.test:3128"},
      {"lower case wins", {{"https_proxy", "http://low.test:1"}, {"HTTPS_PROXY", "http://up.test:2"}}, https, false,
       "low.test:1"},
      {"https proxy not for http", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, http, false, {}},
      {"http proxy", {{"http_proxy", "proxy.test:8000"}}, http, false, "proxy.test:8000"},
      {"default port", {{"HTTP_PROXY", "http://proxy.test"}}, http, false, "proxy.test:80"},
      {"all proxy", {{"ALL_PROXY", "http://all.test:9"}}, https, false, "all.test:9"},
      {"scheme's own first", {{"ALL_PROXY", "http://all.test:9"}, {"HTTP_PROXY", "http://h.test:8"}}, http, false,
       "h.test:8"},
      {"local source", {{"HTTPS_PROXY", "http://proxy.test:3128"}, {"ALL_PROXY", "http://all.test:9"}}, https, true, {}},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "*"}}, https, false, {}},
      {"no_proxy exact", {{"HTTPS_PROXY", "http://p.test:1"}, {"no_proxy", "other.test, board.test"}}, https, false, {}},
      {"no_proxy parent domain", {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", ".test"}}, https, false, {}},
      {"no_proxy other name", {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "oard.test"}}, https, false,
       "p.test:1"},
      {"no_proxy with port", {{"HTTP_PROXY", "http://p.test:1"}, {"NO_PROXY", "board.test:8080"}}, http, false, {}},
      {"no_proxy address", {{"HTTP_PROXY", "http://p.test:1"}, {"NO_PROXY", "10.1.2.3"}},
       make_url("http", "10.1.2.3"), false, {}},
      {"no_proxy range", {{"HTTP_PROXY", "http://p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       make_url("http", "10.1.2.3"), false, {}},
      {"no_proxy range outside", {{"HTTP_PROXY", "http://p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       make_url("http", "11.1.2.3"), false, "p.test:1"},
      {"no_proxy ipv6", {{"HTTP_PROXY", "http://p.test:1"}, {"NO_PROXY", "[2001:db8::1]"}},
       make_url("http", "[2001:db8::1]"), false, {}},
      {"proxy credentials", {{"HTTPS_PROXY", "http://user:pw@p.test:1"}}, https, false, "p.test:1",
       "Basic dXNlcjpwdw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoProxyEnvironment clean;
    for (const auto& [name, value] : c.env) clean.env.set(name, value);
    const auto proxy = remote_proxy_for(c.target, c.local_source);
    ASSERT_EQ(proxy.has_value(), c.host.has_value());
    if (!proxy) continue;
    EXPECT_EQ(proxy->host + ":" + proxy->port, *c.host);
    EXPECT_EQ(proxy->authorization, c.authorization);
  }
}

TEST(OnlineClientProxy, AnUnusableProxyFailsTheRequestWithoutItsUrl) {
  for (const char* value : {"socks5://user:secret@p.test:1080", "https://user:secret@p.test:1"}) {
    SCOPED_TRACE(value);
    NoProxyEnvironment clean;
    clean.env.set("HTTPS_PROXY", value);
    EXPECT_THROW(remote_proxy_for(make_url("https", "board.test"), false), RemoteTransportError);
    const auto built = build_remote_request("GET", make_url("https", "board.test"), loopback(443), false);
    ASSERT_TRUE(built.building_error);
    EXPECT_EQ(built.building_error->find("secret"), std::string::npos);
    // A local-network source does not look at the variables at all.
    EXPECT_FALSE(build_remote_request("GET", make_url("https", "board.test"), loopback(443), true).building_error);
  }
}

TEST(OnlineClientProxy, ThroughAProxyTheApprovedAddressesAreNotApplied) {
  NoProxyEnvironment clean;
  clean.env.set("HTTPS_PROXY", "http://127.0.0.1:3128");
  const auto built = build_remote_request("GET", make_url("https", "board.test"), loopback(443), false);
  ASSERT_FALSE(built.building_error);
  ASSERT_TRUE(built.request.proxy);
  EXPECT_TRUE(built.request.approved_addresses.empty());
  EXPECT_EQ(built.request.host, "board.test");
}

namespace {

// online.db with one source, and connections written directly.
class OnlineClientCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_online_db(dir_.path());
    db->exec(
        "INSERT INTO remote_sources (source_id, provider_family, display_name, normalized_base_url, "
        "capabilities_json, created_at) VALUES ('s1', 'danbooru', 'S', 'http://127.0.0.1:1', '{}', "
        "'2026-01-01T00:00:00Z'), ('s2', 'danbooru', 'T', 'http://127.0.0.1:2', '{}', '2026-01-01T00:00:00Z')");
  }

  void connection(const std::string& id, const std::string& source, std::optional<std::string> ref,
                  std::optional<std::string> probed) {
    auto db = open_online_db(dir_.path());
    SQLite::Statement insert(*db,
                             "INSERT INTO remote_connections (connection_id, source_id, credential_ref, last_probe_at) "
                             "VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, id);
    insert.bind(2, source);
    if (ref) insert.bind(3, *ref); else insert.bind(3);
    if (probed) insert.bind(4, *probed); else insert.bind(4);
    insert.exec();
  }

  void credential_file(const std::string& ref, const std::string& text) {
    std::filesystem::create_directories(dir_.path() / "online-credentials");
    test::write_file(dir_.path() / "online-credentials" / ref, text);
  }

  std::optional<std::string> secret_of(const std::string& source) {
    const auto credential = load_source_credential(dir_.path(), source);
    if (!credential) return std::nullopt;
    return credential->secret;
  }

  std::string failure_of(const std::string& source) {
    try {
      load_source_credential(dir_.path(), source);
    } catch (const server::AppError& e) {
      EXPECT_EQ(e.status(), 500);
      return e.message();
    }
    return "no failure";
  }

  test::TempDir dir_;
};

const std::string REF_A = "0a6f4d8e-0c1b-4a55-9b7e-1f0c2b3d4e5a.json";
const std::string REF_B = "1b7f4d8e-0c1b-4a55-9b7e-1f0c2b3d4e5b.json";
const std::string REF_C = "2c8f4d8e-0c1b-4a55-9b7e-1f0c2b3d4e5c.json";

}  // namespace

TEST_F(OnlineClientCredentials, NoConnectionOrNoReferenceMeansNoCredential) {
  EXPECT_EQ(secret_of("s1"), std::nullopt);
  connection("c1", "s1", std::nullopt, "2026-02-01T00:00:00Z");
  EXPECT_EQ(secret_of("s1"), std::nullopt);
}

TEST_F(OnlineClientCredentials, TheLatestProbedWinsThenTheSmallestId) {
  credential_file(REF_A, R"({"auth_kind":"bearer","secret":"never-probed-b"})");
  credential_file(REF_B, R"({"auth_kind":"bearer","secret":"never-probed-a"})");
  credential_file(REF_C, R"({"auth_kind":"bearer","secret":"probed"})");
  connection("b", "s1", REF_A, std::nullopt);
  connection("a", "s1", REF_B, std::nullopt);
  // Never probed: the smallest connection_id.
  EXPECT_EQ(secret_of("s1"), "never-probed-a");
  // One probed: it comes before every never-probed one.
  connection("z", "s1", REF_C, "2026-02-01T00:00:00Z");
  EXPECT_EQ(secret_of("s1"), "probed");
  // Another source's connections count for nothing here.
  EXPECT_EQ(secret_of("s2"), std::nullopt);
  // A probe gives all the same time: the smallest id wins again.
  {
    auto db = open_online_db(dir_.path());
    db->exec("UPDATE remote_connections SET last_probe_at='2026-03-01T00:00:00Z' WHERE source_id='s1'");
  }
  EXPECT_EQ(secret_of("s1"), "never-probed-a");
}

TEST_F(OnlineClientCredentials, ReadFailuresEachHaveTheirText) {
  struct Case {
    std::string name;
    std::string ref;
    std::optional<std::string> file;  // nothing: no file
    std::string failure;              // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"invalid reference", "../escape.json", std::nullopt, "Invalid credential reference"},
      {"missing file", REF_A, std::nullopt, "IO error: "},
      {"not JSON", REF_B, std::string("bearer tok"), "Stored remote credential is corrupt"},
      {"no secret", REF_C, std::string(R"({"auth_kind":"bearer"})"), "Stored remote credential is corrupt"},
      {"number secret", "3d9f4d8e-0c1b-4a55-9b7e-1f0c2b3d4e5d.json", std::string(R"({"auth_kind":"bearer","secret":5})"),
       "Stored remote credential is corrupt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = "s1";
    {
      auto db = open_online_db(dir_.path());
      db->exec("DELETE FROM remote_connections");
    }
    connection("c" + std::to_string(n++), source, c.ref, std::nullopt);
    if (c.file) credential_file(c.ref, *c.file);
    const auto failure = failure_of(source);
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    if (c.file) {
      EXPECT_EQ(failure.find("tok"), std::string::npos);
    }
  }
}

TEST_F(OnlineClientCredentials, ExtraMembersAndWhiteSpaceAreAccepted) {
  credential_file(REF_A, " {\"auth_kind\":\"api_key_header\",\"secret\":\"k\",\"note\":1}\n");
  connection("c1", "s1", REF_A, std::nullopt);
  const auto credential = load_source_credential(dir_.path(), "s1");
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->auth_kind, "api_key_header");
  EXPECT_EQ(credential->secret, "k");
}
