/*
 * Validates what a desktop sends for pairing and supplies the hashing, random tokens and signature
 * check that the grant code uses. A key travels as base64 text: it is decoded strictly, parsed as
 * a SubjectPublicKeyInfo that must re-encode to the same bytes, and then tested against the rules
 * for its type. Because each key is accepted in one spelling only, the fingerprint can be taken
 * over the text itself. Refusals leave as AppError, with bad_request for malformed input and
 * unauthorized for a well-formed signature that does not verify.
 */
#include "services/device_pairing/keys.h"

#include "server/app_error.h"
#include "util/encoding.h"
#include "util/text.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

namespace quillmarsh::services::device_pairing {
namespace {

constexpr std::size_t MAX_DEVICE_NAME_CHARACTERS = 80;
constexpr std::size_t MAX_SIGNING_KEY_TEXT = 2048;
constexpr std::size_t MAX_ENCRYPTION_KEY_TEXT = 4096;
constexpr int MAX_RSA_MODULUS_BITS = 4096;
constexpr int MIN_RSA_MODULUS_BITS = 2048;
constexpr int RSA_EXPONENT_LIMIT_BITS = 33;  // the exponent stays below 2^33

// This deleter and the ones below let unique_ptr free OpenSSL objects on every early return and
// throw in the checks.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509PubkeyFree {
  void operator()(X509_PUBKEY* key) const { X509_PUBKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

// Leaves the thread's OpenSSL error queue empty whichever way a check ends,
// so a refused key never shows up in an unrelated caller's error report.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

bool is_standard_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string standard_base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 32 input bytes need 4 *
  // 11 + 1 = 45, of which 44 are kept by the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Standard alphabet with its padding, in the one spelling the bytes have:
// the text must be what encoding the decoded bytes gives back.
std::optional<std::string> strict_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two padding characters are counted; a third one stays in the part checked below and is
  // refused there.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock tolerates blanks around the text, so the alphabet is checked here first. This
  // also refuses a '=' in the middle.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!is_standard_base64_char(text[i])) return std::nullopt;
  }
  // Empty text decodes successfully to no bytes; for a key, the parser then refuses the empty
  // input.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) != out.size()) return std::nullopt;
  // The decoder counts padding as zero bytes. "Zg==" fills a 3-byte buffer, and removing the 2
  // padding bytes leaves the single byte "f".
  out.resize(out.size() - padding);
  // Refuses leftover bits in the last character: "Zh==" also decodes to "f", but "f" encodes to
  // "Zg==".
  if (standard_base64_encode(out) != text) return std::nullopt;
  return out;
}

// The SubjectPublicKeyInfo in `der`, accepted only when OpenSSL reads all of
// it and writes the key it read back to exactly the same bytes (no trailing
// bytes, no alternative length forms, no unused bits, the parameters in
// their one form). `algorithm` is the key's algorithm identifier.
struct DecodedSpki {
  Pkey key;
  int algorithm = NID_undef;
  int parameter_type = V_ASN1_UNDEF;
  // Points into memory owned by holder and is valid only as long as holder lives. Its real type
  // depends on parameter_type.
  const void* parameter = nullptr;
  std::unique_ptr<X509_PUBKEY, X509PubkeyFree> holder;
  std::string key_bytes;  // the contents of the subjectPublicKey bit string
};

// Parses the bytes twice: once as X509_PUBKEY to get at the algorithm identifier and the raw key
// bits, and once as EVP_PKEY to re-encode the key and compare. Returns nothing if either pass
// fails or the bytes differ.
std::optional<DecodedSpki> decode_canonical_spki(const std::string& der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  DecodedSpki decoded;
  decoded.holder.reset(d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // The parser moves the cursor past what it consumed, so a cursor short of the end means trailing
  // bytes.
  if (!decoded.holder || cursor != start + der.size()) return std::nullopt;

  const ASN1_OBJECT* algorithm_object = nullptr;
  const unsigned char* key_bytes = nullptr;
  int key_length = 0;
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, &key_bytes, &key_length, &algorithm, decoded.holder.get()) != 1) {
    return std::nullopt;
  }
  X509_ALGOR_get0(&algorithm_object, &decoded.parameter_type, &decoded.parameter, algorithm);
  decoded.algorithm = OBJ_obj2nid(algorithm_object);
  // The get0 call only lends its pointer, so the key bits are copied into the result.
  decoded.key_bytes.assign(reinterpret_cast<const char*>(key_bytes), static_cast<std::size_t>(key_length));

  cursor = start;
  decoded.key.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!decoded.key || cursor != start + der.size()) return std::nullopt;
  // Starting from null makes i2d_PUBKEY allocate the buffer, which has to be freed before either
  // return that follows the comparison.
  unsigned char* reencoded = nullptr;
  const int reencoded_length = i2d_PUBKEY(decoded.key.get(), &reencoded);
  if (reencoded_length < 0) return std::nullopt;
  const bool same = static_cast<std::size_t>(reencoded_length) == der.size() &&
                    CRYPTO_memcmp(reencoded, der.data(), der.size()) == 0;
  OPENSSL_free(reencoded);
  if (!same) return std::nullopt;
  return decoded;
}

