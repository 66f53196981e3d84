// Desktop pairing sessions through the real router: the pairing code, the
// callback proof, deliveries, polling and cancelling, their limits and
// lifetimes.
#include "services/device_pairing/clock.h"
#include "server/app_error.h"
#include "services/device_pairing/desktop_sessions.h"
#include "services/device_pairing/keys.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the desktop pairing endpoints against a live TestServer, from creating a session through
// proof, delivery and polling to its end. create_session supplies the id and secret that the other
// helpers present: polling and cancelling carry the secret in a header, while verify and deliver
// carry it in the JSON body. A request without a peer address comes from this computer, and the
// server treats it differently from one with a public or LAN address. Refusals about the session
// itself share one 404 text, GONE, so the answer does not tell a wrong secret from an unknown or
// expired session.
constexpr std::string_view GONE = "Pairing session expired or does not exist";
// A public caller may deliver and verify but not poll. The LAN caller below is refused both
// polling and creating, with 403.
constexpr std::string_view PUBLIC_PEER = "203.0.113.5";
constexpr std::string_view LAN_PEER = "10.1.2.3";

// Base64 gives 4 characters for every 3 bytes begun, so the 91 bytes of a P-256 public key become
// 4 * 31 = 124. EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own
// terminator and needs no extra room.
std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Returns an empty string when OpenSSL rejects the text. The output buffer may be as long as the
// input, because decoding only shrinks it.
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these have to be cut off. For 124
  // characters ending in two equals signs it reports 93, and 93 - 2 leaves the 91 real bytes.
  // Without this the key would carry trailing zeros.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The first i2d_PUBKEY call only measures, the second writes. The second also moves the pointer it
// is given past the output, hence a separate cursor instead of the string's own pointer. The key
// still belongs to the caller.
std::string spki_of(EVP_PKEY* key) {
  const int length = i2d_PUBKEY(key, nullptr);
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &cursor);
  return base64(der);
}

// A desktop's key set, made with OpenSSL once for the whole suite (RSA keys
// take a while to make).
struct DesktopKeys {
  std::string signing;
  std::string encryption;
  std::string fingerprint;
};

// The static local is filled on the first call and shared afterwards, also between threads. Both
// private keys are freed at once: the tests need just the public halves and the fingerprint, since
// they never decrypt a delivery.
const DesktopKeys& desktop_keys() {
  static const DesktopKeys keys = [] {
    DesktopKeys made;
    EVP_PKEY* signing = EVP_EC_gen("P-256");
    EVP_PKEY* encryption = EVP_RSA_gen(2048);
    made.signing = spki_of(signing);
    made.encryption = spki_of(encryption);
    EVP_PKEY_free(signing);
    EVP_PKEY_free(encryption);
    // The fingerprint is a SHA-256 over the two base64 texts, not over their DER bytes. The NUL
    // between them cannot occur in base64, so it marks where one key ends and the other begins.
    // Without it, different splits of the same characters would hash alike.
    std::string joined = made.signing;
    joined.push_back('\0');
    joined += made.encryption;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    made.fingerprint = util::base64url_encode({reinterpret_cast<const char*>(digest), sizeof digest});
    return made;
  }();
  return keys;
}

// The body is valid as it stands, with a fingerprint that matches both keys. Tests of refused
// input change a single member of it, so that one change is what the server objects to.
json create_body(std::string display_name = "Studio desktop") {
  const auto& keys = desktop_keys();
  return {{"displayName", display_name},
          {"signingPublicKeySpki", keys.signing},
          {"publicKeyFingerprint", keys.fingerprint},
          {"encryptionPublicKeySpki", keys.encryption}};
}

const Headers JSON_TYPE{{"Content-Type", "application/json"}};

// The whole pairing code is kept next to the id and secret because checking a callback signature
// also needs its published key, fingerprint and expiry.
struct Session {
  std::string id;
  std::string secret;
  json code;
};

