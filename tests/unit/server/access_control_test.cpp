/*
 * Checks how a request's origin and credentials decide whether it passes, from classifying the
 * peer address and decoding signed tokens to the final refusal response. The helpers at the top
 * build tokens and requests by hand, so that malformed shapes can be sent as easily as good ones.
 * LibraryFixture gives a test a fresh database with known users and devices, and AccessDecision
 * adds two settings stores and a map of named tokens. The decision tests feed these through
 * access_decision, where an empty result means the request passes and a response means it is
 * refused. Rows must be in place before a check runs, because the rights come from the database
 * and not from the token.
 */
#include "server/middleware/access_control.h"
#include "server/middleware/auth.h"

#include "db/library.h"
#include "server/app_error.h"
#include "app/state.h"
#include "routes/authenticated_user.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::server::middleware::access_control;
using quillmarsh::server::Access;
using quillmarsh::server::AppError;
using quillmarsh::server::Request;
using quillmarsh::server::Response;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// Signs and verifies the tokens of most tests here. The literal token in
// MatchesKnownTokenByteForByte was made with this key, so changing the key means replacing that
// literal too.
constexpr std::string_view SECRET = "test-secret";
// The Host and Origin values in the LoopbackGuard table spell this port out as text, so the two
// must change together.
constexpr std::uint16_t PORT = 8790;

// Whole seconds since the Unix epoch, the unit in which exp is written. The cast drops the
// fraction, so the result can lag the real time by just under a second.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Encodes with OpenSSL's standard Base64, then trims the padding and swaps the two characters that
// differ in the URL form. Empty input gives an empty string.
std::string b64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. A 32-byte MAC needs 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL. For 32 bytes it is 44, and trimming the one padding
  // character below leaves 43.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Reverses b64url: restores the standard alphabet and the padding, then decodes. It expects
// well-formed text without padding, since the decoder's return value is not looked at. The
// argument is taken by value because it is rewritten in place.
std::string b64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer modulo turns a pad of 4 into 0 when the length is already a multiple of four. A
  // length of 43 gives (4 - 3) % 4 = 1.
  std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding characters as zero bytes, so its output is a multiple of three.
  // For 44 characters that is 33 bytes, and cutting the one pad leaves the real 32.
  out.resize(out.size() - pad);
  return out;
}

// A token made from raw header and payload texts, signed with HMAC over the
// given digest, so tests can build every shape a client might send.
std::string sign_raw(const std::string& header, const std::string& payload, std::string_view secret = SECRET,
                     const EVP_MD* digest = EVP_sha256()) {
  // The MAC covers the two encoded parts and the dot between them, not the JSON itself. The header
  // text plays no part in choosing the digest, so a test can put an HS512 label on an HS256
  // signature.
  std::string input = b64url(header) + "." + b64url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC stores the real size in length, 32 bytes for SHA-256 and 64 for SHA-512. The buffer is
  // sized for the largest digest, so just the first length bytes may be encoded.
  HMAC(digest, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// The member order matters: DeclaredMemberOrderAndRoundTrip compares this text character for
// character with the header that encode_claims writes.
const std::string HS256_HEADER = R"({"typ":"JWT","alg":"HS256"})";

// Joins raw text instead of going through a JSON library, which would merge repeated members and
// so make the duplicate cases impossible to write. The caller supplies the commas between members.
std::string payload_with(const std::string& members) {
  return "{" + members + "}";
}

// Five members that are enough for a payload to be accepted, without the braces. A test can
// therefore append a further member such as ,"scope":5 before payload_with closes the object.
std::string valid_members(std::int64_t exp) {
  return R"("user_id":1,"username":"alice","access_level":"public","can_write":true,"exp":)" + std::to_string(exp);
}

// The expiry lies an hour ahead, so a token made here does not run out while a test is running.
// The credential version stays unset, and a test that needs one sets it on the result.
Claims claims_for(std::int64_t user_id, std::string username, std::string level, bool can_write,
                  std::optional<std::string> scope = std::nullopt, std::optional<std::string> device_id = std::nullopt) {
  Claims claims;
  claims.user_id = user_id;
  claims.username = std::move(username);
  claims.access_level = std::move(level);
  claims.can_write = can_write;
  claims.exp = now_seconds() + 3600;
  claims.scope = std::move(scope);
  claims.device_id = std::move(device_id);
  return claims;
}

// Signs the claims as given without consulting the users table, so a token can claim more than its
// row grants. Several tests depend on that mismatch.
std::string token_for(const Claims& claims) { return encode_claims(claims, SECRET); }

// Reduces decoding to yes or no, and on a refusal also checks that kind and message are the common
// ones, so that the reason for a refusal does not show. Another type of exception is not caught
// and fails the test. The default time is read afresh at each call.
bool decodes(const std::string& token, std::int64_t now = now_seconds()) {
  try {
    decode_claims(token, SECRET, now);
    return true;
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), AppError::Kind::Unauthorized);
    EXPECT_EQ(error.message(), "Invalid or expired token");
    return false;
  }
}

// Without a peer address the request's peer stays unset, which the checks treat as a case of its
// own. The address must be valid text, because make_address throws on anything else, an empty
// string included. Headers are inserted rather than assigned, so that a list can name the same
// header twice, as LoopbackGuard does with Host.
Request make_request(std::string method, std::string target, std::optional<std::string> peer_ip,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.method = std::move(method);
  request.set_target(std::move(target));
  if (peer_ip) request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(*peer_ip), 50123);
  for (auto& [name, value] : headers) request.headers.insert(name, value);
  return request;
}

// A real library.db with users and paired devices of every kind the checks
// distinguish.
class LibraryFixture : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so rows changed by one test do not reach the
  // next. The users differ in the three things the checks read: carol is inactive, bob may not
  // write, and alice, bob and dave have the three different access levels. Erin has bob's level
  // with the write right. The two devices differ in whether revoked_at is set.
  void SetUp() override {
    library_ = db::library::Library::open(root_.path(), "Local Library");
    auto connection = library_->pool().get();
    connection->exec(
        "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write) VALUES "
        "(1, 'alice', 'x', 1, 'public', 1),"
        "(2, 'bob', 'x', 1, 'local_network', 0),"
        "(3, 'carol', 'x', 0, 'public', 1),"
        "(4, 'dave', 'x', 1, 'localhost', 1),"
        "(5, 'erin', 'x', 1, 'local_network', 1);"
        "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, revoked_at) "
        "VALUES ('dev-ok', 'Phone', 'spki', 'fp1', NULL), ('dev-revoked', 'Tablet', 'spki', 'fp2', "
        "'2024-01-01T00:00:00Z');");
  }

  // Lets a test change a row between two checks. It goes through the same pool that the checks
  // read from, so the change is visible to the next one.
  void exec(const std::string& sql) { library_->pool().get()->exec(sql); }
  const db::DbPool& pool() const { return library_->pool(); }

  // Declared before library_ because members are destroyed in reverse order: the fixture lets go
  // of the library first, while the directory it was opened in still has its owner.
  test::TempDir root_;
  std::shared_ptr<db::library::Library> library_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Classification and levels

TEST(ClassifyIp, AddressTable) {
  struct Case {
    const char* address;
    AccessScope expected;
  };
  const Case cases[] = {
      {"127.0.0.1", AccessScope::Localhost},
      {"127.255.255.254", AccessScope::Localhost},
      {"::1", AccessScope::Localhost},
      {"::ffff:127.0.0.1", AccessScope::Localhost},
      {"::ffff:127.0.0.2", AccessScope::Localhost},
      {"::2", AccessScope::Public},
      {"::", AccessScope::Public},
      {"10.0.0.1", AccessScope::LocalNetwork},
      {"172.16.0.1", AccessScope::LocalNetwork},
      {"172.31.255.255", AccessScope::LocalNetwork},
      {"172.15.255.255", AccessScope::Public},
      {"172.32.0.0", AccessScope::Public},
      {"100.64.0.0", AccessScope::LocalNetwork},
      {"100.127.255.255", AccessScope::LocalNetwork},
      {"100.63.255.255", AccessScope::Public},
      {"100.128.0.0", AccessScope::Public},
      {"169.254.10.20", AccessScope::LocalNetwork},
      {"169.253.1.1", AccessScope::Public},
      {"192.168.0.1", AccessScope::LocalNetwork},
      {"192.169.0.1", AccessScope::Public},
      {"192.0.2.1", AccessScope::Public},
      {"0.0.0.0", AccessScope::Public},
      {"255.255.255.255", AccessScope::Public},
      {"224.0.0.1", AccessScope::Public},
      {"8.8.8.8", AccessScope::Public},
      {"fd7a:115c:a1e0:ab12::1", AccessScope::LocalNetwork},
      {"fd7a:115c:a1e1::1", AccessScope::Public},
      {"fe80::1", AccessScope::Public},
      {"fd00::1", AccessScope::Public},
      {"::ffff:10.0.0.7", AccessScope::LocalNetwork},
      {"::ffff:192.168.1.5", AccessScope::LocalNetwork},
      {"::10.0.0.7", AccessScope::Public},
      {"::ffff:8.8.8.8", AccessScope::Public},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_ip(asio::ip::make_address(c.address)), c.expected) << c.address;
}

