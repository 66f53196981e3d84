/*
 * Checks what pairing accepts from a desktop: its two public keys and their fingerprint, its
 * device name and its proof of holding the signing key. Most tests walk a table whose rows pair an
 * input with the expected result or refusal, and a refusal is an AppError whose status and message
 * are both compared. The keys come from one shared set of fixtures. Many rows damage a good input
 * in a single respect, so that the refusal can be traced to it. The smaller tests pin the hashing,
 * comparison and token helpers that the rest builds on.
 */
#include "services/device_pairing/keys.h"

#include "server/app_error.h"
#include "support/desktop_keys.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace pairing = services::device_pairing;
using test::standard_base64;

// The keys every case starts from, made once for the suite.
struct Fixtures {
  // Members are initialised in the order they are declared, so the keys must stay above the texts
  // made from them.
  test::PkeyPtr p256 = test::generate_p256_key();
  test::PkeyPtr rsa2048 = test::generate_rsa_key(2048);
  test::PkeyPtr rsa1024 = test::generate_rsa_key(1024);
  std::string signing = standard_base64(test::spki_der(p256.get()));
  // The same key as the text above with its point compressed, which makes a different text and
  // hence a different fingerprint.
  std::string signing_compressed = standard_base64(test::spki_der(p256.get(), true));
  std::string encryption = standard_base64(test::spki_der(rsa2048.get()));
  std::string rsa_n = test::rsa_modulus(rsa2048.get());
};

const Fixtures& fixtures() {
  // Built on the first call and then shared, so the slow RSA key generation happens once. The
  // tests only read it.
  static const Fixtures made;
  return made;
}

// Wraps a point as a public key without checking it, so that malformed points can be tried. The
// content of a DER bit string starts with a byte that counts the unused bits at its end, which is
// 0 for whole bytes. The algorithm must already be complete DER.
std::string ec_spki(std::string_view algorithm, std::string_view point, unsigned char unused_bits = 0) {
  std::string bits(1, static_cast<char>(unused_bits));
  bits.append(point);
  return test::der_tlv(test::DER_SEQUENCE, std::string(algorithm) + test::der_tlv(test::DER_BIT_STRING, bits));
}

// Takes the numbers as they are, which allows moduli and exponents that a key generator would not
// produce.
std::string rsa_spki(std::string_view modulus, unsigned long long exponent) {
  return standard_base64(test::rsa_spki_from_parts(modulus, test::big_endian(exponent)));
}

