// Unpacks verified LADA packages (.tar.zst) into the staging folder. Nothing
// in an archive is trusted: only directories and regular files, only below
// the package's one root ("runtime" or "models"), each file path once, at
// most 1,000,000 entries and no more file bytes than the package declares.
// zstd decompresses as a stream; libarchive reads the tar (header checksums,
// GNU long names, pax headers); every entry is decided here.
#pragma once

#include "addons/lada_install/types.h"

#include <atomic>
#include <filesystem>
#include <vector>

namespace quillmarsh::addons::lada_install {

inline constexpr std::uint64_t MAX_PACKAGE_ENTRIES = 1000000;

// Blocking (one thread of the blocking pool). `cancel` is read after each
// entry header, after each file is created and after each written chunk.
Done extract_packages(const std::vector<LadaPackageArchive>& packages, const std::filesystem::path& destination,
                      const std::atomic<bool>& cancel);

}  // namespace quillmarsh::addons::lada_install