Session create_session(TestServer& server, std::string display_name = "Studio desktop") {
  const auto answer = server.request("POST", "/api/device-pairing/desktop-sessions", JSON_TYPE,
                                     create_body(std::move(display_name)).dump());
  // A fatal ASSERT is not possible in a function that returns a value, so a failed create is
  // recorded and the test goes on. Members missing from the answer become empty strings, and the
  // requests that follow then fail too.
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto code = answer.json();
  return {code.value("sessionId", ""), code.value("sessionSecret", ""), code};
}

std::string session_path(const std::string& id) { return "/api/device-pairing/desktop-sessions/" + id; }

// With no secret the header is left out altogether, which is a different case from sending it
// empty. With no peer the poll comes from this computer, as it must to be accepted.
HttpResponse poll(TestServer& server, const std::string& id, std::optional<std::string> secret,
                  std::optional<std::string> peer = std::nullopt) {
  Headers headers;
  if (secret) headers["x-quillmarsh-pairing-secret"] = *secret;
  return server.request("GET", session_path(id), headers, {}, std::move(peer));
}

// Sent from the public address by default, so the call counts on the key shared by unauthenticated
// callers. Pass nullopt as the peer to deliver from this computer, which is not held back by that
// key.
HttpResponse deliver(TestServer& server, const std::string& id, const std::string& secret, const std::string& payload,
                     const std::string& server_id, std::optional<std::string> peer = std::string(PUBLIC_PEER)) {
  return server.request("POST", session_path(id) + "/deliver", JSON_TYPE,
                        json{{"sessionSecret", secret}, {"encryptedPayload", payload}, {"serverId", server_id}}.dump(),
                        std::move(peer));
}

HttpResponse verify(TestServer& server, const std::string& id, const std::string& secret, const std::string& challenge,
                    const std::string& fingerprint) {
  return server.request(
      "POST", session_path(id) + "/verify", JSON_TYPE,
      json{{"sessionSecret", secret}, {"callbackChallenge", challenge}, {"publicKeyFingerprint", fingerprint}}.dump(),
      std::string(PUBLIC_PEER));
}

// Gives an empty string when the answer has no detail, as with a plain success, so it can be
// called before the status is known.
std::string detail_of(const HttpResponse& answer) { return answer.json().value("detail", ""); }

