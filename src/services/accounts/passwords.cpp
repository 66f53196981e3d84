/*
 * Checks password rules, makes argon2id hashes and verifies passwords against stored ones.
 * hash_secret draws a fresh salt and returns an encoded string that carries its own parameters,
 * which verify_password reads back. Hashing and verifying both pass through one process-wide
 * semaphore, which bounds how many argon2 runs hold memory together. Broken stored hashes and
 * failures of the library or the system are thrown as internal errors, while a wrong password is a
 * plain false.
 */
#include "services/accounts/passwords.h"

#include "util/domain_error.h"

#include <argon2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <semaphore>
#include <system_error>
#include <vector>

namespace quillmarsh::services::accounts {
namespace {

using util::DomainError;

// These costs apply to new hashes. They are written into the encoded string, so stored hashes keep
// verifying with their own values after a change here.
constexpr std::uint32_t HASH_TIME_COST = 2;
// In KiB: 19456 is 19 MiB for each running hash.
constexpr std::uint32_t HASH_MEMORY_KIB = 19456;
constexpr std::uint32_t HASH_PARALLELISM = 1;
constexpr std::size_t HASH_SALT_BYTES = 16;
constexpr std::size_t HASH_OUTPUT_BYTES = 32;

std::counting_semaphore<MAX_CONCURRENT_HASHES> hashing_slots(MAX_CONCURRENT_HASHES);

// Holds one slot for its scope and waits in the constructor while none is free. The destructor
// returns the slot on exceptions too, without which later callers would run out of slots.
class HashingSlot {
 public:
  HashingSlot() { hashing_slots.acquire(); }
  ~HashingSlot() { hashing_slots.release(); }
  HashingSlot(const HashingSlot&) = delete;
  HashingSlot& operator=(const HashingSlot&) = delete;
};

std::array<unsigned char, HASH_SALT_BYTES> os_random_salt(std::string_view error_label) {
  std::array<unsigned char, HASH_SALT_BYTES> salt{};
  std::size_t filled = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues from
  // `filled` until the salt is complete.
  while (filled < salt.size()) {
    const auto got = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw DomainError::internal(std::string(error_label) + ": " + std::system_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return salt;
}

}  // namespace

// Its parameters equal the HASH_ constants above, so verifying against it costs as much as against
// a hash made here. Change them together.
const std::string_view UNKNOWN_ACCOUNT_HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$3Qyv2O8kUVLjjapYjid3Gg$GjHswx240+N91KFIkxeLbQlB3tUBCIclBCq3UfzBhUE";

void validate_password(std::string_view password) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  // Beyond 2 GiB the length rule is met anyway; the scan stops there.
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(password.size(), std::numeric_limits<std::int32_t>::max()));
  // Counts code points, not bytes: "Äbcdefg1" has 9 bytes but 8 characters, and passes, as Ä is an
  // uppercase letter.
  std::size_t characters = 0;
  bool upper = false, lower = false, digit = false;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    ++characters;
    // An ill-formed sequence gives a negative value: it counts towards the length but meets none
    // of the letter or digit rules.
    if (c < 0) continue;
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    digit = digit || (c >= '0' && c <= '9');
  }
  if (characters < 8) throw DomainError::invalid("Password must be at least 8 characters");
  if (!upper) throw DomainError::invalid("Password must contain at least one uppercase letter");
  if (!lower) throw DomainError::invalid("Password must contain at least one lowercase letter");
  if (!digit) throw DomainError::invalid("Password must contain at least one number");
}

std::string hash_password(std::string_view password) { return hash_secret(password, "Password hashing error"); }

std::string hash_secret(std::string_view password, std::string_view error_label) {
  const auto salt = os_random_salt(error_label);
  // The length from argon2_encodedlen includes the closing NUL; the string is cut back to its text
  // once the hash is written.
  std::string encoded(argon2_encodedlen(HASH_TIME_COST, HASH_MEMORY_KIB, HASH_PARALLELISM, HASH_SALT_BYTES,
                                        HASH_OUTPUT_BYTES, Argon2_id),
                      '\0');
  int result = ARGON2_OK;
  {
    HashingSlot slot;
    result = argon2id_hash_encoded(HASH_TIME_COST, HASH_MEMORY_KIB, HASH_PARALLELISM, password.data(),
                                   password.size(), salt.data(), salt.size(), HASH_OUTPUT_BYTES, encoded.data(),
                                   encoded.size());
  }
  if (result != ARGON2_OK)
    throw DomainError::internal(std::string(error_label) + ": " + argon2_error_message(result));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// Checks the form of the text without running argon2, so it takes no hashing slot. The leading '$'
// makes the first field empty: UNKNOWN_ACCOUNT_HASH splits into six fields, and a hash without a
// version into five.
void check_stored_hash(std::string_view stored) {
  auto invalid = [] {
    throw DomainError::internal(std::string("Invalid stored hash: ") + argon2_error_message(ARGON2_DECODING_FAIL));
  };
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto end = stored.find('$', start);
    fields.push_back(stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // "", algorithm, [version], parameters, salt, hash
  if (fields.size() != 5 && fields.size() != 6) invalid();
  if (!fields[0].empty()) invalid();
  if (fields[1] != "argon2id" && fields[1] != "argon2i" && fields[1] != "argon2d") invalid();
  std::size_t next = 2;
  if (fields.size() == 6) {
    if (fields[2] != "v=16" && fields[2] != "v=19") invalid();
    next = 3;
  }
  auto decimal = [](std::string_view text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // For "m=19456,t=2,p=1", m_end is 7 and t_end is 11, which cuts out "19456", "2" and "1". The
  // order test comes before the cuts, because t_end before m_end would make the length of the
  // middle one wrap around.
  const auto params = fields[next];
  const auto m_end = params.find(",t=");
  const auto t_end = params.find(",p=");
  if (!params.starts_with("m=") || m_end == std::string_view::npos || t_end == std::string_view::npos ||
      t_end < m_end || !decimal(params.substr(2, m_end - 2)) || !decimal(params.substr(m_end + 3, t_end - m_end - 3)) ||
      !decimal(params.substr(t_end + 3)))
    invalid();
  // Padding is refused, since '=' is not in the accepted set.
  auto base64 = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
  };
  if (!base64(fields[next + 1]) || !base64(fields[next + 2])) invalid();
}

bool verify_password(std::string_view stored, std::string_view password) {
  argon2_type type;
  // The closing '$' belongs to each prefix; without it "$argon2i" would also match an argon2id
  // hash.
  if (stored.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (stored.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (stored.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    throw DomainError::internal(std::string("Invalid stored hash: ") + argon2_error_message(ARGON2_DECODING_FAIL));

  const std::string encoded(stored);  // argon2_verify reads up to a NUL
  int result = ARGON2_OK;
  {
    HashingSlot slot;
    result = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
  }
  // A stored hash that cannot be decoded throws instead of returning false, so damaged data is not
  // mistaken for a wrong password.
  switch (result) {
    case ARGON2_OK:
      return true;
    case ARGON2_DECODING_FAIL:
    case ARGON2_DECODING_LENGTH_FAIL:
    case ARGON2_INCORRECT_TYPE:
      throw DomainError::internal(std::string("Invalid stored hash: ") + argon2_error_message(result));
    default:
      // A mismatch, or parameters the library will not run: either way not a match.
      return false;
  }
}

}  // namespace quillmarsh::services::accounts
