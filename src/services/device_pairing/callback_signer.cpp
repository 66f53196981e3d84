/*
 * Makes P-256 callback keys, exports their public half and signs with them. A scalar, random or
 * given, must pass the range test before its public point is computed, so a key from either
 * factory holds a matching pair. Key making and export go through OpenSSL, while sign() hands both
 * halves to libgcrypt as a key expression and turns the r and s it returns into a fixed 64-byte
 * form. The scalar is wiped whenever its key is moved from, overwritten or destroyed. OpenSSL and
 * libgcrypt failures surface as std::runtime_error.
 */
#include "services/device_pairing/callback_signer.h"

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmarsh::services::device_pairing {

namespace {

// The order n of the P-256 group, big-endian.
constexpr CallbackKey::Scalar GROUP_ORDER = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// The comparison is strict, so the order itself fails: an array equal to GROUP_ORDER but ending in
// 0x50 (n-1) passes, one ending in 0x51 (n) does not.
bool valid_scalar(const CallbackKey::Scalar& scalar) {
  const bool zero = std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t byte) { return byte == 0; });
  // Big-endian arrays of one length compare as the numbers they hold.
  return !zero && std::lexicographical_compare(scalar.begin(), scalar.end(), GROUP_ORDER.begin(), GROUP_ORDER.end());
}

// libgcrypt wants to be set up once before its first use. Its secure memory
// holds the transient copies of a private scalar while a signature is made,
// and is wiped when they are let go. Locking that memory may be refused to an
// unprivileged process; it still works then, unlocked, and says nothing.
void init_libgcrypt() {
  // Threads that sign for the first time together wait here until one has done the setup. If the
  // setup throws, the flag stays unset and the next signature tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Other code in the process may already have set libgcrypt up; its settings are then left as
    // they are.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // This call also initializes the library's internals, so it has to come before the secure
      // memory is set up.
      if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt is older than the program needs");
      gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
      // A pool of 64 KiB. It must exist before initialization is declared finished on the next
      // line.
      gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

struct GroupDeleter {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
// BN_clear_free overwrites the number before releasing it, which matters because the BIGNUM held
// here is the private scalar.
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct SexpDeleter {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
struct MpiDeleter {
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiDeleter>;

// Multiplies the curve's generator by the scalar: the null point and null factor passed to
// EC_POINT_mul leave out its optional second term. The scalar must already be in range. Zero would
// give the point at infinity, whose encoding is a single byte and so fails the length test below.
std::array<std::uint8_t, 65> public_point_of(const CallbackKey::Scalar& scalar) {
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) throw std::runtime_error("P-256 is not available");
  std::unique_ptr<BIGNUM, BignumDeleter> secret(BN_secure_new());
  if (!secret || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), secret.get()))
    throw std::runtime_error("Could not read the callback key");
  std::unique_ptr<EC_POINT, PointDeleter> point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), secret.get(), nullptr, nullptr, nullptr) != 1)
    throw std::runtime_error("Could not compute the callback key's public point");
  std::array<std::uint8_t, 65> out{};
  // An uncompressed point takes 1 + 32 + 32 = 65 bytes; any other count, including the 0 returned
  // on failure, is an error.
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      out.size())
    throw std::runtime_error("Could not write the callback key's public point");
  return out;
}

// Copies the number called `name` out of a signature expression into exactly 32 bytes at `out`,
// which must have room for them. libgcrypt prints numbers without leading zeros, so a value of 31
// bytes gives written = 31: out[0] becomes 0 and the value fills out[1] to out[31].
void fixed_width(gcry_sexp_t signature, const char* name, std::uint8_t* out) {
  Sexp part(gcry_sexp_find_token(signature, name, 0));
  if (!part) throw std::runtime_error("The signature has no " + std::string(name));
  // Item 0 of the sublist is the name itself, item 1 the value. It is read as unsigned so that a
  // set top bit is not taken for a sign.
  Mpi value(gcry_sexp_nth_mpi(part.get(), 1, GCRYMPI_FMT_USG));
  if (!value) throw std::runtime_error("The signature's " + std::string(name) + " is unreadable");
  std::array<std::uint8_t, 32> buffer{};
  std::size_t written = 0;
  // Refusing more than 32 bytes also keeps 32 - written below from wrapping around.
  if (gcry_mpi_print(GCRYMPI_FMT_USG, buffer.data(), buffer.size(), &written, value.get()) != 0 || written > 32)
    throw std::runtime_error("The signature's " + std::string(name) + " is too large");
  // Left-padded to 32 bytes: the raw form has fixed-width halves.
  std::fill(out, out + (32 - written), 0);
  std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written), out + (32 - written));
}

}  // namespace

// A redraw is rare: it takes 32 zero bytes, or a draw that at least starts with four 0xFF bytes as
// the group order does. If the generator fails, the key's destructor still wipes whatever was
// written.
CallbackKey CallbackKey::generate() {
  CallbackKey key;
  do {
    if (RAND_bytes(key.scalar_.data(), static_cast<int>(key.scalar_.size())) != 1)
      throw std::runtime_error("The system's random generator failed");
  } while (!valid_scalar(key.scalar_));
  key.public_point_ = public_point_of(key.scalar_);
  return key;
}

