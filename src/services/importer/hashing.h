// Content hashes: XXH64 (seed 0) written as 16 lower-case hexadecimal
// digits. The hashes are stored in the directory databases and name the
// thumbnail files, so they must stay bit for bit as defined here.
//
//   quick hash    size (8 bytes LE), the first min(size, 64 KiB) bytes and,
//                 above 128 KiB, the last 64 KiB: `images.file_hash`.
//   sampled hash  size (8 bytes LE), then the whole content up to 48 KiB,
//                 else 16 KiB at 0, at size/2 - 8 KiB and at the end:
//                 `images.perceptual_hash`.
//   full hash     the whole content, no size prefix.
//
// "Size" is the opened file's length as the file system reports it. Each
// call opens its own read-only handle; nothing is shared or locked, so a
// file that changes meanwhile hashes as a mixture or fails with an early
// end of file. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::importer {

inline constexpr std::size_t QUICK_HASH_BLOCK = 64 * 1024;
inline constexpr std::size_t SAMPLED_HASH_BLOCK = 16 * 1024;
inline constexpr std::uint64_t SAMPLED_HASH_WHOLE_LIMIT = 3 * SAMPLED_HASH_BLOCK;

// The 16-digit form of a digest.
std::string hash_text(std::uint64_t digest);

// Throw std::system_error (with the system's text) on any I/O failure; the
// quick hash also when the file is shorter than its reported size.
std::string compute_file_hash(const std::filesystem::path& path);
std::string compute_quick_hash(const std::filesystem::path& path);

// The quick hash together with the bytes it hashed at the start of the file
// (the first min(size, 64 KiB)): the picture header probe reads those same
// bytes (header_probe.h), so an import reads the file's first block once.
// Throws as compute_quick_hash.
struct QuickHashRead {
  std::string hash;
  std::string head;
};
QuickHashRead read_quick_hash(const std::filesystem::path& path);

// Nothing on any failure.
std::optional<std::string> compute_sampled_hash(const std::filesystem::path& path);

// Whether the file still holds the content that `file_hash` names. A stored
// hash is the quick hash, or the full hash once a re-hashing pass wrote it,
// so the cheap quick hash is tried first and the full one only when that
// differs. An unreadable file gives false.
bool file_matches_image_hash(const std::filesystem::path& path, std::string_view file_hash);

}  // namespace quillmarsh::services::importer
