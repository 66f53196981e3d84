#include "services/device_pairing/keys.h"

#include <stdexcept>

namespace quillmarsh::services::device_pairing {

std::string validate_device_name(std::string_view) { throw std::logic_error("validate_device_name: not built"); }
void validate_desktop_keys(std::string_view, std::string_view, std::string_view) {
  throw std::logic_error("validate_desktop_keys: not built");
}
std::string desktop_key_fingerprint(std::string_view, std::string_view) {
  throw std::logic_error("desktop_key_fingerprint: not built");
}
std::array<std::uint8_t, 32> sha256_digest(std::string_view) { throw std::logic_error("sha256_digest: not built"); }
bool constant_time_equal(std::string_view, std::string_view) {
  throw std::logic_error("constant_time_equal: not built");
}
std::string random_pairing_token() { throw std::logic_error("random_pairing_token: not built"); }

}  // namespace quillmarsh::services::device_pairing