// These texts have to match the access levels stored in the users table, because
// access_level_allows compares a level with a scope given as text.
TEST(ClassifyIp, TextFormsAndPeerWithoutAddress) {
  EXPECT_EQ(scope_text(AccessScope::Localhost), "localhost");
  EXPECT_EQ(scope_text(AccessScope::LocalNetwork), "local_network");
  EXPECT_EQ(scope_text(AccessScope::Public), "public");

  // A request whose peer is unknown gets the scope with the least rights, so a missing address
  // cannot pass for loopback.
  EXPECT_EQ(classify_peer(make_request("GET", "/", std::nullopt)), AccessScope::Public);
  EXPECT_EQ(classify_peer(make_request("GET", "/", "::ffff:127.0.0.1")), AccessScope::Localhost);
  EXPECT_EQ(classify_peer(make_request("GET", "/", "192.168.1.4")), AccessScope::LocalNetwork);
}

TEST(AccessLevelAllows, LevelScopeTable) {
  struct Case {
    const char* level;
    bool localhost, local_network, public_;
  };
  // The levels nest: a level admits its own scope and the nearer ones, so local_network admits
  // localhost but not public. The spelling must match exactly. "Localhost" and "PUBLIC" admit
  // nothing at all, not even a request from the host itself.
  const Case cases[] = {
      {"public", true, true, true},
      {"local_network", true, true, false},
      {"localhost", true, false, false},
      {"Localhost", false, false, false},
      {"PUBLIC", false, false, false},
      {"", false, false, false},
      {"admin", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_level_allows(c.level, "localhost"), c.localhost) << c.level;
    EXPECT_EQ(access_level_allows(c.level, "local_network"), c.local_network) << c.level;
    EXPECT_EQ(access_level_allows(c.level, "public"), c.public_) << c.level;
  }
  // The widest level is still no wildcard, since a scope text that is not one of the three is
  // refused.
  EXPECT_FALSE(access_level_allows("public", "elsewhere"));
  EXPECT_FALSE(access_level_allows("public", ""));
}

// ---------------------------------------------------------------------------
// Tokens

// Checked against a token computed by an independent HMAC implementation.
TEST(JwtEncoding, MatchesKnownTokenByteForByte) {
  // The comparison covers the full text, so a change in member order, in spacing or in how unset
  // optionals are written makes it fail. Tokens already handed out would still decode after such a
  // change, but the two encoders would no longer agree.
  const std::string known =
      "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
      "eyJ1c2VyX2lkIjo3LCJ1c2VybmFtZSI6ImFsaWNlIiwiYWNjZXNzX2xldmVsIjoibG9jYWxfbmV0d29yayIsImNhbl93cml0ZSI6dHJ1ZSwi"
      "ZXhwIjo0MTAyNDQ0ODAwLCJzY29wZSI6bnVsbCwiZGV2aWNlX2lkIjpudWxsfQ."
      "dmtKFYuM3p89E3ILUexy3YGvjgTDHnqajuN76paQ2GQ";
  // Filled in by hand because claims_for takes its expiry from the clock, which would give a
  // different token on each run.
  Claims claims;
  claims.user_id = 7;
  claims.username = "alice";
  claims.access_level = "local_network";
  claims.can_write = true;
  claims.exp = 4102444800;
  EXPECT_EQ(encode_claims(claims, SECRET), known);

  // This overload compares exp with the system time, so the fixed expiry has to lie in the future
  // for the decoding to succeed.
  auto decoded = decode_claims(known, SECRET);
  EXPECT_EQ(decoded.user_id, 7);
  EXPECT_EQ(decoded.username, "alice");
  EXPECT_EQ(decoded.access_level, "local_network");
  EXPECT_TRUE(decoded.can_write);
  EXPECT_EQ(decoded.exp, 4102444800);
  EXPECT_FALSE(decoded.scope);
  EXPECT_FALSE(decoded.device_id);
}

TEST(JwtEncoding, DeclaredMemberOrderAndRoundTrip) {
  // The negative id and the letter outside ASCII check that the sign and the UTF-8 bytes come
  // through encoding and decoding unchanged.
  auto claims = claims_for(-42, "zoë", "public", false, "media", "dev-1");
  const auto token = encode_claims(claims, SECRET);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  EXPECT_EQ(b64url_decode(token.substr(0, first)), HS256_HEADER);
  // The payload lies strictly between the two dots, hence the start at first + 1 and the length
  // second - first - 1. It is compared as text and not as parsed JSON, because parsing would hide
  // a change in the order of the members.
  EXPECT_EQ(b64url_decode(token.substr(first + 1, second - first - 1)),
            R"({"user_id":-42,"username":"zoë","access_level":"public","can_write":false,"exp":)" +
                std::to_string(*claims.exp) + R"(,"scope":"media","device_id":"dev-1"})");
  // JWT parts carry no padding, so the character must not occur anywhere in the token.
  EXPECT_EQ(token.find('='), std::string::npos);

  auto decoded = decode_claims(token, SECRET);
  EXPECT_EQ(decoded.user_id, -42);
  EXPECT_EQ(decoded.username, "zoë");
  EXPECT_FALSE(decoded.can_write);
  EXPECT_EQ(decoded.exp, claims.exp);
  EXPECT_EQ(decoded.scope, "media");
  EXPECT_EQ(decoded.device_id, "dev-1");
  // Without a version in the claims, decoding gives an empty optional and not 0. Reading an absent
  // version as 0 is left to verify_credential_active.
  EXPECT_EQ(decoded.credential_version, std::nullopt);

  // A credential version is written last, and only when there is one.
  claims.credential_version = 3;
  const auto versioned = encode_claims(claims, SECRET);
  const auto dot = versioned.find('.');
  // Cuts out the middle part as above: from after the first dot, for the distance to the second
  // dot less one.
  const auto payload = b64url_decode(versioned.substr(dot + 1, versioned.find('.', dot + 1) - dot - 1));
  EXPECT_TRUE(payload.ends_with(R"(,"scope":"media","device_id":"dev-1","credential_version":3})")) << payload;
  EXPECT_EQ(decode_claims(versioned, SECRET).credential_version, 3);
}

