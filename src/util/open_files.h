// The process's allowance of open descriptors (RLIMIT_NOFILE). The soft
// limit usually starts at 1024, a default kept for programs that still use
// select(); every client connection of the HTTP server costs a descriptor,
// so the program takes the whole hard limit the system grants it.
#pragma once

#include <cstdint>

namespace quillmarsh::util {

// Raises the soft open-file limit to the hard limit. Returns the soft limit
// in force afterwards (the old one when it could not be raised; 0 when it
// cannot even be read). Never fails.
std::uint64_t raise_open_file_limit();

}  // namespace quillmarsh::util