// OpenSSL's reading of the callback signature: a raw r ‖ s in base64url
// under the session's published key, over the message as the desktop's
// partner builds it.
bool callback_signature_valid(const json& code, const std::string& challenge, const std::string& signature) {
  // The signed message is the label followed by session id, fingerprint, challenge and the expiry
  // in decimal, each led by a NUL. The order and the separators are part of the format: changing
  // either makes every signature fail. Since the expiry is included, a proof is tied to the exact
  // lifetime shown in the pairing code.
  std::string message = "quillmarsh-callback-v1";
  for (const std::string& part : {code["sessionId"].get<std::string>(), code["publicKeyFingerprint"].get<std::string>(),
                                 challenge, std::to_string(code["expiresAt"].get<std::int64_t>())}) {
    message.push_back('\0');
    message += part;
  }
  const auto der_key = unbase64(code["callbackPublicKeySpki"].get<std::string>());
  const auto* cursor = reinterpret_cast<const unsigned char*>(der_key.data());
  // d2i_PUBKEY advances the cursor, so the key bytes are reached through a copy of the pointer. It
  // gives null for bytes that do not parse, including the empty string from a failed unbase64, and
  // that is handled before the key is used.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der_key.size())),
                                                           EVP_PKEY_free);
  const auto raw = util::base64url_decode(signature);
  // A P-256 signature is 32 bytes of r and 32 of s. The length has to be settled here because the
  // next steps read at fixed offsets 0 and 32.
  if (!key || !raw || raw->size() != 64) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // ECDSA_SIG_set0 takes over both numbers, so they are freed along with the signature and must
  // not be freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  // EVP_DigestVerify expects an ECDSA signature in DER, so the raw pair is re-encoded. With a null
  // pointer OpenSSL allocates the buffer itself. It is released by hand below, so no return may be
  // put in between.
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_length),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// One session is followed from start to finish, and the order matters: the waiting state can only
// be seen before the first delivery, which turns the status to authorized. The log is searched
// after these steps so that the lines they wrote are included.
TEST(DesktopPairingSessions, CodeProofDeliveryAndPoll) {
  LogCapture log;
  TestServer server;
  const auto session = create_session(server);
  const auto& code = session.code;
  EXPECT_EQ(code["type"], "quillmarsh-desktop-pairing");
  EXPECT_EQ(code["version"], 1);
  EXPECT_EQ(code["requestedScope"], "local_network_write");
  EXPECT_EQ(code["callbackPublicKeySpki"].get<std::string>().size(), 124u);
  // The settings are the defaults, without local networking, so the loopback address is the only
  // one offered.
  EXPECT_EQ(code["callbackUrls"], json::array({"http://127.0.0.1:" + std::to_string(server.port())}));
  // 36 characters is the length of a UUID with its hyphens. The 43 below is the length of 32 bytes
  // in unpadded base64url: 256 bits / 6, rounded up.
  EXPECT_EQ(session.id.size(), 36u);
  EXPECT_EQ(session.secret.size(), 43u);
  EXPECT_EQ(code["displayName"], "Studio desktop");
  EXPECT_EQ(code["publicKeyFingerprint"], desktop_keys().fingerprint);
  EXPECT_EQ(code["signingPublicKeySpki"], desktop_keys().signing);
  EXPECT_EQ(code["encryptionPublicKeySpki"], desktop_keys().encryption);

  const std::string challenge = "0123456789abcdef";  // 16 bytes
  const auto first = verify(server, session.id, session.secret, challenge, desktop_keys().fingerprint);
  // The same challenge is sent twice on purpose. ECDSA with a random nonce would give two
  // different signatures, so their being equal below shows that repeating a verify yields the same
  // proof.
  const auto second = verify(server, session.id, session.secret, challenge, desktop_keys().fingerprint);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const auto signature = first.json()["callbackSignature"].get<std::string>();
  // 64 raw bytes are 512 bits, and 512 / 6 rounded up gives 86 characters without padding.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(second.json()["callbackSignature"], signature);
  EXPECT_TRUE(callback_signature_valid(code, challenge, signature));
  // The negative check shows that the challenge really enters the signed message, and that the
  // helper does not simply accept everything.
  EXPECT_FALSE(callback_signature_valid(code, challenge + "x", signature));
  // Comparing the whole object also catches an added member. The expiry has to equal the one in
  // the code, so a verify does not lengthen the session.
  EXPECT_EQ(first.json(), (json{{"callbackChallenge", challenge},
                                {"callbackSignature", signature},
                                {"expiresAt", code["expiresAt"]},
                                {"publicKeyFingerprint", desktop_keys().fingerprint},
                                {"sessionId", session.id}}));

  const auto waiting = poll(server, session.id, session.secret);
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.json()["status"], "waiting");
  EXPECT_EQ(waiting.json()["deliveries"], json::array());

  const auto delivered = deliver(server, session.id, session.secret, "x", "s1");
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.json(), (json{{"success", true}}));

  const auto authorized = poll(server, session.id, session.secret);
  ASSERT_EQ(authorized.status, 200) << authorized.body;
  // Again an exact comparison: the poll answer repeats neither the secret nor the callback key,
  // and a delivery leaves the expiry where it was.
  EXPECT_EQ(authorized.json(), (json{{"deliveries", json::array({{{"encryptedPayload", "x"}, {"serverId", "s1"}}})},
                                     {"displayName", "Studio desktop"},
                                     {"expiresAt", code["expiresAt"]},
                                     {"publicKeyFingerprint", desktop_keys().fingerprint},
                                     {"status", "authorized"}}));
  // Key order on the wire: the answer is a key-ordered map.
  EXPECT_LT(authorized.body.find("\"deliveries\""), authorized.body.find("\"status\""));

  // The secret is right and the session is live, so the 403 rests on the caller's address alone.
  EXPECT_EQ(poll(server, session.id, session.secret, std::string(LAN_PEER)).status, 403);
  // No secret of the session, nor its proof, in any log line.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find(session.secret), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(signature), std::string::npos) << line.message;
  }
  EXPECT_EQ(server.request("POST", "/api/device-pairing/desktop-sessions", JSON_TYPE, create_body().dump(),
                           std::string(LAN_PEER))
                .status,
            403);
}