TEST(JwtDecoding, PayloadShapes) {
  const auto exp = now_seconds() + 3600;
  const std::string base = valid_members(exp);
  struct Case {
    std::string payload;
    bool accepted;
    const char* why;
  };
  // A user id of 9223372036854775807 is the largest signed 64-bit value and passes; one more is
  // refused, and so is 1.0 although it is a whole number. Unknown members are ignored, even an nbf
  // far in the future, but aud is refused both as text and as an array. A name that occurs twice
  // at the top level is refused even if it is an ignored one such as iat, while repeats inside a
  // nested object are not.
  const std::vector<Case> cases = {
      {payload_with(base), true, "all required members"},
      {payload_with(base + R"(,"iat":1,"nbf":99999999999,"iss":"x","sub":"y")"), true, "unknown members ignored"},
      {payload_with(base + R"(,"scope":null,"device_id":null)"), true, "null optionals"},
      {payload_with(R"("user_id":-5,"username":"a","access_level":"public","can_write":false,"exp":)" +
                    std::to_string(exp)),
       true, "negative user id"},
      {payload_with(R"("user_id":9223372036854775807,"username":"a","access_level":"public","can_write":false,"exp":)" +
                    std::to_string(exp)),
       true, "largest user id"},
      {payload_with(R"("user_id":9223372036854775808,"username":"a","access_level":"public","can_write":false,"exp":)" +
                    std::to_string(exp)),
       false, "user id beyond 64 bits"},
      {payload_with(R"("user_id":1.0,"username":"a","access_level":"public","can_write":false,"exp":)" +
                    std::to_string(exp)),
       false, "user id as float"},
      {payload_with(R"("user_id":"1","username":"a","access_level":"public","can_write":false,"exp":)" +
                    std::to_string(exp)),
       false, "user id as text"},
      {payload_with(R"("user_id":1,"username":"a","access_level":"public","exp":)" + std::to_string(exp)), false,
       "missing can_write"},
      {payload_with(R"("user_id":1,"username":"a","access_level":"public","can_write":"true","exp":)" +
                    std::to_string(exp)),
       false, "can_write as text"},
      {payload_with(R"("user_id":1,"access_level":"public","can_write":true,"exp":)" + std::to_string(exp)), false,
       "missing username"},
      {payload_with(R"("user_id":1,"username":"a","access_level":5,"can_write":true,"exp":)" + std::to_string(exp)),
       false, "access level as number"},
      {payload_with(base + R"(,"scope":5)"), false, "scope as number"},
      {payload_with(base + R"(,"device_id":true)"), false, "device id as boolean"},
      {payload_with(base + R"(,"credential_version":7)"), true, "credential version"},
      {payload_with(base + R"(,"credential_version":null)"), true, "null credential version"},
      {payload_with(base + R"(,"credential_version":"7")"), false, "credential version as text"},
      {payload_with(base + R"(,"credential_version":7.5)"), false, "credential version as fraction"},
      {payload_with(R"("user_id":1,"username":"a","access_level":"public","can_write":true,"exp":"soon")"), false,
       "exp as text"},
      {payload_with(R"("user_id":1,"username":"a","access_level":"public","can_write":true)"), false,
       "no exp: never-expiring tokens are refused"},
      {payload_with(R"("user_id":1,"username":"a","access_level":"public","can_write":true,"exp":null)"), false,
       "null exp counts as no exp"},
      {payload_with(base + R"(,"aud":"quillmarsh")"), false, "audience text"},
      {payload_with(base + R"(,"aud":["quillmarsh"])"), false, "audience array"},
      {payload_with(base + R"(,"user_id":2)"), false, "user_id twice"},
      {payload_with(base + R"(,"iat":1,"iat":2)"), false, "any member twice"},
      {payload_with(base + R"(,"nested":{"a":1,"a":2})"), true, "duplicates inside an ignored member"},
      {"[1,\"alice\",\"public\",true," + std::to_string(exp) + "]", false, "array payload"},
      {"not json", false, "not JSON"},
      {"\"text\"", false, "JSON text"},
  };
  // The header and the signature are good in each case, so a refusal can come from the payload
  // alone.
  for (const auto& c : cases) EXPECT_EQ(decodes(sign_raw(HS256_HEADER, c.payload)), c.accepted) << c.why;
}

TEST(JwtDecoding, HeaderAndSignatureShapes) {
  const std::string payload = payload_with(valid_members(now_seconds() + 3600));
  const std::string good = sign_raw(HS256_HEADER, payload);
  // The signature follows the last dot, so everything before this position is the text that was
  // signed.
  const auto second_dot = good.rfind('.');
  const std::string unsigned_part = good.substr(0, second_dot);
  const std::string signature = good.substr(second_dot + 1);

  // The last of 43 signature characters carries two unused bits; flipping one
  // spells the same bytes differently.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The MAC has 256 bits and 43 characters hold 43 * 6 = 258, which is where the two spare bits
  // come from. The lowest bit of the last character's index is one of them, and XOR with 1 flips
  // it: index 4, "E", becomes index 5, "F". This works because the alphabet is listed in the order
  // of its values.
  std::string noncanonical = signature;
  noncanonical.back() = alphabet[alphabet.find(signature.back()) ^ 1];
  // Without equal bytes, the case built from this spelling would merely test a wrong signature.
  // The assertion makes sure that a refusal is due to the spelling.
  ASSERT_EQ(b64url_decode(noncanonical), b64url_decode(signature));

  struct Case {
    std::string token;
    bool accepted;
    const char* why;
  };
  // The alg member must be there once and read exactly HS256, whereas typ may be missing. A token
  // labelled HS512 is refused even with a correct HS512 signature, so the token does not get to
  // choose its algorithm. Cutting the signature to 42 characters leaves 31 of the 32 bytes. The
  // swapped payload is valid in itself and differs from the signed one just in its expiry, so the
  // signature check has to catch it.
  const std::vector<Case> cases = {
      {good, true, "reference token"},
      {sign_raw(R"({"alg":"HS256"})", payload), true, "header without typ"},
      {sign_raw(R"({"alg":"HS512","typ":"JWT"})", payload, SECRET, EVP_sha512()), false, "HS512"},
      {sign_raw(R"({"alg":"HS512","typ":"JWT"})", payload), false, "HS512 label on an HS256 signature"},
      {b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(payload) + ".", false, "alg none, no signature"},
      {sign_raw(R"({"alg":"none"})", payload), false, "alg none, signed"},
      {sign_raw(R"({"alg":"hs256"})", payload), false, "alg in other case"},
      {sign_raw(R"({"typ":"JWT"})", payload), false, "no alg"},
      {sign_raw(R"({"alg":"HS256","alg":"HS256"})", payload), false, "alg twice"},
      {sign_raw("[]", payload), false, "header not an object"},
      {sign_raw(HS256_HEADER, payload, "other-secret"), false, "other secret"},
      {unsigned_part + "." + signature + "=", false, "padded signature"},
      {unsigned_part + "." + noncanonical, false, "non-canonical signature spelling"},
      {unsigned_part + "." + signature.substr(0, 42), false, "short signature"},
      {unsigned_part, false, "two parts"},
      {good + ".x", false, "four parts"},
      {unsigned_part + "." + signature + " ", false, "trailing space"},
      {b64url(HS256_HEADER) + "." + b64url(payload_with(valid_members(now_seconds() + 7200))) + "." + signature,
       false, "payload swapped under the old signature"},
      {"", false, "empty"},
      {"..", false, "three empty parts"},
      {"a+b.c/d.e", false, "standard base64 alphabet"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(c.token), c.accepted) << c.why;
}

TEST(JwtDecoding, ExpiryLeewayIsSixtySeconds) {
  // A fixed time passed to decoding makes the edges exact, which would not be possible with a
  // clock that moves between the calls.
  const std::int64_t now = 1'800'000'000;
  auto token_expiring_at = [](std::int64_t exp) { return sign_raw(HS256_HEADER, payload_with(valid_members(exp))); };
  EXPECT_TRUE(decodes(token_expiring_at(now + 1), now));
  EXPECT_TRUE(decodes(token_expiring_at(now - 59), now));
  // The leeway includes its edge. With now at 1800000000, an expiry of 1799999940 is still
  // accepted and 1799999939, one second earlier, is refused.
  EXPECT_TRUE(decodes(token_expiring_at(now - 60), now));
  EXPECT_FALSE(decodes(token_expiring_at(now - 61), now));
  EXPECT_FALSE(decodes(token_expiring_at(-1), now));
  // The offsets above are written out as numbers, so this ties them to the constant. If the
  // constant changes, 59, 60 and 61 have to follow.
  EXPECT_EQ(EXPIRY_LEEWAY_SECONDS, 60);

  // The clock-reading overload uses the system time.
  EXPECT_NO_THROW(decode_claims(token_expiring_at(now_seconds() + 30), SECRET));
  // An hour in the past is far beyond the leeway, so the result does not depend on how fast the
  // test runs.
  EXPECT_THROW(decode_claims(token_expiring_at(now_seconds() - 3600), SECRET), AppError);
}

// ---------------------------------------------------------------------------
// Credential checks against library.db

using VerifyCredential = LibraryFixture;

TEST_F(VerifyCredential, ActiveUserRowReplacesClaimedRights) {
  // The claims disagree with bob's row in name, level and write right, so the expectations below
  // can hold only if those three come from the row. The user id selects the row, and the expiry is
  // carried over from the token.
  auto claims = claims_for(2, "old-name", "public", true);
  auto current = verify_credential_active(claims, pool());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->user_id, 2);
  EXPECT_EQ(current->username, "bob");
  EXPECT_EQ(current->access_level, "local_network");
  EXPECT_FALSE(current->can_write);
  EXPECT_EQ(current->exp, claims.exp);

  // Lowering the level takes effect on the next check.
  exec("UPDATE users SET access_level = 'localhost' WHERE id = 2");
  // The claims object is the same as before, so the new level can have come only from the changed
  // row.
  current = verify_credential_active(claims, pool());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->access_level, "localhost");
}

