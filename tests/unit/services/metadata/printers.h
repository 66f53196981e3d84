// Readable failure output for the metadata readers' results.
#pragma once

#include "services/metadata/generation.h"

#include <ostream>

namespace quillmarsh::services::metadata {

inline void PrintTo(const ReadError& error, std::ostream* out) { *out << "ReadError{\"" << error.message << "\"}"; }

}  // namespace quillmarsh::services::metadata
