// Desktop pairing sessions on a computer with real network addresses: run
// inside tests/netns/run, where this computer is 10.1.2.3 on its local
// network and also holds the public address 203.0.113.5.
#include "support/curl.h"
#include "support/test_server.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string>

namespace quillmarsh::test {
namespace {

using nlohmann::json;

// Gives the public half of the key as SubjectPublicKeyInfo DER in padded base64 on one line, the
// form the session request carries.
std::string spki_base64(EVP_PKEY* key) {
  // With no output pointer i2d_PUBKEY just returns the length, which sizes the buffer for the
  // second call.
  const int length = i2d_PUBKEY(key, nullptr);
  std::string der(static_cast<std::size_t>(length), '\0');
  // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a copy.
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &cursor);
  // Four characters for each started group of three bytes: 91 bytes give 4 * 31 = 124.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator, and
  // returns 124 without it.
  std::string text(4 * ((der.size() + 2) / 3), '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                       reinterpret_cast<const unsigned char*>(der.data()),
                                                       static_cast<int>(der.size()))));
  return text;
}

json create_body() {
  // The keys are made once per run, as generating an RSA key is slow; each session is created with
  // the same body.
  static const json body = [] {
    EVP_PKEY* signing = EVP_EC_gen("P-256");
    EVP_PKEY* encryption = EVP_RSA_gen(2048);
    const auto signing_text = spki_base64(signing);
    const auto encryption_text = spki_base64(encryption);
    EVP_PKEY_free(signing);
    EVP_PKEY_free(encryption);
    // The fingerprint covers both texts with a zero byte between them, signing key first.
    // std::string(1, '\0') is needed because the literal "\0" would append nothing.
    std::string joined = signing_text + std::string(1, '\0') + encryption_text;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return json{{"displayName", "Namespace desktop"},
                {"signingPublicKeySpki", signing_text},
                {"publicKeyFingerprint", util::base64url_encode({reinterpret_cast<const char*>(digest), sizeof digest})},
                {"encryptionPublicKeySpki", encryption_text}};
  }();
  return body;
}

json create_session(TestServer& server) {
  const auto answer = server.request("POST", "/api/device-pairing/desktop-sessions",
                                     {{"Content-Type", "application/json"}}, create_body().dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json();
}

TEST(NetNsPairing, CallbackUrlsNameTheLocalAddressWhileLocalNetworkingIsOn) {
  struct Case {
    const char* settings;
    bool with_local_address;
  };
  const Case cases[] = {
      {R"({"network":{"local_network_enabled":true}})", true},
      {R"({"network":{"local_network_enabled":false}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TestServer server(TestServer::Options{.settings_json = c.settings});
    const auto port = std::to_string(server.port());
    // Order counts: the local address comes before loopback, and with the switch off loopback
    // stands alone.
    auto expected = json::array();
    if (c.with_local_address) expected.push_back("http://10.1.2.3:" + port);
    expected.push_back("http://127.0.0.1:" + port);
    EXPECT_EQ(create_session(server)["callbackUrls"], expected);
  }
}

TEST(NetNsPairing, VerifyAndDeliverFromAPublicAddress) {
  TestServer server;
  const auto code = create_session(server);
  const auto session_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/device-pairing/desktop-sessions/" +
                           code["sessionId"].get<std::string>();
  const json verify_body{{"sessionSecret", code["sessionSecret"]},
                         {"callbackChallenge", "0123456789abcdef"},
                         {"publicKeyFingerprint", code["publicKeyFingerprint"]}};
  auto post_from_public = [&](const std::string& url, const json& body) {
    return run_curl({"--interface", "203.0.113.5", "-H", "Content-Type: application/json", "--data-binary",
                     body.dump(), "-w", "\n%{http_code}", url});
  };
  // The same request twice must give the same bytes: a repeated verify is accepted and does not
  // use the session up.
  const auto first = post_from_public(session_url + "/verify", verify_body);
  const auto second = post_from_public(session_url + "/verify", verify_body);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_TRUE(first.output.ends_with("\n200")) << first.output;
  EXPECT_EQ(first.output, second.output);
  const auto answer = json::parse(first.output.substr(0, first.output.rfind('\n')));
  // 86 characters are 64 bytes in base64 without padding: 21 groups of 3 give 84, the last byte 2
  // more.
  EXPECT_EQ(answer["callbackSignature"].get<std::string>().size(), 86u);

  const auto delivered = post_from_public(
      session_url + "/deliver",
      json{{"sessionSecret", code["sessionSecret"]}, {"encryptedPayload", "x"}, {"serverId", "s1"}});
  EXPECT_EQ(delivered.output, "{\"success\":true}\n200");
  // Polling stays with this computer.
  const auto polled = run_curl({"--interface", "203.0.113.5", "-H",
                                "x-quillmarsh-pairing-secret: " + code["sessionSecret"].get<std::string>(), "-o",
                                "/dev/null", "-w", "%{http_code}", session_url});
  EXPECT_EQ(polled.output, "403");
}

}  // namespace
}  // namespace quillmarsh::test