TEST_F(VerifyCredential, TokensIssuedBeforeTheLastPasswordChangeAreRefused) {
  // The other claims agree with bob's row, which leaves the version as the one thing that can
  // decide the outcome.
  auto versioned = [](std::optional<std::int64_t> version) {
    auto claims = claims_for(2, "bob", "local_network", false);
    claims.credential_version = version;
    return claims;
  };
  // Before any change, a token without a version counts as version 0.
  auto current = verify_credential_active(versioned(std::nullopt), pool());
  ASSERT_TRUE(current);
  // The result carries the version found in the row, even though the token had none.
  EXPECT_EQ(current->credential_version, 0);
  EXPECT_TRUE(verify_credential_active(versioned(0), pool()));
  // The versions must be equal. A token ahead of its row is refused just like one that lags
  // behind.
  EXPECT_FALSE(verify_credential_active(versioned(1), pool()));

  exec("UPDATE users SET credential_version = 1 WHERE id = 2");
  // A token without a version still counts as 0, and the row now says 1, so tokens from before the
  // first change stop working along with those marked 0.
  EXPECT_FALSE(verify_credential_active(versioned(std::nullopt), pool()));
  EXPECT_FALSE(verify_credential_active(versioned(0), pool()));
  current = verify_credential_active(versioned(1), pool());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->credential_version, 1);
  // Other accounts keep theirs.
  EXPECT_TRUE(verify_credential_active(claims_for(5, "erin", "local_network", true), pool()));
  // A device token follows its device row only.
  auto device = claims_for(2, "bob", "local_network", false, std::nullopt, "dev-ok");
  // Bob's row stands at version 1 and this token has no version, so a check against the users
  // table would refuse it. Acceptance shows that the version does not apply to device tokens.
  EXPECT_TRUE(verify_credential_active(device, pool()));
}

TEST_F(VerifyCredential, InactiveOrMissingUsersAreRefused) {
  // Carol's row exists and matches the claims, but is_active is 0. The next check uses an id that
  // has no row at all, and both give the same empty result.
  EXPECT_FALSE(verify_credential_active(claims_for(3, "carol", "public", true), pool()));
  EXPECT_FALSE(verify_credential_active(claims_for(99, "ghost", "public", true), pool()));
  // The token would still be valid for an hour by its expiry, so the missing row alone has to stop
  // it.
  exec("DELETE FROM users WHERE id = 1");
  EXPECT_FALSE(verify_credential_active(claims_for(1, "alice", "public", true), pool()));
}

TEST_F(VerifyCredential, DeviceTokensFollowTheirDeviceRow) {
  // User 77 does not exist, so acceptance proves that a token with a device id is checked against
  // paired_devices and not against users.
  auto device = claims_for(77, "phone", "public", true, std::nullopt, "dev-ok");
  auto current = verify_credential_active(device, pool());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->username, "phone");  // a device token comes back unchanged
  EXPECT_EQ(current->device_id, "dev-ok");

  // Alice is active in the users table, which does not help: once a device id is present, a
  // revoked or unknown device is enough for a refusal.
  EXPECT_FALSE(verify_credential_active(claims_for(1, "alice", "public", true, std::nullopt, "dev-revoked"), pool()));
  EXPECT_FALSE(verify_credential_active(claims_for(1, "alice", "public", true, std::nullopt, "dev-none"), pool()));

  // Revocation takes effect on the very next check.
  exec("UPDATE paired_devices SET revoked_at = '2025-06-01T00:00:00Z' WHERE device_id = 'dev-ok'");
  EXPECT_FALSE(verify_credential_active(device, pool()));
}

TEST_F(VerifyCredential, LegacyQrPairingFormIsNoLongerHonoured) {
  // Even a users row with id 0 does not revive the old form.
  exec("INSERT INTO users (id, username, password_hash) VALUES (0, 'qr_paired_device', 'x')");
  // The row is there under id 0, so this refusal cannot be put down to a missing user.
  EXPECT_FALSE(verify_credential_active(claims_for(0, "qr_paired_device", "public", true), pool()));
  // With a real user id the same name is an ordinary lookup.
  exec("UPDATE users SET id = 6 WHERE id = 0");
  // Just the id has changed since the refusal above, so the name by itself is not what bars the
  // token. The insert left is_active to the schema, whose default has to make the account active
  // for this to pass.
  EXPECT_TRUE(verify_credential_active(claims_for(6, "qr_paired_device", "public", false), pool()));
}

TEST_F(VerifyCredential, UnusableDatabaseGivesNothing) {
  // A pool on a database file of its own, which does not hold the fixture's rows. Both kinds of
  // token must come back empty, and an exception that escaped the check would fail the test as
  // well.
  auto empty = db::DbPool::open(root_ / "empty.db", db::library_pool_config());
  EXPECT_FALSE(verify_credential_active(claims_for(1, "alice", "public", true), empty));
  EXPECT_FALSE(verify_credential_active(claims_for(1, "alice", "public", true, std::nullopt, "dev-ok"), empty));
}

// ---------------------------------------------------------------------------
// Settings