// The LAN address is offered only when local networking is on and an address was found; lacking
// either, the loopback URL stands alone. When both are offered the LAN one comes first, and the
// comparison checks that order. The case with empty settings shows that local networking is off by
// default.
TEST(DesktopPairingSessions, CallbackUrlsFollowLocalNetworking) {
  struct Case {
    const char* settings;
    std::optional<std::string> address;
    std::vector<std::string> first_urls;  // before the loopback one
  };
  const Case cases[] = {
      {R"({"network":{"local_network_enabled":true}})", "10.1.2.3", {"http://10.1.2.3:"}},
      {R"({"network":{"local_network_enabled":true}})", std::nullopt, {}},
      {R"({"network":{"local_network_enabled":false}})", "10.1.2.3", {}},
      {"{}", "10.1.2.3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.address.value_or("(no address)"));
    TestServer server(TestServer::Options{.settings_json = c.settings});
    // The lookup is replaced before the session is created, because the URLs are part of the
    // create answer. This keeps the result independent of the network of the machine running the
    // test. The lambda holds its own copy of the address.
    server.state().local_ip_lookup = [address = c.address] { return address; };
    const auto session = create_session(server);
    const auto port = std::to_string(server.port());
    auto expected = json::array();
    // The table's URLs stop at the colon because the port is known only once that case's server is
    // running.
    for (const auto& url : c.first_urls) expected.push_back(url + port);
    expected.push_back("http://127.0.0.1:" + port);
    EXPECT_EQ(session.code["callbackUrls"], expected);
  }
}

TEST(DesktopPairingSessions, SecretHeaderRefusals) {
  TestServer server;
  const auto session = create_session(server);
  std::string upper = session.id;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> header;
  };
  // In the third case the two bytes of one accented character replace a single character, so the
  // value is 20 + 2 + 22 = 44 bytes long. The last case has the right secret, so its refusal shows
  // that ids are matched with regard to case.
  const Case cases[] = {
      {"no header", session.id, std::nullopt},
      {"wrong secret", session.id, std::string(43, 'A')},
      {"byte above ASCII", session.id, session.secret.substr(0, 20) + "\xc3\xa9" + session.secret.substr(21)},
      {"id upper-cased", upper, session.secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Polling and cancelling both take the secret from the header, so each bad value is tried on
    // both. A cancel that wrongly succeeded would also show in the successful poll further down.
    for (const char* method : {"GET", "DELETE"}) {
      Headers headers;
      if (c.header) headers["x-quillmarsh-pairing-secret"] = *c.header;
      const auto answer = server.request(method, session_path(c.id), headers);
      EXPECT_EQ(answer.status, 404) << method << " " << answer.body;
      EXPECT_EQ(detail_of(answer), GONE) << method;
    }
  }
  // An overlong id must be turned away without adding a key to the rate limiter. Otherwise the
  // limiter would grow with each made-up id.
  const auto keys_before = server.state().rate_limiter->key_count();
  const auto long_id = poll(server, std::string(129, 'a'), session.secret);
  EXPECT_EQ(long_id.status, 404);
  EXPECT_EQ(detail_of(long_id), GONE);
  EXPECT_EQ(server.state().rate_limiter->key_count(), keys_before);
  // Still there after all of them.
  EXPECT_EQ(poll(server, session.id, session.secret).status, 200);
  // A cancel ends it; the next poll finds nothing.
  const auto cancelled = server.request("DELETE", session_path(session.id), {{"x-quillmarsh-pairing-secret", session.secret}});
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.json(), (json{{"success", true}}));
  EXPECT_EQ(detail_of(poll(server, session.id, session.secret)), GONE);
}