// The last data character before the padding moved up by one: the same
// bytes would decode, but with bits set that canonical base64 leaves zero.
std::string with_stray_bits(std::string text) {
  // The text must be padded. Its last character then carries two or four bits that have to be
  // zero, so its value is a multiple of 4 or 16 and the next letter always exists. For example
  // "Q", value 16, becomes "R", value 17.
  std::size_t last = text.find_last_not_of('=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  text[last] = alphabet[alphabet.find(text[last]) + 1];
  return text;
}

struct KeyCase {
  std::string name;
  // Functions rather than strings, so that each input is made when its case runs and the
  // fingerprint can be computed from the two finished texts.
  std::function<std::string()> signing;
  std::function<std::string()> encryption;
  // Empty: the fingerprint over the two texts.
  std::function<std::string(const std::string&, const std::string&)> fingerprint;
  std::string refusal;  // empty: accepted
};

// Base64url of the SHA-256 digest, the reference against which fingerprints and secret hashes are
// compared. The digest function itself is pinned by the Sha256Digest test.
std::string fingerprint_of(const std::string& bytes) {
  const auto digest = pairing::sha256_digest(bytes);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string signing_ok() { return fixtures().signing; }
std::string encryption_ok() { return fixtures().encryption; }

std::vector<KeyCase> key_cases() {
  // Judged on the text before anything is decoded. The case with an oversized encryption text also
  // has "!" as signing key and still expects this message.
  const std::string too_large = "Pairing public key is too large";
  // For text that is not canonical standard base64. An empty text does not belong here: it decodes
  // to no bytes and is refused as not being a P-256 key.
  const std::string signing_encoding = "Invalid signing public key encoding";
  const std::string not_p256 = "Signing key must be a P-256 public key";
  const std::string encryption_encoding = "Invalid encryption public key encoding";
  const std::string not_rsa = "Encryption key must be an RSA public key";
  // Comes after the checks of the RSA structure. The case with modulus and exponent both 2^33 − 1
  // has a modulus of only 33 bits and still expects the message above.
  const std::string small_rsa = "Encryption key must be at least 2048-bit RSA";
  // The last check: a bad encryption text together with a bad fingerprint is reported as an
  // encoding error.
  const std::string mismatch = "Desktop key fingerprint does not match its public keys";
  // The reference leads to a static object, so lambdas that capture it stay valid after this
  // function returns. The point below is a local string and has to be captured by copy.
  const auto& f = fixtures();
  const std::string point = test::p256_point(f.p256.get());
  // Limits are tried from both sides. A 4096-bit modulus passes and 4097 bits fail, 2048 bits pass
  // and 2047 fail. An exponent must be odd, at least 3 and below 2^33: 2^33 − 1 passes, while 2^33
  // + 1 is odd too and fails on size alone. The 8192-bit key encodes to about 1,400 characters,
  // well within the text limit, so it reaches the RSA checks.
  return {
      {"uncompressed P-256 and RSA-2048", signing_ok, encryption_ok, {}, ""},
      {"compressed P-256 point", [&f] { return f.signing_compressed; }, encryption_ok, {}, ""},
      {"RSA-4096 modulus", signing_ok, [] { return rsa_spki(test::random_odd_modulus(4096), 65537); }, {}, ""},
      {"exponent 3", signing_ok, [&f] { return rsa_spki(f.rsa_n, 3); }, {}, ""},
      {"exponent 2^33 - 1", signing_ok, [&f] { return rsa_spki(f.rsa_n, (1ULL << 33) - 1); }, {}, ""},

      {"signing text of 2049 bytes", [] { return std::string(2049, 'A'); }, encryption_ok, {}, too_large},
      {"encryption text of 4097 bytes, bad signing key too", [] { return std::string("!"); },
       [] { return std::string(4097, 'A'); }, {}, too_large},

      {"signing key without padding", [&f] { return f.signing.substr(0, f.signing.find('=')); }, encryption_ok, {},
       signing_encoding},
      {"signing key with stray bits", [&f] { return with_stray_bits(f.signing); }, encryption_ok, {}, signing_encoding},
      {"signing key in the url alphabet",
       [] {
         // 0xfb 0xff encodes as "+/8=" in the standard alphabet.
         return standard_base64(std::string("\xfb\xff", 2)) == "+/8=" ? std::string("-_8=") : std::string("?");
       },
       encryption_ok, {}, signing_encoding},
      {"signing key with a line break", [&f] { return f.signing.substr(0, 64) + "\n" + f.signing.substr(64); },
       encryption_ok, {}, signing_encoding},
      {"signing key padded in the middle", [&f] { return "AA==" + f.signing; }, encryption_ok, {}, signing_encoding},

      {"empty signing key", [] { return std::string(); }, encryption_ok, {}, not_p256},
      {"RSA offered as signing key", encryption_ok, encryption_ok, {}, not_p256},
      {"P-384 signing key", [] { return standard_base64(test::spki_der(test::generate_p384_key().get())); },
       encryption_ok, {}, not_p256},
      {"Ed25519 signing key", [] { return standard_base64(test::spki_der(test::generate_ed25519_key().get())); },
       encryption_ok, {}, not_p256},
      {"P-256 with explicit curve parameters",
       [&f] { return standard_base64(test::spki_der(f.p256.get(), false, true)); },
       encryption_ok, {}, not_p256},
      {"P-256 with a trailing byte",
       [&f] { return standard_base64(test::spki_der(f.p256.get()) + std::string(1, '\0')); },
       encryption_ok, {}, not_p256},
      {"P-256 point off the curve",
       [point] {
         std::string moved = point;
         // Byte 64 is the last of the 65, the low end of Y. For one X only two values of Y lie on
         // the curve, so flipping this bit takes the point off it.
         moved[64] = static_cast<char>(moved[64] ^ 1);
         return standard_base64(ec_spki(test::p256_algorithm_identifier(), moved));
       },
       encryption_ok, {}, not_p256},
      {"P-256 point in hybrid form",
       [point] {
         std::string hybrid = point;
         // The hybrid form repeats the parity of Y in its first byte, 0x06 for even and 0x07 for
         // odd. The parity is set correctly here, so that the point is refused for its form and
         // not for a contradiction.
         const bool odd_y = (static_cast<unsigned char>(point[64]) & 1) != 0;
         hybrid[0] = static_cast<char>(odd_y ? 0x07 : 0x06);
         return standard_base64(ec_spki(test::p256_algorithm_identifier(), hybrid));
       },
       encryption_ok, {}, not_p256},
      {"P-256 point at infinity",
       [] { return standard_base64(ec_spki(test::p256_algorithm_identifier(), std::string(1, '\0'))); },
       encryption_ok, {}, not_p256},
      {"P-256 bit string with unused bits",
       [point] { return standard_base64(ec_spki(test::p256_algorithm_identifier(), point, 1)); }, encryption_ok, {},
       not_p256},
      {"P-256 SPKI with a long-form length",
       [&f] {
         std::string der = test::spki_der(f.p256.get());  // 30 59 ...
         // 0x59 is 89, which fits the one-byte length that DER demands below 128. "30 81 59"
         // states the same length in a longer form that BER allows and DER does not.
         der.replace(0, 2, std::string("\x30\x81\x59", 3));
         return standard_base64(der);
       },
       encryption_ok, {}, not_p256},
      {"hand-built P-256 SPKI equals the generated one",
       [point] { return standard_base64(ec_spki(test::p256_algorithm_identifier(), point)); }, encryption_ok, {}, ""},

      // With exponent 3 a 2048-bit SPKI is 292 bytes: its base64 ends in "==".
      {"padded encryption key", signing_ok, [&f] { return rsa_spki(f.rsa_n, 3); }, {}, ""},
      {"encryption key without padding", signing_ok,
       [&f] {
         // Exponent 3 is used because the text then has padding to remove. With 65537 the key is
         // 294 bytes, a multiple of three, and its base64 has none.
         const std::string padded = rsa_spki(f.rsa_n, 3);
         return padded.substr(0, padded.find('='));
       },
       {}, encryption_encoding},
      {"encryption key with stray bits", signing_ok, [&f] { return with_stray_bits(rsa_spki(f.rsa_n, 3)); }, {},
       encryption_encoding},

      {"P-256 offered as encryption key", signing_ok, signing_ok, {}, not_rsa},
      {"RSA-8192 modulus", signing_ok, [] { return rsa_spki(test::random_odd_modulus(8192), 65537); }, {}, not_rsa},
      {"RSA-4097 modulus", signing_ok, [] { return rsa_spki(test::random_odd_modulus(4097), 65537); }, {}, not_rsa},
      {"RSA without NULL parameters", signing_ok,
       [&f] { return standard_base64(test::rsa_spki_from_parts(f.rsa_n, test::big_endian(65537), false)); }, {},
       not_rsa},
      {"RSA with bytes after the RSAPublicKey", signing_ok,
       [&f] {
         // The extra bytes are a DER NULL placed after the key. The length 2 is given because the
         // second byte is zero and would otherwise end the string.
         return standard_base64(
             test::rsa_spki_from_parts(f.rsa_n, test::big_endian(65537), true, std::string("\x05\x00", 2)));
       },
       {}, not_rsa},
      {"RSA SPKI with a trailing byte", signing_ok,
       [&f] { return standard_base64(test::spki_der(f.rsa2048.get()) + std::string(1, '\0')); }, {}, not_rsa},
      {"even modulus", signing_ok,
       [&f] {
         std::string even = f.rsa_n;
         // Clears the lowest bit only, so the modulus keeps its 2048 bits and the size check
         // cannot be what refuses it. A product of two odd primes is never even.
         even.back() = static_cast<char>(even.back() & ~1);
         return rsa_spki(even, 65537);
       },
       {}, not_rsa},
      {"exponent 2^33", signing_ok, [&f] { return rsa_spki(f.rsa_n, 1ULL << 33); }, {}, not_rsa},
      {"exponent 2^33 + 1", signing_ok, [&f] { return rsa_spki(f.rsa_n, (1ULL << 33) + 1); }, {}, not_rsa},
      {"exponent 1", signing_ok, [&f] { return rsa_spki(f.rsa_n, 1); }, {}, not_rsa},
      {"even exponent", signing_ok, [&f] { return rsa_spki(f.rsa_n, 65536); }, {}, not_rsa},
      {"exponent equal to the modulus", signing_ok,
       [] { return rsa_spki(test::big_endian((1ULL << 33) - 1), (1ULL << 33) - 1); }, {}, not_rsa},

      {"RSA-1024 key", signing_ok, [&f] { return standard_base64(test::spki_der(f.rsa1024.get())); }, {}, small_rsa},
      {"RSA-2047 modulus", signing_ok, [] { return rsa_spki(test::random_odd_modulus(2047), 65537); }, {}, small_rsa},

      {"fingerprint over the decoded keys", signing_ok, encryption_ok,
       [](const std::string&, const std::string&) {
         // This lambda captures nothing, so it fetches the fixtures again.
         const auto& f = fixtures();
         // Keeps the order and the zero byte of the real fingerprint but hashes the decoded keys,
         // not their base64 texts.
         return fingerprint_of(test::spki_der(f.p256.get()) + std::string(1, '\0') + test::spki_der(f.rsa2048.get()));
       },
       mismatch},
      {"fingerprint without the 0x00", signing_ok, encryption_ok,
       [](const std::string& s, const std::string& e) { return fingerprint_of(s + e); }, mismatch},
      {"fingerprint with the keys swapped", signing_ok, encryption_ok,
       [](const std::string& s, const std::string& e) { return pairing::desktop_key_fingerprint(e, s); }, mismatch},
      {"fingerprint one character short", signing_ok, encryption_ok,
       [](const std::string& s, const std::string& e) { return pairing::desktop_key_fingerprint(s, e).substr(1); },
       mismatch},
      {"empty fingerprint", signing_ok, encryption_ok,
       [](const std::string&, const std::string&) { return std::string(); },
       mismatch},
      {"fingerprint over other keys", signing_ok, encryption_ok,
       [](const std::string&, const std::string& e) {
         // The encryption text is the one sent, and only the signing key is replaced by a new one.
         return pairing::desktop_key_fingerprint(standard_base64(test::spki_der(test::generate_p256_key().get())), e);
       },
       mismatch},
      {"an early check wins over a bad fingerprint", signing_ok, [] { return std::string("A"); },
       [](const std::string&, const std::string&) { return std::string("x"); }, encryption_encoding},
  };
}

TEST(DevicePairingKeys, DesktopKeyChecks) {
  for (const KeyCase& c : key_cases()) {
    SCOPED_TRACE(c.name);
    const std::string signing = c.signing();
    const std::string encryption = c.encryption();
    // An empty function converts to false. Cases that do not concern the fingerprint then get a
    // correct one, so it cannot be the reason for their refusal.
    const std::string fingerprint =
        c.fingerprint ? c.fingerprint(signing, encryption) : pairing::desktop_key_fingerprint(signing, encryption);
    try {
      pairing::validate_desktop_keys(signing, encryption, fingerprint);
      // Reached when nothing was thrown, so a case that expects a refusal fails here. An
      // unexpected refusal fails in the handler below, where its message is compared with an empty
      // text.
      EXPECT_EQ(c.refusal, "") << "accepted";
    } catch (const server::AppError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.message(), c.refusal);
    }
  }
}

TEST(DevicePairingKeys, CompressedAndUncompressedKeysAreDifferentTexts) {
  const auto& f = fixtures();
  EXPECT_NE(f.signing, f.signing_compressed);
  // Compression leaves out the 32 bytes of Y, so 91 bytes become 59, and 20 groups of three make
  // 80 characters.
  EXPECT_EQ(f.signing_compressed.size(), 80u);  // 59 DER bytes
  EXPECT_EQ(f.signing.size(), 124u);            // 91 DER bytes
}

TEST(DevicePairingKeys, FingerprintIsOverTheTextsWithOneZeroByte) {
  // The length is given because the literal has a zero byte in the middle. Without it the string
  // would end after "abc".
  const std::string expected = fingerprint_of(std::string("abc\0def", 7));
  EXPECT_EQ(pairing::desktop_key_fingerprint("abc", "def"), expected);
  // 32 bytes need 44 base64 characters with padding, and 43 once the single "=" is left out.
  EXPECT_EQ(expected.size(), 43u);
}

// Here an empty expected value means refused, the reverse of the key cases. That works because an
// accepted name has at least one character.
struct NameCase {
  std::string name;
  std::string input;
  std::string stored;  // empty: refused
};

TEST(DevicePairingKeys, DeviceNames) {
  std::string eighty_accented;
  // This letter takes two bytes in UTF-8, so the name is 160 bytes long. It shows that the limit
  // of 80 counts characters and not bytes.
  for (int i = 0; i < 80; ++i) eighty_accented += "\u00e9";
  // Blanks are trimmed before the length is checked: 80 letters with a space on either side pass,
  // and a name of blanks alone is refused as empty. Trimming covers Unicode white space such as
  // U+00A0, U+2028 and U+3000. U+200B does not have that property, so it stays and counts as a
  // character.
  const std::vector<NameCase> cases = {
      {"plain", "Studio desktop", "Studio desktop"},
      {"surrounding blanks trimmed", "  Desk \t\n", "Desk"},
      {"no-break and ideographic spaces trimmed", "\u00a0\u3000Desk\u2028", "Desk"},
      {"zero width space is not white space", "\u200b", "\u200b"},
      {"one character", "x", "x"},
      {"80 characters", std::string(80, 'a'), std::string(80, 'a')},
      {"80 non-ASCII characters", eighty_accented, eighty_accented},
      {"80 characters inside blanks", " " + std::string(80, 'a') + " ", std::string(80, 'a')},
      {"81 characters", std::string(81, 'a'), ""},
      {"81 non-ASCII characters", eighty_accented + "\u00e9", ""},
      {"only a blank", " ", ""},
      {"empty", "", ""},
      {"only white space", "\u00a0\t\u3000", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(pairing::validate_device_name(c.input), c.stored);
      // If a name that should be refused came back as an empty text, it would equal the expected
      // value above. This line catches that.
      EXPECT_NE(c.stored, "");
    } catch (const server::AppError& error) {
      EXPECT_EQ(c.stored, "") << "refused";
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.message(), "Device name must be between 1 and 80 characters");
    }
  }
}

