// Random version-4 UUIDs (RFC 4122 variant), lower-case, 8-4-4-4-12.
#pragma once

#include <string>

namespace quillmarsh::util {

// Draws 16 bytes from the operating system's secure generator.
std::string make_uuid_v4();

// Lower-case hexadecimal digits of `count` secure random bytes.
std::string random_hex(std::size_t count);

}  // namespace quillmarsh::util