// The header test itself, for the bytes the HTTP parser already refuses
// (a control byte never reaches a handler over HTTP/1.1).
TEST(DesktopPairingSessions, SecretHeaderTest) {
  // 26 lower-case and 17 upper-case letters make 43 characters, the length of a real session
  // secret.
  const std::string secret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  const auto hash = services::device_pairing::sha256_digest(secret);
  const std::string with_tab = "tab\there";
  // The digest of the value with the tab is stored as if it were the secret, so the hash matches
  // and only the test on bytes could still refuse it.
  const auto tab_hash = services::device_pairing::sha256_digest(with_tab);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    // Points at one of the two digests above, which outlive the table.
    const std::array<std::uint8_t, 32>* hash;
    bool accepted;
  };
  // The control and NUL cases replace the character at index 10, so the length stays 43 and cannot
  // be the reason for refusal. The NUL is built with a count because a literal holding it would be
  // read as an empty C string.
  const Case cases[] = {
      {"the secret", secret, &hash, true},
      {"no header", std::nullopt, &hash, false},
      {"empty", std::string(), &hash, false},
      {"control byte", secret.substr(0, 10) + "\x01" + secret.substr(11), &hash, false},
      {"NUL byte", secret.substr(0, 10) + std::string(1, '\0') + secret.substr(11), &hash, false},
      {"a blank after it", secret + " ", &hash, false},
      {"a tab inside, as stored", with_tab, &tab_hash, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing header stays nullopt and an empty one becomes an empty view, so the two cases
    // remain distinct. The view points into the table, which outlives the call.
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    if (c.accepted) {
      EXPECT_NO_THROW(services::device_pairing::check_pairing_secret_header(value, *c.hash));
    } else {
      // Caught by hand because the kind and the message are checked too. Reaching the line after
      // the call means the value was accepted, which has to be reported as a failure.
      try {
        services::device_pairing::check_pairing_secret_header(value, *c.hash);
        ADD_FAILURE() << "accepted";
      } catch (const server::AppError& error) {
        EXPECT_EQ(error.kind(), server::AppError::Kind::NotFound);
        EXPECT_EQ(error.message(), GONE);
      }
    }
  }
}

// The refused cases run first and the accepted one last, so the poll at the end can show that
// exactly one delivery was stored and that none of the refused ones left anything behind.
TEST(DesktopPairingSessions, DeliveryCaps) {
  TestServer server;
  const auto session = create_session(server);
  struct Case {
    const char* name;
    std::string id;
    std::string secret;
    std::size_t payload_size;
    std::string server_id;
    int status;
    std::string detail;
  };
  // The payload limit is inclusive: 16384 bytes pass and 16385 do not. The 129-byte secret is
  // wrong as well as too long, yet it gets 400 where a wrong secret of normal length gets 404, so
  // sizes are judged before the secret.
  const Case cases[] = {
      {"payload of 16385 bytes", session.id, session.secret, 16385, "big", 400, "Pairing delivery is too large"},
      {"server id of 129 bytes", session.id, session.secret, 1, std::string(129, 's'), 400,
       "Pairing delivery is too large"},
      {"secret of 129 bytes", session.id, std::string(129, 'A'), 1, "s", 400, "Pairing delivery is too large"},
      {"wrong secret", session.id, std::string(43, 'A'), 1, "s", 404, std::string(GONE)},
      {"unknown session", "00000000-0000-4000-8000-000000000000", session.secret, 1, "s", 404, std::string(GONE)},
      {"payload of 16384 bytes", session.id, session.secret, 16384, "exact", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = deliver(server, c.id, c.secret, std::string(c.payload_size, 'p'), c.server_id);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An empty detail marks the accepted case, which has no error text to compare.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(answer), c.detail);
    }
  }
  const auto polled = poll(server, session.id, session.secret).json();
  ASSERT_EQ(polled["deliveries"].size(), 1u);
  EXPECT_EQ(polled["deliveries"][0]["serverId"], "exact");
}