TEST(SettingsAllowedOverLan, FileShapes) {
  struct Case {
    // No value means that no file is written, while an empty string writes a file without content.
    // Both have to leave the setting off.
    std::optional<std::string> file;
    bool expected;
  };
  // Just the JSON value true at network.allow_settings_local_network opens the setting. The text
  // "true", the number 1, the member at the wrong level, an array around the object and a file
  // with a missing brace all leave it closed.
  const Case cases[] = {
      {std::nullopt, false},
      {R"({"network":{"allow_settings_local_network":true}})", true},
      {R"({"network":{"allow_settings_local_network":false}})", false},
      {R"({"network":{"allow_settings_local_network":"true"}})", false},
      {R"({"network":{"allow_settings_local_network":1}})", false},
      {R"({"network":{}})", false},
      {R"({"network":true})", false},
      {R"({"allow_settings_local_network":true})", false},
      {R"([{"network":{"allow_settings_local_network":true}}])", false},
      {R"({"network":{"allow_settings_local_network":true})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new directory for each case, since a file left by the case before would otherwise answer
    // for the one that has none.
    test::TempDir dir;
    if (c.file) test::write_file(dir / "settings.json", *c.file);
    EXPECT_EQ(settings_allowed_over_lan(config::SettingsStore(dir.path())), c.expected) << c.file.value_or("<no file>");
  }
}

TEST(SettingsAllowedOverLan, FollowsWritesThroughTheStore) {
  test::TempDir dir;
  config::SettingsStore settings(dir.path());
  EXPECT_FALSE(settings_allowed_over_lan(settings));
  // Indexing a JSON object creates the members that are missing, so this works although no network
  // object has been written yet.
  settings.update([](nlohmann::json& document) { document["network"]["allow_settings_local_network"] = true; });
  EXPECT_TRUE(settings_allowed_over_lan(settings));
  // Writing false on the same store shows that a change is seen in both directions without opening
  // the store again.
  settings.update([](nlohmann::json& document) { document["network"]["allow_settings_local_network"] = false; });
  EXPECT_FALSE(settings_allowed_over_lan(settings));
}

// ---------------------------------------------------------------------------
// The AuthenticatedUser extractor

using AuthenticatedUserExtractor = LibraryFixture;

// The messages follow the stages of the check: header, prefix, token, scope, database row,
// network. A header value with a byte outside printable ASCII, such as 0xC3 or 0x7F, counts as
// missing. With two spaces the prefix still matches, but the token then starts with a space and
// fails to decode.
TEST_F(AuthenticatedUserExtractor, RefusalMessages) {
  using server::middleware::auth::authenticated_user_from_parts;
  // Alice's token is good in itself, so a header built around it fails for the shape of the header
  // and not for the token.
  const auto alice = token_for(claims_for(1, "alice", "public", true));
  struct Case {
    std::optional<std::string> authorization;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Missing Authorization header"},
      {"Bearer caf\xc3\xa9", "Missing Authorization header"},
      {"Bearer " + alice + "\x7f", "Missing Authorization header"},
      {"Token " + alice, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Bearer", "Invalid Authorization header format. Expected: Bearer <token>"},
      {"BEARER " + alice, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Bearer  " + alice, "Unauthorized: Invalid or expired token"},
      {"Bearer garbage", "Unauthorized: Invalid or expired token"},
      {"Bearer " + token_for(claims_for(1, "alice", "public", true, "media")),
       "Scoped token cannot be used for authenticated requests"},
      {"Bearer " + token_for(claims_for(3, "carol", "public", true)), "Credential identity is disabled or revoked"},
      {"Bearer " + token_for(claims_for(1, "alice", "public", true, std::nullopt, "dev-revoked")),
       "Credential identity is disabled or revoked"},
      {"Bearer " + token_for(claims_for(0, "qr_paired_device", "public", true)),
       "Credential identity is disabled or revoked"},
      // Levels that do not admit a local-network peer, whatever the token claims.
      {"Bearer " + token_for(claims_for(4, "dave", "public", true)), "Credential is not allowed from this network"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    // The local-network peer matters for the last case. Dave's token claims public, but his row
    // says localhost, and that level does not admit this address.
    auto outcome = authenticated_user_from_parts(make_request("GET", "/api/x", "192.168.1.2", headers), SECRET, pool());
    // The outcome holds either the refusal text or the user. The assertion ends the test on the
    // wrong kind, because std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.authorization.value_or("<none>");
    EXPECT_EQ(std::get<std::string>(outcome), c.message) << c.authorization.value_or("<none>");
  }
}

TEST_F(AuthenticatedUserExtractor, AcceptsEitherPrefixCaseAndRefreshesClaims) {
  using server::middleware::auth::authenticated_user_from_parts;
  // These two spellings are accepted; the refusal table above shows that BEARER is not, so the
  // comparison does not simply ignore case.
  for (const char* prefix : {"Bearer ", "bearer "}) {
    // The token carries an old name and wider rights than bob's row, so the expectations below
    // fail if the claims are passed on as they came.
    auto request = make_request("GET", "/api/x", "192.168.1.2",
                                {{"Authorization", prefix + token_for(claims_for(2, "stale", "public", true))}});
    auto outcome = authenticated_user_from_parts(request, SECRET, pool());
    ASSERT_TRUE(std::holds_alternative<server::middleware::auth::AuthenticatedUser>(outcome)) << prefix;
    // A reference into outcome, which stays valid because outcome lives until the end of the loop
    // body.
    const auto& claims = std::get<server::middleware::auth::AuthenticatedUser>(outcome).claims;
    EXPECT_EQ(claims.username, "bob");
    EXPECT_EQ(claims.access_level, "local_network");
    EXPECT_FALSE(claims.can_write);
  }
}

TEST_F(AuthenticatedUserExtractor, AdmitsEachLevelFromItsPeersOnly) {
  using server::middleware::auth::authenticated_user_from_parts;
  struct Case {
    std::int64_t user_id;
    std::string username;
    // No value leaves the request without a peer. That counts as public, so bob with his
    // local_network level is refused there.
    std::optional<std::string> peer;
    bool admitted;
  };
  // dave: localhost, bob: local_network, alice: public; every token claims public.
  const Case cases[] = {
      {4, "dave", "127.0.0.1", true},   {4, "dave", "192.168.1.2", false}, {4, "dave", "203.0.113.5", false},
      {2, "bob", "192.168.1.2", true},  {2, "bob", "203.0.113.5", false},  {2, "bob", std::nullopt, false},
      {1, "alice", "203.0.113.5", true}, {1, "alice", "::1", true},
  };
  for (const auto& c : cases) {
    const auto token = token_for(claims_for(c.user_id, c.username, "public", true));
    auto request = make_request("GET", "/api/users/media-token", c.peer, {{"Authorization", "Bearer " + token}});
    auto outcome = authenticated_user_from_parts(request, SECRET, pool());
    EXPECT_EQ(std::holds_alternative<server::middleware::auth::AuthenticatedUser>(outcome), c.admitted)
        << c.username << " from " << c.peer.value_or("no peer");
  }
}

TEST(RequireAuthenticatedUser, RunsTheExtractorOnTheBlockingPool) {
  using routes::require_authenticated_user;
  test::TempDir dir;
  auto state = app::AppState::create(dir.path(), PORT, 1);
  // The row has to go into the primary library of this state, as the test passes no pool to the
  // extractor and the lookup runs on what the state holds.
  state->libraries.primary()->pool().get()->exec(
      "INSERT INTO users (id, username, password_hash, access_level, can_write) VALUES (8, 'frank', 'x', 'public', 1)");
  Claims claims = claims_for(8, "frank", "public", true);

  // Runs the coroutine to its end on an io_context of its own and returns the user. The request
  // and the context are locals, which is enough because the run is over before the lambda returns.
  auto run = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto request = make_request("GET", "/api/users/media-token", "192.168.1.2", std::move(headers));
    server::RequestContext context{request, state, {}, "/"};
    asio::io_context io;
    auto future = asio::co_spawn(io, require_authenticated_user(context), asio::use_future);
    // Returns when no work is left. The spawned coroutine counts as work while it waits for the
    // blocking pool, so the future is ready afterwards and get does not wait.
    io.run();
    // An exception thrown in the coroutine is thrown again here, which is how RequestRejection
    // reaches the catch blocks below.
    return future.get();
  };

  // The state has its own secret, so the token must be signed with that and not with SECRET.
  const auto user = run({{"Authorization", "Bearer " + encode_claims(claims, state->jwt_secret)}});
  EXPECT_EQ(user.claims.user_id, 8);
  EXPECT_EQ(user.claims.username, "frank");

  try {
    run({});
    FAIL() << "no refusal";
  } catch (const server::RequestRejection& rejection) {
    EXPECT_EQ(rejection.response().status, http::status::unauthorized);
    EXPECT_EQ(rejection.response().text_body(), R"({"detail":"Missing Authorization header"})");
  }
  try {
    // The token is well formed and names a real user, so the key is the sole thing wrong with it.
    run({{"Authorization", "Bearer " + encode_claims(claims, "not-the-secret")}});
    FAIL() << "no refusal";
  } catch (const server::RequestRejection& rejection) {
    EXPECT_EQ(rejection.response().text_body(), R"({"detail":"Unauthorized: Invalid or expired token"})");
  }
  // Waits until the pool's threads have finished before the state and the directory are destroyed.
  state->blocking_pool->join();
}

TEST(AuthRejectionResponse, DetailOnlyBody) {
  // This body has the one member detail, unlike the refusals of access_decision, which also carry
  // error.
  auto response = server::middleware::auth::auth_rejection_response("Missing Authorization header");
  EXPECT_EQ(response.status, http::status::unauthorized);
  EXPECT_EQ(response.text_body(), R"({"detail":"Missing Authorization header"})");
  EXPECT_EQ(response.headers[http::field::content_type], "application/json");
}

// ---------------------------------------------------------------------------
// The access-control decision

namespace {

// Adds to the database what a full decision needs: one settings store that opens the settings to
// the local network, one that does not, and a token for each kind of credential. Tests pick the
// store through state() and the tokens by name.
class AccessDecision : public LibraryFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base version has to be called by hand.
    // Without it library_ would be null when state() asks for the pool.
    LibraryFixture::SetUp();
    // The file is written before the store is created on its directory. The other directory gets
    // no file, which counts as closed.
    test::write_file(lan_open_dir_ / "settings.json", R"({"network":{"allow_settings_local_network":true}})");
    lan_open_settings_ = std::make_shared<config::SettingsStore>(lan_open_dir_.path());
    lan_closed_settings_ = std::make_shared<config::SettingsStore>(lan_closed_dir_.path());
    // Names stand for the property under test, not for the user. The rights in force come from the
    // rows: "inactive" and "media-inactive" claim public access but belong to carol, whose account
    // is off, and "qr" belongs to no row at all.
    tokens_ = {
        {"rw", token_for(claims_for(1, "alice", "public", true))},
        {"ro", token_for(claims_for(2, "bob", "local_network", false))},
        {"inactive", token_for(claims_for(3, "carol", "public", true))},
        {"local-only", token_for(claims_for(4, "dave", "localhost", true))},
        {"lan-rw", token_for(claims_for(5, "erin", "local_network", true))},
        {"media", token_for(claims_for(1, "alice", "public", true, "media"))},
        {"media-local-only", token_for(claims_for(4, "dave", "localhost", false, "media"))},
        {"media-inactive", token_for(claims_for(3, "carol", "public", false, "media"))},
        {"device", token_for(claims_for(1, "alice", "public", true, std::nullopt, "dev-ok"))},
        {"device-revoked", token_for(claims_for(1, "alice", "public", true, std::nullopt, "dev-revoked"))},
        {"qr", token_for(claims_for(0, "qr_paired_device", "public", true))},
        {"other-secret", encode_claims(claims_for(1, "alice", "public", true), "other-secret")},
    };
    // Built apart from the others because claims_for sets an expiry. Encoding accepts claims
    // without one, while decoding refuses them, so the token can be made but not used.
    Claims no_exp = claims_for(1, "alice", "public", true);
    no_exp.exp.reset();
    tokens_["no-exp"] = token_for(no_exp);
  }

  // Returns a new state on each call, so a test can change its copy. The last member, the blocking
  // pool, is null here, and a test that wants the work done on threads sets it afterwards.
  AccessControlState state(bool lan_settings_open) const {
    return AccessControlState{std::string(SECRET), lan_settings_open ? lan_open_settings_ : lan_closed_settings_,
                              pool(), PORT, nullptr};
  }

  // "{name}" in the target is replaced by that token.
  std::string expand(std::string text) const {
    for (const auto& [name, token] : tokens_) {
      const std::string key = "{" + name + "}";
      // Searches from the start again after each replacement. This ends because a token consists
      // of Base64 URL characters and dots, so it cannot bring in another name in braces.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), token);
    }
    return text;
  }

  test::TempDir lan_open_dir_;
  test::TempDir lan_closed_dir_;
  std::shared_ptr<config::SettingsStore> lan_open_settings_;
  std::shared_ptr<config::SettingsStore> lan_closed_settings_;
  std::map<std::string, std::string> tokens_;
};

constexpr const char* LAN = "192.168.1.20";
constexpr const char* WAN = "203.0.113.9";
// An empty text stands for no peer. DecisionTable tests for it and then leaves the request's peer
// unset, since make_address would throw on it.
constexpr const char* NO_PEER = "";

// DecisionTable compares the text with the error member of the body and also picks the status from
// it: this one means 401, the other two mean 403.
const std::string AUTH_REQUIRED = "Authentication required";
const std::string LOCALHOST_ONLY = "This endpoint is only accessible from localhost";
const std::string WRITE_REQUIRED = "Write access required";

// The access kind is given directly and no route is looked up, so a case states what an entry
// declares together with a path. The table depends on the order of the fields, as it fills them by
// position.
struct DecisionCase {
  Access access;  // what the entry the request reaches declares
  const char* method;
  const char* target;
  const char* peer;
  const char* bearer;  // token name, "" for none; "raw:" prefix for a literal header value
  bool lan_settings_open;
  std::string refusal;  // empty: passes
};

}  // namespace

// Several rows differ in one column, which shows what decides. Bob's read-only token passes GET
// /api/images from the local network but not from outside. The rows also fix the order of the
// checks: for a write-required HostArea entry with the LAN setting off, a read-only token is told
// that it lacks write access, so that check comes before the host-only one. HostMachine is decided
// earlier still, since the same token gets the localhost refusal there, and even OPTIONS does not
// pass.
TEST_F(AccessDecision, DecisionTable) {
  // A media token counts in the query and not as a bearer, and an ordinary token the other way
  // round. If token occurs twice in the query, the first one decides. MediaGet takes such a token
  // for GET alone, MediaRead for HEAD too. TokenFree differs by method: HEAD on the media-token
  // path needs a credential where GET does not.
  const std::vector<DecisionCase> cases = {
      // Always open.
      {Access::Public, "GET", "/health", WAN, "", false, ""},
      {Access::Public, "GET", "/healthz", WAN, "", false, ""},
      {Access::Public, "GET", "/assets-old", WAN, "", false, ""},
      {Access::Public, "GET", "/docs", WAN, "", false, ""},
      {Access::Public, "GET", "/icon.png", WAN, "", false, ""},
      {Access::Public, "GET", "/watch/abc", WAN, "", false, ""},
      {Access::Public, "GET", "/api", WAN, "", false, ""},
      {Access::Public, "DELETE", "/api", WAN, "", false, ""},
      {Access::Token, "GET", "/api/", WAN, "", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/apix", WAN, "", false, AUTH_REQUIRED},
      {Access::Public, "POST", "/api/share/abc/upload", WAN, "", false, ""},
      {Access::Token, "GET", "/api/sharefoo", WAN, "", false, AUTH_REQUIRED},
      {Access::Public, "DELETE", "/api/cast-media/x", WAN, "", false, ""},
      {Access::Token, "OPTIONS", "/api/images", WAN, "", false, ""},
      {Access::HostArea, "OPTIONS", "/api/settings", WAN, "", false, ""},

      // Loopback and missing peers.
      {Access::HostArea, "DELETE", "/api/settings", "127.0.0.1", "", false, ""},
      {Access::StrictlyHostOnly, "PATCH", "/api/device-pairing/devices/x", "::ffff:127.0.0.1", "", false, ""},
      {Access::Token, "GET", "/api/images", "::1", "ro", false, ""},
      {Access::Token, "GET", "/api/images", NO_PEER, "", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", NO_PEER, "rw", false, ""},
      {Access::Token, "GET", "/api/images", NO_PEER, "lan-rw", false, AUTH_REQUIRED},

      // Thumbnails and creation outputs need a credential.
      {Access::MediaRead, "GET", "/thumbnails/a.jpg", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaRead, "GET", "/thumbnails", LAN, "", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/thumbnailsx/a.jpg", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaRead, "GET", "/thumbnails/a.jpg", LAN, "rw", false, ""},
      {Access::MediaRead, "GET", "/thumbnails/a.jpg?token={media}", LAN, "", false, ""},
      {Access::MediaRead, "HEAD", "/thumbnails/a.jpg?token={media}", LAN, "", false, ""},
      {Access::MediaRead, "GET", "/thumbnails?token={media}", LAN, "", false, ""},
      {Access::MediaRead, "GET", "/api/create/output/x.png", WAN, "", false, AUTH_REQUIRED},
      {Access::MediaRead, "GET", "/api/create/output/x.png?token={media}", WAN, "", false, ""},
      {Access::MediaRead, "HEAD", "/api/create/studio/y.png?token={media}", LAN, "", false, ""},
      {Access::MediaRead, "POST", "/api/create/studio/y.png?token={media}", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaRead, "GET", "/api/create/studio/y.png", LAN, "ro", false, ""},

      // Media tokens in the query.
      {Access::MediaGet, "GET", "/api/images/5/file?token={media}", LAN, "", false, ""},
      {Access::MediaGet, "HEAD", "/api/images/5/file?token={media}", LAN, "", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/music/tracks/5/file?token={media}", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaGet, "GET", "/api/images/5/file", LAN, "media", false, AUTH_REQUIRED},
      {Access::MediaGet, "GET", "/api/images/5/file?a=1&token={media}&token=bad", LAN, "", false, ""},
      {Access::MediaGet, "GET", "/api/images/5/file?a=1&token=bad&token={media}", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaGet, "GET", "/api/images/5/file?mytoken={media}", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaGet, "GET", "/api/images/5/file?token={rw}", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaGet, "GET", "/api/images/5/file?token={media-local-only}", LAN, "", false, AUTH_REQUIRED},
      {Access::MediaGet, "GET", "/api/images/5/file?token={media-inactive}", LAN, "", false, AUTH_REQUIRED},

      // Bearer tokens.
      {Access::Token, "GET", "/api/images", LAN, "", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "rw", false, ""},
      {Access::Token, "GET", "/api/images", WAN, "rw", false, ""},
      {Access::Token, "GET", "/api/images", LAN, "ro", false, ""},
      {Access::Token, "GET", "/api/images", WAN, "ro", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "local-only", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "inactive", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "media", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "no-exp", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "qr", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "device", false, ""},
      {Access::Token, "GET", "/api/images", LAN, "device-revoked", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "other-secret", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "raw:BEARER {rw}", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/images", LAN, "raw:bearer {rw}", false, ""},
      {Access::Token, "GET", "/api/images", LAN, "raw:Bearer {rw}\xc3\xa9", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/api/unknown/route", WAN, "", false, AUTH_REQUIRED},

      // Read-only credentials.
      {Access::MediaGet, "PATCH", "/api/images/5/rating", LAN, "ro", false, WRITE_REQUIRED},
      {Access::MediaGet, "PATCH", "/api/images/5/rating", LAN, "rw", false, ""},
      {Access::MediaGet, "DELETE", "/api/images/5", LAN, "ro", false, WRITE_REQUIRED},
      {Access::read_only_post(Access::TokenFree), "POST", "/api/users/verify", LAN, "ro", false, ""},
      {Access::read_only_post(Access::TokenFree), "POST", "/api/network/verify-handshake", LAN, "ro", false, ""},
      {Access::read_only_post(Access::HostAreaExempt), "POST", "/api/settings/video-info", LAN, "ro", false, ""},
      {Access::TokenFree, "POST", "/api/users/login", LAN, "ro", false, WRITE_REQUIRED},
      {Access::HostAreaExempt, "PATCH", "/api/settings/video-playback", LAN, "ro", false, WRITE_REQUIRED},
      // Host-only, but a read-only POST.
      {Access::read_only_post(Access::HostArea), "POST", "/api/settings/audio-gain", LAN, "ro", true, ""},
      {Access::read_only_post(Access::HostArea), "POST", "/api/settings/audio-gain", LAN, "ro", false, LOCALHOST_ONLY},
      {Access::MediaGet, "POST", "/api/images/5/rating", LAN, "ro", false, WRITE_REQUIRED},
      {Access::Public, "POST", "/api/share/x", LAN, "ro", false, ""},
      // Reads that act for the caller: a read-only credential may not send them.
      {Access::write_required(Access::HostArea), "GET", "/api/settings/svp/web/drm-check", LAN, "ro", true,
       WRITE_REQUIRED},
      {Access::write_required(Access::HostArea), "HEAD", "/api/settings/svp/web/drm-check", LAN, "ro", true,
       WRITE_REQUIRED},
      {Access::write_required(Access::HostArea), "GET", "/api/settings/svp/web/drm-check", LAN, "ro", false,
       WRITE_REQUIRED},
      {Access::write_required(Access::HostArea), "GET", "/api/settings/svp/web/drm-check", LAN, "rw", true, ""},
      {Access::write_required(Access::HostArea), "GET", "/api/settings/svp/web/drm-check", LAN, "rw", false,
       LOCALHOST_ONLY},
      {Access::write_required(Access::HostArea), "GET", "/api/settings/svp/web/drm-check", "127.0.0.1", "", false,
       ""},
      {Access::write_required(Access::HostArea), "OPTIONS", "/api/settings/svp/web/drm-check", LAN, "ro", false, ""},
      {Access::write_required(Access::Token), "GET", "/api/images", LAN, "ro", false, WRITE_REQUIRED},
      {Access::write_required(Access::Token), "GET", "/api/images", LAN, "", false, AUTH_REQUIRED},
      {Access::HostArea, "GET", "/api/settings/svp/web/status/a", LAN, "ro", true, ""},

      // Routes that check their callers themselves.
      {Access::TokenFree, "POST", "/api/users/login", WAN, "", false, ""},
      {Access::TokenFree, "POST", "/api/users/login", LAN, "raw:Bearer junk", false, ""},
      {Access::read_only_post(Access::TokenFree), "POST", "/api/users/verify", WAN, "", false, ""},
      {Access::TokenFree, "GET", "/api/users/media-token", LAN, "", false, ""},
      {Access::TokenFree, "POST", "/api/device-pairing/grants", LAN, "", false, ""},
      {Access::TokenFree, "POST", "/api/device-pairing/exchange", WAN, "", false, ""},
      {Access::TokenFree, "POST", "/api/device-pairing/desktop-sessions/abc/deliver", LAN, "", false, ""},
      {Access::TokenFree, "POST", "/api/device-pairing/desktop-sessions/abc/verify", LAN, "", false, ""},
      {Access::read_only_post(Access::TokenFree), "POST", "/api/network/verify-handshake", LAN, "", false, ""},
      {Access::read_only_post(Access::TokenFree), "GET", "/api/network/verify-handshake", LAN, "", false, ""},

      // Exempt paths are freed from the host-only rule, not from authentication.
      {Access::HostAreaExempt, "GET", "/api/users/login", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "POST", "/api/users/login/x", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "POST", "/api/users/login/x", LAN, "rw", false, ""},
      {Access::read_only_post(Access::HostAreaExempt), "DELETE", "/api/users/verify", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "POST", "/api/users/media-token", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "GET", "/api/device-pairing/grants", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "POST", "/api/device-pairing/desktop-sessions/a/b/verify", LAN, "", false,
       AUTH_REQUIRED},
      {Access::HostAreaExempt, "POST", "/api/device-pairing/desktop-sessions/verify", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "POST", "/api/device-pairing/desktop-sessions/a/b/verify", LAN, "rw", false, ""},
      {Access::HostAreaExempt, "GET", "/api/settings/family-mode", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "GET", "/api/settings/family-mode", LAN, "rw", false, ""},
      {Access::HostAreaExempt, "PUT", "/api/settings/svp/config", WAN, "rw", false, ""},
      {Access::HostAreaExempt, "GET", "/api/network/addresses", LAN, "", false, AUTH_REQUIRED},
      {Access::HostAreaExempt, "GET", "/api/network/addresses", LAN, "rw", false, ""},

      // Host-only areas.
      {Access::HostArea, "POST", "/api/users/loginx", LAN, "", false, LOCALHOST_ONLY},
      {Access::HostArea, "GET", "/api/settings", LAN, "", false, LOCALHOST_ONLY},
      {Access::HostArea, "GET", "/api/settings", LAN, "", true, LOCALHOST_ONLY},
      {Access::HostArea, "GET", "/api/settings", LAN, "rw", false, LOCALHOST_ONLY},
      {Access::HostArea, "GET", "/api/settings", LAN, "rw", true, ""},
      {Access::HostArea, "GET", "/api/settingsx", LAN, "rw", false, LOCALHOST_ONLY},
      {Access::HostArea, "GET", "/api/settings", WAN, "rw", true, LOCALHOST_ONLY},
      {Access::HostArea, "GET", "/api/settings", LAN, "local-only", true, LOCALHOST_ONLY},
      {Access::HostArea, "POST", "/api/users", LAN, "lan-rw", true, ""},
      {Access::HostArea, "GET", "/api/network", LAN, "ro", true, ""},
      {Access::StrictlyHostOnly, "GET", "/api/direct-files/a", LAN, "rw", true, LOCALHOST_ONLY},
      {Access::StrictlyHostOnly, "GET", "/api/device-pairing/devices", LAN, "rw", true, LOCALHOST_ONLY},
      {Access::StrictlyHostOnly, "GET", "/api/device-pairing/desktop-sessions/abc/verify", LAN, "rw", true,
       LOCALHOST_ONLY},
      {Access::StrictlyHostOnly, "DELETE", "/api/device-pairing/desktop-sessions/abc", LAN, "", false, LOCALHOST_ONLY},
      {Access::StrictlyHostOnly, "PATCH", "/api/direct-files/a", LAN, "ro", true, WRITE_REQUIRED},

      // Kinds no path above shows.
      {Access::HostMachine, "POST", "/api/directories", LAN, "rw", true, LOCALHOST_ONLY},
      {Access::HostMachine, "DELETE", "/api/libraries/u", LAN, "ro", true, LOCALHOST_ONLY},
      {Access::HostMachine, "OPTIONS", "/api/libraries/u", WAN, "", false, LOCALHOST_ONLY},
      {Access::HostMachine, "POST", "/api/directories", "127.0.0.1", "", false, ""},
      {Access::SelfGuarded, "POST", "/remote/x", WAN, "", false, ""},
      {Access::HostAreaExempt, "GET", "/api/settings/x", LAN, "", true, AUTH_REQUIRED},
      {Access::HostAreaExempt, "GET", "/api/settings/x", WAN, "rw", false, ""},
      {Access::HostAreaExempt, "PUT", "/api/settings/x", LAN, "ro", false, WRITE_REQUIRED},
      {Access::TokenFree, "HEAD", "/api/users/media-token", LAN, "", false, AUTH_REQUIRED},
      {Access::TokenFree, "HEAD", "/api/users/media-token", LAN, "rw", false, ""},
      {Access::read_only_post(Access::StrictlyHostOnly), "POST", "/api/direct-files/a", LAN, "ro", true,
       LOCALHOST_ONLY},
      {Access::read_only_post(Access::Token), "PATCH", "/api/images", LAN, "ro", false, WRITE_REQUIRED},
      {Access::MediaRead, "GET", "/api/images/5/file?token={media}", LAN, "", false, ""},
      {Access::MediaGet, "HEAD", "/thumbnails/a.jpg?token={media}", LAN, "", false, AUTH_REQUIRED},
      {Access::Token, "GET", "/thumbnails/a.jpg?token={media}", LAN, "", false, AUTH_REQUIRED},
  };

  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A plain name is looked up with at(), which throws on a misspelt one instead of sending an
    // empty token. Text after "raw:" goes out as the header value itself, with names in braces
    // replaced.
    std::string bearer = c.bearer;
    if (bearer.starts_with("raw:")) headers.emplace_back("Authorization", expand(bearer.substr(4)));
    else if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + tokens_.at(bearer));
    std::optional<std::string> peer;
    // Tests the first character, so the empty NO_PEER leaves the optional unset.
    if (*c.peer) peer = c.peer;
    const auto request = make_request(c.method, expand(c.target), peer, headers);
    // Uses the target and the bearer as written in the table, so a failure shows {media} and not a
    // long token.
    const std::string label = std::string(c.method) + " " + c.target + " peer=" + c.peer + " bearer=" + c.bearer +
                              (c.lan_settings_open ? " lan-open" : "") + " [" + c.access.describe() + "]";

    auto outcome = access_decision(state(c.lan_settings_open), request, c.access);
    if (c.refusal.empty()) {
      EXPECT_FALSE(outcome) << label << " refused: " << (outcome ? outcome->text_body() : "");
      continue;
    }
    // Ends the test at the first refusal that fails to come, because the lines below read the
    // response.
    ASSERT_TRUE(outcome) << label;
    const auto body = nlohmann::json::parse(outcome->text_body());
    // A missing error member gives an empty text, which cannot equal the refusal expected here, so
    // the case fails with its label instead of an exception.
    EXPECT_EQ(body.value("error", ""), c.refusal) << label;
    EXPECT_EQ(outcome->status, c.refusal == AUTH_REQUIRED ? http::status::unauthorized : http::status::forbidden)
        << label;
  }
}

TEST_F(AccessDecision, RefusalBodies) {
  // Compares the body as text, so wording and member order are fixed too, with detail before
  // error. An assertion inside a lambda leaves just the lambda, so the bodies after a failing one
  // are still checked.
  auto expect_body = [&](Access access, const Request& request, http::status status, const std::string& body) {
    auto outcome = access_decision(state(false), request, access);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, status);
    EXPECT_EQ(outcome->text_body(), body);
    EXPECT_EQ(outcome->headers[http::field::content_type], "application/json");
  };
  expect_body(Access::Token, make_request("GET", "/api/images", LAN), http::status::unauthorized,
              R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.",)"
              R"("error":"Authentication required"})");
  // This request has no token either, yet it gets 403 and not 401: for a host-only entry the
  // answer is about where the request comes from, and a credential is not asked for first.
  expect_body(Access::HostArea, make_request("GET", "/api/settings", LAN), http::status::forbidden,
              R"({"detail":"Settings, network, and user management are restricted to the host machine. Enable )"
              R"('Allow settings changes over local network' on the host to manage them from a LAN device.",)"
              R"("error":"This endpoint is only accessible from localhost"})");
  expect_body(Access::MediaGet,
              make_request("PATCH", "/api/images/1", LAN, {{"Authorization", "Bearer " + tokens_.at("ro")}}),
              http::status::forbidden, R"({"detail":"This credential is read-only.","error":"Write access required"})");
}

TEST_F(AccessDecision, RevokedDeviceStopsOnTheNextRequest) {
  // The same request is sent twice, so the different outcomes can only come from the row changed
  // in between.
  const auto request =
      make_request("GET", "/api/images", LAN, {{"Authorization", "Bearer " + tokens_.at("device")}});
  EXPECT_FALSE(access_decision(state(false), request, Access::Token));
  exec("UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = 'dev-ok'");
  auto outcome = access_decision(state(false), request, Access::Token);
  ASSERT_TRUE(outcome);
  // The status is 401 and not 403, because a revoked device leaves the request without a valid
  // credential.
  EXPECT_EQ(outcome->status, http::status::unauthorized);
}

TEST_F(AccessDecision, WriteRightFollowsTheUserRow) {
  // The token claims the write right throughout. The row grants it for the first decision and no
  // longer for the second.
  const auto request =
      make_request("PATCH", "/api/images/5/rating", LAN, {{"Authorization", "Bearer " + tokens_.at("rw")}});
  EXPECT_FALSE(access_decision(state(false), request, Access::MediaGet));
  exec("UPDATE users SET can_write = 0 WHERE id = 1");
  auto outcome = access_decision(state(false), request, Access::MediaGet);
  ASSERT_TRUE(outcome);
  // Alice is still a known and active user, so this is 403, a missing right, and not 401 as with
  // the revoked device.
  EXPECT_EQ(outcome->status, http::status::forbidden);
}

namespace {

// Runs the coroutine on an io_context of its own until it is done. The arguments are references
// and stay valid, since the run ends before this function returns. An empty result means that the
// request passes.
std::optional<Response> run_layer(const AccessControlState& state, const Request& request, Access access) {
  asio::io_context io;
  auto future = asio::co_spawn(io, access_control(state, request, access), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

// With a blocking pool in the state the check may run on another thread, and without one it runs
// inline. Both must agree with a direct call of access_decision, which gives the expected answer.
TEST_F(AccessDecision, LayerGivesTheSameAnswerInlineAndOnTheBlockingPool) {
  auto inline_state = state(true);
  auto pooled_state = state(true);
  // The two states are equal apart from this member, so a difference in the answers can come only
  // from where the work is done.
  pooled_state.blocking_pool = std::make_shared<asio::thread_pool>(2);

  // A mix of outcomes: a 401, a 403 for the missing write right, and passes by token, by the open
  // LAN setting, from loopback and on a public path.
  const std::vector<std::pair<Access, Request>> requests = {
      {Access::Token, make_request("GET", "/api/images", LAN)},
      {Access::Token, make_request("GET", "/api/images", LAN, {{"Authorization", "Bearer " + tokens_.at("rw")}})},
      {Access::HostArea,
       make_request("GET", "/api/settings", LAN, {{"Authorization", "Bearer " + tokens_.at("rw")}})},
      {Access::MediaGet,
       make_request("PATCH", "/api/images/1", LAN, {{"Authorization", "Bearer " + tokens_.at("ro")}})},
      {Access::HostArea, make_request("GET", "/api/settings", "127.0.0.1")},
      {Access::Public, make_request("GET", "/health", WAN)},
  };
  for (const auto& [access, request] : requests) {
    const auto expected = access_decision(inline_state, request, access);
    for (const auto* s : {&inline_state, &pooled_state}) {
      const auto outcome = run_layer(*s, request, access);
      // Checked before the responses are read. Once both agree on whether there is one, a present
      // outcome means that expected may be read as well.
      ASSERT_EQ(outcome.has_value(), expected.has_value()) << request.method << " " << request.path;
      if (outcome) {
        EXPECT_EQ(outcome->status, expected->status);
        EXPECT_EQ(outcome->text_body(), expected->text_body());
      }
    }
  }
  // Waits for the pool's threads to finish before the states and the database are destroyed.
  pooled_state.blocking_pool->join();
}

// ---------------------------------------------------------------------------
// Loopback guard

TEST(LoopbackGuard, HostAndOriginTable) {
  struct Case {
    const char* method;
    // A vector of pairs and not a map, because one case sends Host twice and the order of the two
    // matters to what it tests.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // error text, empty: passes
  };
  const std::string HOST = "Forbidden host";
  const std::string ORIGIN = "Cross-origin request refused";
  const std::vector<Case> cases = {
      {"GET", {}, ""},
      {"GET", {{"Host", "127.0.0.1:8790"}}, ""},
      {"GET", {{"Host", "localhost:8790"}}, ""},
      {"GET", {{"Host", "LocalHost:8790"}}, ""},
      {"GET", {{"Host", "[::1]:8790"}}, ""},
      {"GET", {{"Host", "quillmarsh.localhost"}}, ""},
      {"GET", {{"Host", "evil.example:8790"}}, HOST},
      {"GET", {{"Host", "127.0.0.1:8791"}}, HOST},
      {"GET", {{"Host", "localhost"}}, HOST},
      {"GET", {{"Host", "127.0.0.1"}}, HOST},
      {"GET", {{"Host", ""}}, HOST},
      {"GET", {{"Host", "127.0.0.1:8790"}, {"Host", "evil.example"}}, HOST},
      {"OPTIONS", {{"Host", "rebound.example:8790"}}, HOST},
      {"POST", {{"Host", "127.0.0.1:8790"}}, ""},
      {"POST", {{"Host", "127.0.0.1:8790"}, {"Origin", "http://localhost:5173"}}, ""},
      {"POST", {{"Host", "127.0.0.1:8790"}, {"Origin", "http://127.0.0.1:8790"}}, ""},
      {"POST", {{"Host", "127.0.0.1:8790"}, {"Origin", "quillmarsh://localhost"}}, ""},
      {"PATCH", {{"Host", "quillmarsh.localhost"}, {"Origin", "https://quillmarsh.localhost"}}, ""},
      {"POST", {{"Host", "127.0.0.1:8790"}, {"Origin", "http://evil.example"}}, ORIGIN},
      {"DELETE", {{"Origin", "https://localhost"}}, ORIGIN},
      {"PUT", {{"Origin", "null"}}, ORIGIN},
      {"POST", {{"Origin", ""}}, ORIGIN},
      {"GET", {{"Host", "127.0.0.1:8790"}, {"Origin", "http://evil.example"}}, ""},
      {"HEAD", {{"Origin", "http://evil.example"}}, ""},
      {"OPTIONS", {{"Origin", "http://evil.example"}}, ""},
  };
  for (const auto& c : cases) {
    std::string label = c.method;
    for (const auto& [name, value] : c.headers) label += " " + name + "=" + value;
    // The guard takes just the request and the port, so neither a token nor a database row can
    // influence the result, and no fixture is needed.
    auto outcome = loopback_guard(make_request(c.method, "/api/images", "127.0.0.1", c.headers), PORT);
    if (c.refusal.empty()) {
      EXPECT_FALSE(outcome) << label;
      continue;
    }
    ASSERT_TRUE(outcome) << label;
    EXPECT_EQ(outcome->status, http::status::forbidden) << label;
    const auto body = nlohmann::json::parse(outcome->text_body());
    EXPECT_EQ(body.value("error", ""), c.refusal) << label;
    EXPECT_TRUE(body.contains("detail")) << label;
    // Together with the two checks above, this fixes the body to error and detail and nothing
    // else.
    EXPECT_EQ(body.size(), 2u) << label;
  }
}