// A P-256 point in SEC1 form (compressed or uncompressed) that lies on the
// curve and is not the point at infinity.
bool is_p256_point(std::string_view point) {
  if (point.empty()) return false;
  const auto form = static_cast<unsigned char>(point[0]);
  // A compressed point is the form byte plus 32 bytes of x, 33 in all; an uncompressed one adds 32
  // bytes of y, making 65. Other form bytes, the hybrid ones included, are refused.
  const bool compressed = (form == 0x02 || form == 0x03) && point.size() == 33;
  const bool uncompressed = form == 0x04 && point.size() == 65;
  if (!compressed && !uncompressed) return false;
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return false;
  std::unique_ptr<EC_POINT, PointFree> decoded(EC_POINT_new(group.get()));
  if (!decoded) return false;
  if (EC_POINT_oct2point(group.get(), decoded.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), nullptr) != 1) {
    return false;
  }
  return EC_POINT_is_at_infinity(group.get(), decoded.get()) == 0 &&
         EC_POINT_is_on_curve(group.get(), decoded.get(), nullptr) == 1;
}

bool is_p256_spki(const std::string& der) {
  const auto decoded = decode_canonical_spki(der);
  if (!decoded) return false;
  if (decoded->algorithm != NID_X9_62_id_ecPublicKey) return false;
  // The named curve, never explicit curve parameters.
  if (decoded->parameter_type != V_ASN1_OBJECT) return false;
  // The cast is valid only because the line above has established that the parameter is an object
  // identifier.
  if (OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(decoded->parameter)) != NID_X9_62_prime256v1) return false;
  return is_p256_point(decoded->key_bytes);
}

// OpenSSL allocates a new number when handed a null pointer, and the caller owns it. Null comes
// back when the key lacks the parameter.
Bignum rsa_parameter(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
  return Bignum(value);
}

enum class RsaVerdict { NotRsa, TooSmall, Good };

// Size is judged last, so TooSmall is reported only for a key that is otherwise acceptable. A
// 1024-bit modulus with exponent 65537 gives TooSmall, the same modulus with an even exponent
// gives NotRsa, and so does a modulus above 4096 bits.
RsaVerdict check_rsa_spki(const std::string& der) {
  const auto decoded = decode_canonical_spki(der);
  if (!decoded) return RsaVerdict::NotRsa;
  if (decoded->algorithm != NID_rsaEncryption || decoded->parameter_type != V_ASN1_NULL) return RsaVerdict::NotRsa;
  if (EVP_PKEY_get_base_id(decoded->key.get()) != EVP_PKEY_RSA) return RsaVerdict::NotRsa;
  const Bignum modulus = rsa_parameter(decoded->key.get(), OSSL_PKEY_PARAM_RSA_N);
  const Bignum exponent = rsa_parameter(decoded->key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!modulus || !exponent) return RsaVerdict::NotRsa;
  if (BN_is_negative(modulus.get()) || BN_is_negative(exponent.get())) return RsaVerdict::NotRsa;
  const int modulus_bits = BN_num_bits(modulus.get());
  if (modulus_bits > MAX_RSA_MODULUS_BITS || !BN_is_odd(modulus.get())) return RsaVerdict::NotRsa;
  if (BN_cmp(modulus.get(), exponent.get()) <= 0) return RsaVerdict::NotRsa;
  // Odd and at least 2 means at least 3.
  if (!BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) return RsaVerdict::NotRsa;
  if (BN_num_bits(exponent.get()) > RSA_EXPONENT_LIMIT_BITS) return RsaVerdict::NotRsa;
  if (modulus_bits < MIN_RSA_MODULUS_BITS) return RsaVerdict::TooSmall;
  return RsaVerdict::Good;
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: "é" as C3
// A9 counts once. It does not check that the text is well-formed UTF-8.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

// The length is measured after trimming, so a name made only of whitespace counts 0 and is
// refused. The limit is in code points, so 80 characters can take up to 320 bytes.
std::string validate_device_name(std::string_view name) {
  const std::string_view trimmed = util::trim_unicode_whitespace(name);
  const std::size_t characters = scalar_count(trimmed);
  if (characters < 1 || characters > MAX_DEVICE_NAME_CHARACTERS) {
    throw server::AppError::bad_request("Device name must be between 1 and 80 characters");
  }
  return std::string(trimmed);
}

void validate_desktop_keys(std::string_view signing_spki, std::string_view encryption_spki,
                           std::string_view fingerprint) {
  const ErrorQueueGuard clear_errors;
  // Checked before any decoding, which bounds the work and keeps the later casts of these lengths
  // to int and long in range.
  if (signing_spki.size() > MAX_SIGNING_KEY_TEXT || encryption_spki.size() > MAX_ENCRYPTION_KEY_TEXT) {
    throw server::AppError::bad_request("Pairing public key is too large");
  }
  const auto signing_der = strict_base64_decode(signing_spki);
  if (!signing_der) throw server::AppError::bad_request("Invalid signing public key encoding");
  if (!is_p256_spki(*signing_der)) throw server::AppError::bad_request("Signing key must be a P-256 public key");
  const auto encryption_der = strict_base64_decode(encryption_spki);
  if (!encryption_der) throw server::AppError::bad_request("Invalid encryption public key encoding");
  switch (check_rsa_spki(*encryption_der)) {
    case RsaVerdict::NotRsa:
      throw server::AppError::bad_request("Encryption key must be an RSA public key");
    case RsaVerdict::TooSmall:
      throw server::AppError::bad_request("Encryption key must be at least 2048-bit RSA");
    case RsaVerdict::Good:
      break;
  }
  // Recomputed from the submitted key texts, so a fingerprint that belongs to another pair of keys
  // is refused before a grant is stored under it.
  if (!constant_time_equal(desktop_key_fingerprint(signing_spki, encryption_spki), fingerprint)) {
    throw server::AppError::bad_request("Desktop key fingerprint does not match its public keys");
  }
}

std::string desktop_key_fingerprint(std::string_view signing_spki, std::string_view encryption_spki) {
  std::string message;
  message.reserve(signing_spki.size() + 1 + encryption_spki.size());
  message.append(signing_spki);
  // The NUL marks where the first key ends, so "ab" with "c" and "a" with "bc" hash differently;
  // base64 text cannot contain that byte.
  message.push_back('\0');
  message.append(encryption_spki);
  const auto digest = sha256_digest(message);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Cleared here because callers such as secret_hash hold no ErrorQueueGuard.
    ERR_clear_error();
    throw server::AppError::internal("SHA-256 digest failed");
  }
  return digest;
}