// No session is created here: the id is refused for its size with 400, before a lookup that would
// have answered 404.
TEST(DesktopPairingSessions, OverlongDeliveryIdIsCountedNowhere) {
  TestServer server;
  const std::string long_id(129, 'a');
  const auto keys_before = server.state().rate_limiter->key_count();
  // Far more than the per-session limit of 64: none is counted, so none is refused with 429.
  for (int attempt = 0; attempt < 70; ++attempt) {
    const auto answer = deliver(server, long_id, "secret", "x", "s1");
    ASSERT_EQ(answer.status, 400) << attempt << " " << answer.body;
    ASSERT_EQ(detail_of(answer), "Pairing delivery is too large");
  }
  EXPECT_EQ(server.state().rate_limiter->key_count(), keys_before);
}

TEST(DesktopPairingSessions, ThisComputerIsNotCountedOnTheSharedKey) {
  TestServer server;
  const auto session = create_session(server);
  // Other callers used up the key every unauthenticated caller shares.
  auto& limiter = *server.state().rate_limiter;
  // Records calls on the shared key until one is refused, which leaves the key used up for the
  // requests below.
  while (!limiter.try_record("device-pairing:unauthenticated", 1000, 120)) {
  }
  const auto remote = deliver(server, session.id, session.secret, "x", "s1");
  EXPECT_EQ(remote.status, 429) << remote.body;
  // 403 and not 429: polling is closed to this address whatever the state of the shared key.
  EXPECT_EQ(poll(server, session.id, session.secret, std::string(PUBLIC_PEER)).status, 403);
  const auto local_poll = poll(server, session.id, session.secret);
  EXPECT_EQ(local_poll.status, 200) << local_poll.body;
  // The same delivery that was refused above, now from this computer.
  const auto local_deliver = deliver(server, session.id, session.secret, "x", "s1", std::nullopt);
  EXPECT_EQ(local_deliver.status, 200) << local_deliver.body;
}

TEST(DesktopPairingSessions, ThirtyThreeParallelDeliveriesStoreThirtyTwo) {
  TestServer server;
  const auto session = create_session(server);
  // The results are sized beforehand and each thread writes only its own element, so no lock is
  // needed. Growing the vectors inside the threads would be a data race.
  std::vector<int> statuses(33, 0);
  std::vector<std::string> details(33);
  {
    // jthread joins in its destructor, so the end of this inner block waits for all senders before
    // the results are read.
    std::vector<std::jthread> senders;
    for (int i = 0; i < 33; ++i)
      senders.emplace_back([&, i] {
        const auto answer = deliver(server, session.id, session.secret, "payload-" + std::to_string(i),
                                    "server-" + std::to_string(i));
        statuses[static_cast<std::size_t>(i)] = answer.status;
        details[static_cast<std::size_t>(i)] = detail_of(answer);
      });
  }
  // Both counts are checked: 32 + 1 accounts for all 33 answers, so no other error can hide among
  // them. The number stays under the 64 deliveries a session may receive, so the rate limiter
  // plays no part.
  int accepted = 0;
  int refused = 0;
  for (std::size_t i = 0; i < 33; ++i) {
    if (statuses[i] == 200) ++accepted;
    if (statuses[i] == 400 && details[i] == "Pairing session has reached its server limit") ++refused;
  }
  EXPECT_EQ(accepted, 32);
  EXPECT_EQ(refused, 1);
  const auto polled = poll(server, session.id, session.secret).json();
  EXPECT_EQ(polled["deliveries"].size(), 32u);
  // A full session refuses a repeated server too.
  const auto stored_first = polled["deliveries"][0]["serverId"].get<std::string>();
  // Below the cap a repeated server is answered with success, so the 400 here shows that the cap
  // is tested before the search for a duplicate.
  const auto repeat = deliver(server, session.id, session.secret, "again", stored_first);
  EXPECT_EQ(repeat.status, 400);
  EXPECT_EQ(detail_of(repeat), "Pairing session has reached its server limit");
}

