/*
 * Makes keys, signatures and public-key encodings with OpenSSL and hands the bytes around as
 * strings. Encodings come about in two ways: spki_der lets OpenSSL encode a real key, while
 * rsa_spki_from_parts puts the structure together from der_tlv pieces, so a test can choose parts
 * that no generated key would have. The small byte helpers at the end supply numbers for that
 * second way.
 */
#include "support/desktop_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

namespace quillmarsh::test {
namespace {

struct BnDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("desktop keys: ") + what); }

// Width 0 gives the shortest form, without leading zeros. A positive width pads with zeros on the
// left, and a number too large for it makes BN_bn2binpad return -1, which ends in fail.
std::string bn_bytes(const BIGNUM* number, int width = 0) {
  const int length = width > 0 ? width : BN_num_bytes(number);
  std::string out(static_cast<std::size_t>(length), '\0');
  if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), length) != length) fail("BN_bn2binpad");
  return out;
}

std::string der_of_key(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer itself, so it has to be freed here
  // once copied.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) fail("i2d_PUBKEY");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

PkeyPtr generate_p256_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("P-256 keygen");
  return key;
}

PkeyPtr generate_p384_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  if (!key) fail("P-384 keygen");
  return key;
}

PkeyPtr generate_ed25519_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) fail("Ed25519 keygen");
  return key;
}

PkeyPtr generate_rsa_key(unsigned bits) {
  // The call is variadic and reads the RSA size as a size_t; without the cast an unsigned of
  // another width would be passed.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) fail("RSA keygen");
  return key;
}

std::string spki_der(EVP_PKEY* key, bool compressed, bool explicit_curve) {
  if (!compressed && !explicit_curve) return der_of_key(key);
  // The encoding settings stay on the key they are set on, so they go on a copy and the caller's
  // key keeps its own form.
  PkeyPtr copy(EVP_PKEY_dup(key));
  if (!copy) fail("EVP_PKEY_dup");
  if (compressed &&
      EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed") != 1) {
    fail("point format");
  }
  if (explicit_curve && EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_ENCODING, "explicit") != 1) {
    fail("curve encoding");
  }
  return der_of_key(copy.get());
}

std::string standard_base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The digest is always SHA-256, so an Ed25519 key, which accepts no separate digest, fails at the
// init.
std::string sign_der(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) fail("EVP_MD_CTX_new");
  std::size_t length = 0;
  std::string out;
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1) {
    out.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      out.clear();
    }
    // The first call gave only an upper bound. An ECDSA signature in DER varies in length with its
    // two numbers, so the string is cut to what the second call wrote.
    out.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (out.empty()) fail("sign");
  return out;
}

// Turns the DER signature into r followed by s, 64 bytes in all. DER drops leading zeros, so each
// number is padded back to the 32 bytes of a P-256 value; a longer one from a P-384 key makes
// bn_bytes throw.
std::string sign_raw(EVP_PKEY* key, std::string_view message) {
  const std::string der = sign_der(key, message);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (!signature) fail("d2i_ECDSA_SIG");
  const std::string raw = bn_bytes(ECDSA_SIG_get0_r(signature), 32) + bn_bytes(ECDSA_SIG_get0_s(signature), 32);
  ECDSA_SIG_free(signature);
  return raw;
}

// For P-256 keys only: 65 is a form byte plus two 32-byte coordinates, 33 a form byte plus one.
std::string p256_point(EVP_PKEY* key, bool compressed) {
  const std::string der = spki_der(key, compressed);
  // The point is the tail of the bit string: 65 or 33 bytes.
  return der.substr(der.size() - (compressed ? 33 : 65));
}

// Content below 128 bytes has its length in one byte. Longer content gets 0x80 plus the number of
// length bytes, then the length in big-endian order: 300 bytes give 82 01 2C.
std::string der_tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else {
    std::string digits;
    for (std::size_t rest = length; rest > 0; rest >>= 8) digits.insert(digits.begin(), static_cast<char>(rest & 0xFF));
    out.push_back(static_cast<char>(0x80 | digits.size()));
    out += digits;
  }
  out.append(content);
  return out;
}

// DER integers are signed and as short as possible, so surplus leading zeros go and one is put
// back if the top bit is set. The byte 80 becomes 02 02 00 80, and empty input is encoded as zero,
// 02 01 00.
std::string der_unsigned_integer(std::string_view magnitude) {
  std::size_t start = 0;
  while (start + 1 < magnitude.size() && magnitude[start] == '\0') ++start;
  std::string content(magnitude.substr(start));
  if (content.empty()) content.push_back('\0');
  if (static_cast<unsigned char>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return der_tlv(0x02, content);
}

std::string rsa_algorithm_identifier(bool with_null_parameters) {
  const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 11);
  // The explicit length 2 matters, since a plain literal would end before its zero byte.
  return der_tlv(DER_SEQUENCE, with_null_parameters ? oid + std::string("\x05\x00", 2) : oid);
}

std::string p256_algorithm_identifier() {
  const std::string ec_public_key("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
  const std::string prime256v1("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
  return der_tlv(DER_SEQUENCE, ec_public_key + prime256v1);
}

std::string rsa_spki_from_parts(std::string_view modulus, std::string_view exponent, bool with_null,
                                std::string_view inside_tail) {
  const std::string rsa_public_key =
      der_tlv(DER_SEQUENCE, der_unsigned_integer(modulus) + der_unsigned_integer(exponent));
  // A bit string starts with its count of unused bits, here 0. `inside_tail` follows the key
  // within the bit string and is counted in the outer lengths, so the outer structure stays well
  // formed and the extra bytes show only when the inner key is parsed.
  std::string bits(1, '\0');
  bits += rsa_public_key;
  bits.append(inside_tail);
  return der_tlv(DER_SEQUENCE, rsa_algorithm_identifier(with_null) + der_tlv(DER_BIT_STRING, bits));
}

// The top bit is set, so 2048 bits give exactly 256 bytes. The number is merely random and odd,
// with no private key to go with it, so it suits encodings but not signatures.
std::string random_odd_modulus(unsigned bits) {
  BnPtr number(BN_new());
  if (!number || BN_rand(number.get(), static_cast<int>(bits), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) != 1) {
    fail("BN_rand");
  }
  return bn_bytes(number.get());
}

std::string rsa_modulus(EVP_PKEY* key) {
  BIGNUM* modulus = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) fail("modulus");
  // OpenSSL allocated the number because the pointer was null, so it is ours to free.
  BnPtr owned(modulus);
  return bn_bytes(owned.get());
}

// Gives the shortest form: 65537 becomes 01 00 01, and 0 a single zero byte.
std::string big_endian(unsigned long long value) {
  std::string out;
  for (; value > 0; value >>= 8) out.insert(out.begin(), static_cast<char>(value & 0xFF));
  if (out.empty()) out.push_back('\0');
  return out;
}

}  // namespace quillmarsh::test
