// A desktop's pairing keys made with OpenSSL while the test runs: a P-256
// signing key (its SubjectPublicKeyInfo uncompressed or compressed), an RSA
// encryption key, raw r||s signatures, and a small DER writer for the key
// shapes no key generator would produce (missing parameters, trailing bytes,
// an even modulus, odd exponents).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace quillmarsh::test {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

PkeyPtr generate_p256_key();
PkeyPtr generate_p384_key();
PkeyPtr generate_ed25519_key();
// A real RSA key pair (1024 to 4096 bits keep the tests quick).
PkeyPtr generate_rsa_key(unsigned bits);

// DER SubjectPublicKeyInfo of `key`; for an EC key, the point compressed
// when asked, and the curve written as explicit parameters when asked.
std::string spki_der(EVP_PKEY* key, bool compressed = false, bool explicit_curve = false);

// Standard base64 with padding (how keys travel).
std::string standard_base64(std::string_view bytes);

// The raw 64-byte r||s ECDSA P-256 / SHA-256 signature of `message`.
std::string sign_raw(EVP_PKEY* key, std::string_view message);
// The same signature in its DER form.
std::string sign_der(EVP_PKEY* key, std::string_view message);

// The P-256 point of `key` in SEC1 form.
std::string p256_point(EVP_PKEY* key, bool compressed = false);

// DER pieces: a tag-length-value (definite, shortest length), an INTEGER
// from big-endian magnitude bytes (a leading zero added when needed).
std::string der_tlv(unsigned char tag, std::string_view content);
std::string der_unsigned_integer(std::string_view magnitude);
inline constexpr unsigned char DER_SEQUENCE = 0x30;
inline constexpr unsigned char DER_BIT_STRING = 0x03;

// The algorithm identifiers, DER.
std::string rsa_algorithm_identifier(bool with_null_parameters = true);
std::string p256_algorithm_identifier();

// SPKI of an RSA public key with the modulus and exponent given (big-endian
// magnitudes); `inside_tail` is appended inside the bit string after the
// RSAPublicKey.
std::string rsa_spki_from_parts(std::string_view modulus, std::string_view exponent, bool with_null = true,
                                std::string_view inside_tail = {});
// An odd number with exactly `bits` bits from OpenSSL's generator, big-endian.
std::string random_odd_modulus(unsigned bits);
// The modulus and the exponent of an RSA key, big-endian.
std::string rsa_modulus(EVP_PKEY* key);

// A number as big-endian bytes.
std::string big_endian(unsigned long long value);

}  // namespace quillmarsh::test
