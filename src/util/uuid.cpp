/*
 * Draws random bytes from OpenSSL and writes them as lower-case hexadecimal, either plain or laid
 * out as a UUID. A failed draw throws, so no caller receives predictable zero bytes.
 */
#include "util/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace quillmarsh::util {
namespace {

void fill_random(unsigned char* bytes, std::size_t count) {
  if (RAND_bytes(bytes, static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random generator failed");
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

std::string make_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // Fixes the high half to 4, the version digit; 122 of the 128 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, so this digit is 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX_DIGITS[bytes[i] >> 4]);
    out.push_back(HEX_DIGITS[bytes[i] & 0x0f]);
  }
  return out;
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  fill_random(bytes.data(), bytes.size());
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0f]);
  }
  return out;
}

}  // namespace quillmarsh::util