// The key takes its own copy; the caller's scalar is not wiped.
CallbackKey CallbackKey::from_scalar(const Scalar& scalar) {
  if (!valid_scalar(scalar)) throw std::invalid_argument("A P-256 scalar lies between 1 and n-1");
  CallbackKey key;
  key.scalar_ = scalar;
  key.public_point_ = public_point_of(scalar);
  return key;
}

// Arrays cannot be stolen, so a move copies and then wipes the source, leaving the scalar in one
// key only. The source keeps its public point but now has a zero scalar, so it must not sign
// again.
CallbackKey::CallbackKey(CallbackKey&& other) noexcept
    : scalar_(other.scalar_), public_point_(other.public_point_) {
  other.wipe();
}

CallbackKey& CallbackKey::operator=(CallbackKey&& other) noexcept {
  // Without this test a self-assignment would wipe the scalar before copying it.
  if (this != &other) {
    wipe();
    scalar_ = other.scalar_;
    public_point_ = other.public_point_;
    other.wipe();
  }
  return *this;
}

CallbackKey::~CallbackKey() { wipe(); }

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized away.
// The public point is left alone.
void CallbackKey::wipe() noexcept { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

std::string CallbackKey::spki_base64() const {
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1)
    throw std::runtime_error("Could not prepare the callback public key");
  // The parameter constructors take non-const pointers, hence the writable copies of the name and
  // the point. The length 0 given for the name means that it is measured up to its terminator.
  char group_name[] = "prime256v1";
  auto point = public_point_;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1 || !made)
    throw std::runtime_error("Could not build the callback public key");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(made);
  // Uncompressed is OpenSSL's default form for a key made from an uncompressed point.
  const int length = i2d_PUBKEY(key.get(), nullptr);
  if (length <= 0) throw std::runtime_error("Could not encode the callback public key");
  std::string der(static_cast<std::size_t>(length), '\0');
  // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a cursor and not
  // the string's own pointer.
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key.get(), &cursor) != length) throw std::runtime_error("Could not encode the callback public key");
  // Each started group of 3 bytes becomes 4 characters: 91 bytes make 31 groups, hence 124.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in `written`.
  std::string text(4 * ((der.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

CallbackKey::Signature CallbackKey::sign(std::string_view message) const {
  init_libgcrypt();
  std::array<std::uint8_t, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), message.data(), message.size());

  // The scalar goes into the key expression from secure memory, so that
  // libgcrypt keeps its copy there and wipes it on release.
  auto* secret = static_cast<std::uint8_t*>(gcry_malloc_secure(scalar_.size()));
  if (!secret) throw std::runtime_error("libgcrypt could not allocate secure memory");
  std::copy(scalar_.begin(), scalar_.end(), secret);
  gcry_sexp_t key_raw = nullptr;
  // The error is kept and thrown only after the secret buffer has been freed, so that both
  // outcomes release it. Each %b reads an int length and then a pointer, which is why the sizes
  // are cast.
  const gcry_error_t key_error =
      gcry_sexp_build(&key_raw, nullptr, "(private-key (ecc (curve \"NIST P-256\") (q %b) (d %b)))",
                      static_cast<int>(public_point_.size()), public_point_.data(), static_cast<int>(scalar_.size()),
                      secret);
  gcry_free(secret);  // secure memory is wiped as it is freed
  if (key_error) throw std::runtime_error(std::string("libgcrypt: ") + gcry_strerror(key_error));
  Sexp key(key_raw);

  gcry_sexp_t data_raw = nullptr;
  // The digest travels with its algorithm's name because the RFC 6979 nonce is derived with that
  // same hash.
  if (const auto error = gcry_sexp_build(&data_raw, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                                         static_cast<int>(digest.size()), digest.data()))
    throw std::runtime_error(std::string("libgcrypt: ") + gcry_strerror(error));
  Sexp data(data_raw);

  gcry_sexp_t signature_raw = nullptr;
  if (const auto error = gcry_pk_sign(&signature_raw, data.get(), key.get()))
    throw std::runtime_error(std::string("libgcrypt: ") + gcry_strerror(error));
  Sexp signature(signature_raw);

  Signature out{};
  fixed_width(signature.get(), "r", out.data());
  fixed_width(signature.get(), "s", out.data() + 32);
  return out;
}

// Builds the exact bytes that are signed, so a verifier has to rebuild them in this order. The
// separators mark where fields end: "ab" then "c" gives other bytes than "a" then "bc".
std::string callback_message(std::string_view session_id, std::string_view fingerprint, std::string_view challenge,
                             std::int64_t expires_at) {
  std::string message(CALLBACK_MESSAGE_PREFIX);
  for (const std::string_view part : {session_id, fingerprint, challenge}) {
    // Appended as a char, since the literal "\0" passed as a C string would count as empty.
    message.push_back('\0');
    message.append(part);
  }
  message.push_back('\0');
  message += std::to_string(expires_at);
  return message;
}

}  // namespace quillmarsh::services::device_pairing