// A second delivery from the same server is answered with 200 but changes nothing, so success does
// not mean that the new payload was stored. The name is trimmed at creation, of spaces and the tab
// alike, and the poll shows the trimmed form.
TEST(DesktopPairingSessions, RepeatedServerKeepsItsFirstPayload) {
  TestServer server;
  const auto session = create_session(server, "  Spaced name \t");
  EXPECT_EQ(session.code["displayName"], "Spaced name");
  EXPECT_EQ(deliver(server, session.id, session.secret, "first", "s1").status, 200);
  EXPECT_EQ(deliver(server, session.id, session.secret, "second", "s1").status, 200);
  const auto polled = poll(server, session.id, session.secret).json();
  EXPECT_EQ(polled["displayName"], "Spaced name");
  EXPECT_EQ(polled["deliveries"], json::array({{{"encryptedPayload", "first"}, {"serverId", "s1"}}}));
}

TEST(DesktopPairingSessions, VerifyBounds) {
  TestServer server;
  const auto session = create_session(server);
  auto wrong_fingerprint = desktop_keys().fingerprint;
  // Swaps one character for another that is surely different, keeping length and alphabet, so only
  // the comparison itself can refuse it.
  wrong_fingerprint[5] = wrong_fingerprint[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string secret;
    std::string challenge;
    std::string fingerprint;
    int status;
  };
  // A challenge may have 16 to 128 bytes, both ends included. Unlike an oversized delivery, one
  // outside the range gets the same 404 as a wrong secret.
  const Case cases[] = {
      {"challenge of 15 bytes", session.secret, std::string(15, 'c'), desktop_keys().fingerprint, 404},
      {"challenge of 16 bytes", session.secret, std::string(16, 'c'), desktop_keys().fingerprint, 200},
      {"challenge of 128 bytes", session.secret, std::string(128, 'c'), desktop_keys().fingerprint, 200},
      {"challenge of 129 bytes", session.secret, std::string(129, 'c'), desktop_keys().fingerprint, 404},
      {"fingerprint one character off", session.secret, std::string(16, 'c'), wrong_fingerprint, 404},
      {"wrong secret", std::string(43, 'A'), std::string(16, 'c'), desktop_keys().fingerprint, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = verify(server, session.id, c.secret, c.challenge, c.fingerprint);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 404) {
      EXPECT_EQ(detail_of(answer), GONE);
    } else {
      // Each accepted answer is checked against its own challenge, so the longest allowed one is
      // shown to be signed in full.
      EXPECT_TRUE(callback_signature_valid(session.code, c.challenge, answer.json()["callbackSignature"]));
    }
  }
}

TEST(DesktopPairingSessions, LifetimeOnTheFrozenClock) {
  TestServer server;
  auto& clock = *server.state().pairing_clock;
  // Frozen before the sessions are created, so the expiry is exactly 120 seconds from now and real
  // time passing during the test cannot shift the edge.
  clock.freeze();
  const auto session = create_session(server);
  const auto doomed = create_session(server);
  EXPECT_EQ(session.code["expiresAt"], clock.unix_seconds() + 120);
  // Exactly 120 seconds later the session still works on all three routes. One further millisecond
  // ends it, so the limit is inclusive and finer than whole seconds.
  clock.advance(120s);
  EXPECT_EQ(poll(server, session.id, session.secret).status, 200);
  EXPECT_EQ(deliver(server, session.id, session.secret, "x", "s1").status, 200);
  EXPECT_EQ(verify(server, session.id, session.secret, std::string(16, 'c'), desktop_keys().fingerprint).status, 200);
  clock.advance(1ms);
  // Cancel does not prune: the expired session is still there to be ended, once.
  const Headers doomed_secret{{"x-quillmarsh-pairing-secret", doomed.secret}};
  EXPECT_EQ(server.request("DELETE", session_path(doomed.id), doomed_secret).status, 200);
  EXPECT_EQ(detail_of(server.request("DELETE", session_path(doomed.id), doomed_secret)), GONE);

  // These calls come after the cancel because they may clear expired sessions out, and the cancel
  // needs its session still stored.
  const auto polled = poll(server, session.id, session.secret);
  EXPECT_EQ(polled.status, 404);
  EXPECT_EQ(detail_of(polled), GONE);
  EXPECT_EQ(deliver(server, session.id, session.secret, "x", "s2").status, 404);
  EXPECT_EQ(verify(server, session.id, session.secret, std::string(16, 'c'), desktop_keys().fingerprint).status, 404);
  // The first session was never cancelled, so an empty store shows that the refused calls removed
  // it.
  EXPECT_EQ(server.state().desktop_pairing_sessions->size(), 0u);
}