TEST(DevicePairingKeys, Sha256Digest) {
  const auto digest = pairing::sha256_digest("abc");
  const std::string hex_expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string hex;
  for (const auto byte : digest) {
    static const char* digits = "0123456789abcdef";
    // The high four bits come first, so the byte 0xba is written as "ba".
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  EXPECT_EQ(hex, hex_expected);
}

TEST(DevicePairingKeys, ConstantTimeEqual) {
  struct Case {
    std::string left, right;
    bool equal;
  };
  // Strings of different length are unequal, even when one begins with the other. The last pair
  // differs after a zero byte, so a comparison that stopped there as C strings do would fail. The
  // table checks the results, not the timing.
  const std::vector<Case> cases = {
      {"", "", true},          {"abc", "abc", true},      {"abc", "abd", false},
      {"abc", "ab", false},    {"", "a", false},          {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairing::constant_time_equal(c.left, c.right), c.equal) << c.left << " / " << c.right;
  }
}

TEST(DevicePairingKeys, RandomPairingTokens) {
  // A repeated token would leave the set smaller than the number of rounds.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = pairing::random_pairing_token();
    ASSERT_EQ(token.size(), 43u);
    const auto bytes = util::base64url_decode(token);
    // Ends the test when the token does not decode, because the value is read on the next line.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The P-256 group order n, big-endian.
const std::string P256_ORDER = std::string(
    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
    32);

TEST(DevicePairingKeys, PossessionProofs) {
  const auto& f = fixtures();
  const std::string challenge = pairing::random_pairing_token();
  // The 64 raw bytes of r and s. The challenge is signed as the token's text, not as the bytes it
  // encodes.
  const std::string raw = test::sign_raw(f.p256.get(), challenge);
  const std::string good = util::base64url_encode(raw);
  struct ProofCase {
    std::string name;
    std::string key;
    std::string signature;
    // 400 marks input that is malformed, 401 a well-formed signature that does not match the key
    // and challenge.
    int status;  // 0: verified
    std::string refusal;
  };
  const std::string encoding = "Invalid pairing proof encoding";
  const std::string invalid = "Invalid pairing proof";
  // The text must be unpadded base64url and decode to exactly 64 bytes, with r and s each between
  // 1 and n − 1, so both zero and n are tried for either half. A compressed key verifies the same
  // signature, since it names the same point. In the last case the signature is malformed too, yet
  // the refusal names the stored key, so the key is checked first.
  const std::vector<ProofCase> cases = {
      {"raw r||s by the key", f.signing, good, 0, ""},
      {"the same key compressed", f.signing_compressed, good, 0, ""},
      {"with padding", f.signing, good + "=", 400, encoding},
      {"standard alphabet", f.signing, standard_base64(std::string(63, '\xfb') + std::string(1, '\xff')), 400,
       encoding},
      {"a slash", f.signing, std::string(85, 'A') + "/", 400, encoding},
      {"DER form", f.signing, util::base64url_encode(test::sign_der(f.p256.get(), challenge)), 400, invalid},
      {"63 bytes", f.signing, util::base64url_encode(raw.substr(0, 63)), 400, invalid},
      {"65 bytes", f.signing, util::base64url_encode(raw + std::string(1, '\0')), 400, invalid},
      {"r = 0", f.signing, util::base64url_encode(std::string(32, '\0') + raw.substr(32)), 400, invalid},
      {"s = 0", f.signing, util::base64url_encode(raw.substr(0, 32) + std::string(32, '\0')), 400, invalid},
      {"s = n", f.signing, util::base64url_encode(raw.substr(0, 32) + P256_ORDER), 400, invalid},
      {"r = n", f.signing, util::base64url_encode(P256_ORDER + raw.substr(32)), 400, invalid},
      {"another key's signature", f.signing,
       util::base64url_encode(test::sign_raw(test::generate_p256_key().get(), challenge)), 401,
       "Desktop proof-of-possession failed"},
      {"another message", f.signing, util::base64url_encode(test::sign_raw(f.p256.get(), challenge + "x")), 401,
       "Desktop proof-of-possession failed"},
      {"stored key not P-256", f.encryption, good, 400, "Invalid stored pairing public key"},
      {"stored key not base64", "%%%%", "=", 400, "Invalid stored pairing public key"},
  };
  for (const ProofCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pairing::verify_possession_proof(c.key, challenge, c.signature);
      // Getting here means the proof was accepted, which only the cases with status 0 allow.
      EXPECT_EQ(c.status, 0) << "verified";
    } catch (const server::AppError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.message(), c.refusal);
    }
  }
}

TEST(DevicePairingKeys, SecretHash) {
  const std::string secret = pairing::random_pairing_token();
  // The hash covers the 43 characters of the secret as text, not the 32 bytes they decode to.
  EXPECT_EQ(pairing::secret_hash(secret), fingerprint_of(secret));
  EXPECT_EQ(pairing::secret_hash(secret).size(), 43u);
}

}  // namespace
}  // namespace quillmarsh
