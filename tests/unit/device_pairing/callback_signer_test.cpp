/*
 * Checks the P-256 key that signs pairing callbacks, using OpenSSL as a second opinion. A key
 * built from a published scalar must give the published point and signatures byte for byte. A
 * generated key has no known answer, so its signature is verified through the public key it
 * publishes. The helpers above the tests decode hex and base64, turn a raw signature into the DER
 * form OpenSSL reads, and derive r from a nonce. The last test pins the exact bytes of the message
 * that gets signed.
 */
#include "services/device_pairing/callback_signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::services::device_pairing {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Two digits make one byte, so "C9AF" gives 0xC9 and 0xAF. A single digit left at the end is
  // dropped, and a pair that does not start with a hex digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Gives the fixed-size array that from_scalar takes. The 64-digit constants below fill N = 32
// exactly.
template <std::size_t N>
std::array<std::uint8_t, N> fixed_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// OpenSSL's reading of a raw r ‖ s signature over `message` under a DER SPKI.
bool openssl_verifies(const std::vector<std::uint8_t>& spki_der, std::string_view message,
                      const CallbackKey::Signature& raw) {
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a separate
  // variable.
  const unsigned char* cursor = spki_der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki_der.size())),
                                                           EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // The signature object takes ownership of both numbers and frees them with itself. Freeing them
  // here as well would be a double free.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Starting from a null pointer, OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The message goes in unhashed, as the verifier applies SHA-256 itself. Both calls must return
  // exactly 1: a wrong signature gives 0 and an error may be negative, which a plain truth test
  // would take for success.
  const bool ok = EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_length),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. 124 characters
  // ending in "==" decode to 93 bytes, of which 91 are data.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// x(k·G) mod n: the r a nonce k gives.
std::vector<std::uint8_t> r_of_nonce(const std::vector<std::uint8_t>& k) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr), BN_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  // The scalar is in the generator's place and the other point and factor are null, so this
  // computes k·G alone.
  EXPECT_EQ(EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bn.get()), 1);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free);
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, bn.get()), 1);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> r(BN_new(), BN_free);
  // The coordinate is reduced modulo the field prime, which is larger than the group order n, so
  // it can exceed n and needs this second reduction.
  EXPECT_EQ(BN_nnmod(r.get(), x.get(), EC_GROUP_get0_order(group.get()), bn.get()), 1);
  std::vector<std::uint8_t> out(32);
  // Padded to 32 bytes, so that an r with leading zero bytes still has the length of the published
  // value.
  EXPECT_EQ(BN_bn2binpad(r.get(), out.data(), 32), 32);
  return out;
}

// RFC 6979, appendix A.2.5: the P-256 key and its SHA-256 signatures.
constexpr std::string_view VECTOR_KEY = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// The two coordinates of the public point that belongs to the key above.
constexpr std::string_view VECTOR_UX = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view VECTOR_UY = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

// One published signature: k is the nonce, r and s the two halves expected from signing the
// message, all in hex.
struct Rfc6979Case {
  std::string_view message;
  std::string_view k;
  std::string_view r;
  std::string_view s;
};

constexpr Rfc6979Case RFC6979_SHA256_CASES[] = {
    {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

TEST(DesktopPairingCallbackSigner, PublishedKeyHasPublishedPublicPoint) {
  const auto key = CallbackKey::from_scalar(fixed_hex<32>(VECTOR_KEY));
  const auto point = key.public_point();
  // 0x04 marks an uncompressed point: one marker byte, then 32 bytes each of X and Y, 65 in all.
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(std::vector<std::uint8_t>(point.begin() + 1, point.begin() + 33), from_hex(VECTOR_UX));
  EXPECT_EQ(std::vector<std::uint8_t>(point.begin() + 33, point.end()), from_hex(VECTOR_UY));
}

TEST(DesktopPairingCallbackSigner, SignsPublishedVectorsWithTheirDeterministicNonces) {
  const auto key = CallbackKey::from_scalar(fixed_hex<32>(VECTOR_KEY));
  for (const auto& vector : RFC6979_SHA256_CASES) {
    SCOPED_TRACE(std::string(vector.message));
    // The published k gives the published r: the nonce is RFC 6979's.
    EXPECT_EQ(r_of_nonce(from_hex(vector.k)), from_hex(vector.r));
    const auto signature = key.sign(vector.message);
    // The raw signature is r followed by s, 32 bytes each with no DER around them.
    EXPECT_EQ(std::vector<std::uint8_t>(signature.begin(), signature.begin() + 32), from_hex(vector.r));
    EXPECT_EQ(std::vector<std::uint8_t>(signature.begin() + 32, signature.end()), from_hex(vector.s));
    // Signing again must give the same bytes, so no fresh randomness may enter the nonce.
    EXPECT_EQ(key.sign(vector.message), signature);
  }
}

TEST(DesktopPairingCallbackSigner, FreshKeyPublishesAnSpkiOpenSslVerifiesAgainst) {
  const auto key = CallbackKey::generate();
  const auto spki = key.spki_base64();
  // The DER form has 91 bytes, and 31 groups of three make 124 characters. Both sizes are asserted
  // because the next check steps back 65 bytes from the end.
  ASSERT_EQ(spki.size(), 124u);
  const auto der = base64_decode(spki);
  ASSERT_EQ(der.size(), 91u);
  // The point in the SPKI is the key's own, uncompressed, at its end.
  EXPECT_EQ(std::vector<std::uint8_t>(der.end() - 65, der.end()),
            std::vector<std::uint8_t>(key.public_point().begin(), key.public_point().end()));
  const auto message = callback_message("id", "fp", "challenge-0123456", 1700000000);
  const auto first = key.sign(message);
  EXPECT_EQ(key.sign(message), first);
  EXPECT_TRUE(openssl_verifies(der, message, first));
  // One extra character must break the signature, which shows that the helper does not accept
  // everything.
  EXPECT_FALSE(openssl_verifies(der, message + "x", first));
  EXPECT_NE(CallbackKey::generate().public_point(), key.public_point());
}

TEST(DesktopPairingCallbackSigner, ScalarsOutsideTheGroupAreRefused) {
  // A private scalar must lie between 1 and n − 1. Zero would give the point at infinity as public
  // key.
  CallbackKey::Scalar zero{};
  EXPECT_THROW(CallbackKey::from_scalar(zero), std::invalid_argument);
  // The group order n itself, the first value above the range.
  const auto order = fixed_hex<32>("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  EXPECT_THROW(CallbackKey::from_scalar(order), std::invalid_argument);
  auto below = order;
  // The last byte goes from 0x51 to 0x50, so nothing is borrowed and the result is n − 1, the
  // largest scalar allowed.
  below[31] -= 1;
  EXPECT_NO_THROW(CallbackKey::from_scalar(below));
}

TEST(DesktopPairingCallbackSigner, MessageJoinsItsPartsWithZeroBytes) {
  using namespace std::string_literals;
  // The literal is split before 42 because "\042" would be read as one octal escape, a quotation
  // mark. The s suffix keeps the zero bytes, where a conversion from a plain C string would stop
  // at the first.
  EXPECT_EQ(callback_message("s", "f", "c", 42), "quillmarsh-callback-v1\0s\0f\0c\0" "42"s);
  // A minus sign cannot continue an octal escape, so no split is needed here.
  EXPECT_EQ(callback_message("s", "f", "c", -5), "quillmarsh-callback-v1\0s\0f\0c\0-5"s);
}

}  // namespace
}  // namespace quillmarsh::services::device_pairing
