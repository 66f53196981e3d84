// Unpacks verified LADA packages (.tar.zst) into the staging folder. Nothing
// in an archive is trusted: only directories and regular files, only below
// the package's one root ("runtime" or "models"), each file path once, at
// most 1,000,000 entries and no more file bytes than the package declares.
// zstd decompresses as a stream; libarchive reads the tar (header checksums,
// GNU long names, pax headers); every entry is decided here.
#pragma once

#include "addons/lada_install/types.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::addons::lada_install {

inline constexpr std::uint64_t MAX_PACKAGE_ENTRIES = 1000000;

// Blocking (one thread of the blocking pool). `cancel` is read after each
// entry header, after each file is created and after each written chunk.
Done extract_packages(const std::vector<LadaPackageArchive>& packages, const std::filesystem::path& destination,
                      const std::atomic<bool>& cancel);

// The path below the destination that an entry named `path` may take in a package whose one root is `root`,
// components joined by "/": repeated separators, a trailing one and interior "." components are dropped.
// None when the name is empty, starts with "/" or ".", holds "..", or does not start with `root`.
std::optional<std::string> package_entry_path(std::string_view path, std::string_view root);

// The value of a tar header's numeric mode field (octal digits after optional spaces, ended by NULs or
// spaces; or GNU base-256). None when the field holds anything else.
std::optional<std::uint32_t> parse_tar_mode_field(std::string_view field);

}  // namespace quillmarsh::addons::lada_install