bool constant_time_equal(std::string_view left, std::string_view right) {
  // Unequal lengths return at once, so only the contents are compared in constant time, not the
  // length.
  if (left.size() != right.size()) return false;
  if (left.empty()) return true;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string random_pairing_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ERR_clear_error();
    throw server::AppError::internal("Secure random generator failed");
  }
  std::string token =
      util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Wipes the raw bytes from the stack; the encoded token is the copy that lives on.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

// Hashes the secret's text as given, without decoding it. Issue and exchange both go through here,
// so a change of format would make grants already stored fail to match.
std::string secret_hash(std::string_view secret) {
  const auto digest = sha256_digest(secret);
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Verifies an ECDSA P-256 signature over the SHA-256 of the message. The proof arrives as r and s
// side by side, while OpenSSL's verifier expects DER, so most of the work is range checks and
// conversion.
void verify_possession_proof(std::string_view signing_spki, std::string_view message, std::string_view signature) {
  const ErrorQueueGuard clear_errors;
  const auto der = strict_base64_decode(signing_spki);
  if (!der || !is_p256_spki(*der)) throw server::AppError::bad_request("Invalid stored pairing public key");
  const auto raw = util::base64url_decode(signature);
  if (!raw) throw server::AppError::bad_request("Invalid pairing proof encoding");
  // 32 bytes for r and 32 for s, both big-endian. A signature that is already in DER form does not
  // have this fixed size and is normally refused here.
  if (raw->size() != 64) throw server::AppError::bad_request("Invalid pairing proof");

  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) throw server::AppError::internal("P-256 is not available");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  Bignum r(BN_bin2bn(bytes, 32, nullptr));
  Bignum s(BN_bin2bn(bytes + 32, 32, nullptr));
  if (!r || !s) throw server::AppError::internal("Out of memory");
  // Both numbers must lie between 1 and the group order minus 1, as ECDSA requires.
  const auto in_range = [order](const BIGNUM* value) { return !BN_is_zero(value) && BN_cmp(value, order) < 0; };
  if (!in_range(r.get()) || !in_range(s.get())) throw server::AppError::bad_request("Invalid pairing proof");

  std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> pair(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!pair || ECDSA_SIG_set0(pair.get(), r.get(), s.get()) != 1) throw server::AppError::internal("Out of memory");
  // ECDSA_SIG_set0 took ownership of both numbers when it succeeded. Without these releases they
  // would be freed twice; had it failed, r and s would still own them.
  r.release();
  s.release();
  unsigned char* der_signature = nullptr;
  const int der_length = i2d_ECDSA_SIG(pair.get(), &der_signature);
  if (der_length <= 0) throw server::AppError::internal("Out of memory");
  // OPENSSL_free is a macro and cannot be passed as a function pointer, hence the lambda.
  const std::unique_ptr<unsigned char, void (*)(void*)> der_owner(der_signature, [](void* p) { OPENSSL_free(p); });

  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der->data());
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context) throw server::AppError::bad_request("Invalid stored pairing public key");
  // Both calls must return exactly 1, since OpenSSL reports a mismatch as 0 and may report other
  // errors as negative values, which would count as true in a plain test.
  const bool verified =
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), der_signature, static_cast<std::size_t>(der_length),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!verified) throw server::AppError::unauthorized("Desktop proof-of-possession failed");
}

}  // namespace quillmarsh::services::device_pairing