TEST(DesktopPairingSessions, EachSessionHasItsOwnLimits) {
  TestServer server;
  const auto session = create_session(server);
  const auto other = create_session(server);
  struct Case {
    const char* route;
    int allowed;
    // Takes the session as an argument so that the same call can be made for the exhausted session
    // and for the other one.
    std::function<HttpResponse(const Session&)> attempt;
  };
  // Each route has its own count: after 33 verify calls the same session still gets its full 64
  // deliveries. These all name one server and so store a single entry, otherwise the cap of 32
  // servers would refuse them before the rate limit did.
  const Case cases[] = {
      {"verify", 32,
       [&](const Session& s) { return verify(server, s.id, s.secret, std::string(16, 'c'), desktop_keys().fingerprint); }},
      {"deliver", 64, [&](const Session& s) { return deliver(server, s.id, s.secret, "x", "s1"); }},
      {"poll", 180, [&](const Session& s) { return poll(server, s.id, s.secret); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    for (int i = 0; i < c.allowed; ++i) ASSERT_EQ(c.attempt(session).status, 200) << i;
    const auto refused = c.attempt(session);
    EXPECT_EQ(refused.status, 429);
    // Only the start is compared because the waiting time at the end varies.
    EXPECT_TRUE(detail_of(refused).starts_with("Rate limit exceeded. Try again in ")) << refused.body;
    // Another session is not held back.
    EXPECT_EQ(c.attempt(other).status, 200);
  }
}

// Creating has no session to count on, and calls from this computer are limited as well: requests
// 1 to 60 pass and the next one gets 429.
TEST(DesktopPairingSessions, SixtyFirstCreateWithinAMinuteIsRefused) {
  TestServer server;
  for (int i = 0; i < 60; ++i) {
    const auto answer = server.request("POST", "/api/device-pairing/desktop-sessions", JSON_TYPE, create_body().dump());
    ASSERT_EQ(answer.status, 200) << i << " " << answer.body;
  }
  const auto refused = server.request("POST", "/api/device-pairing/desktop-sessions", JSON_TYPE, create_body().dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(detail_of(refused).starts_with("Rate limit exceeded. Try again in ")) << refused.body;
}

TEST(DesktopPairingSessions, CreateRefusesBadInput) {
  TestServer server;
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    // A prefix of the raw body, not the detail member: the first three answers are plain text, and
    // the parse errors may go on with particulars of the input.
    std::string starts;
  };
  // The single space is trimmed away, which leaves 0 characters, below the minimum of 1.
  auto bad_name = create_body(" ");
  auto bad_fingerprint = create_body();
  // Has the usual length of a fingerprint, so it is refused for not matching the keys.
  bad_fingerprint["publicKeyFingerprint"] = std::string(43, 'A');
  auto missing = create_body();
  missing.erase("encryptionPublicKeySpki");
  const Case cases[] = {
      {"no JSON content type", {}, create_body().dump(), 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON", JSON_TYPE, "{", 400, "Failed to parse the request body as JSON"},
      {"a key missing", JSON_TYPE, missing.dump(), 422, "Failed to deserialize the JSON body into the target type"},
      {"blank name", JSON_TYPE, bad_name.dump(), 400, R"({"detail":"Device name must be between 1 and 80 characters"})"},
      {"fingerprint over other keys", JSON_TYPE, bad_fingerprint.dump(), 400,
       R"({"detail":"Desktop key fingerprint does not match its public keys"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request("POST", "/api/device-pairing/desktop-sessions", c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // No refused create may leave a session behind.
  EXPECT_EQ(server.state().desktop_pairing_sessions->size(), 0u);
}

}  // namespace
}  // namespace quillmarsh::test
