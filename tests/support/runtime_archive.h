// Runtime archives for the managed Python runtime's tests and benchmark,
// made at test time by support/runtime_archive/make.py with Python's tarfile:
// "good" (python/bin/python3 -> python3.12, a script answering --version with
// "Python 3.12.15" and 0 to anything else), "failing_check" (exits 1 to the
// self-check), "staging_only" (passes it only in a .python-install-* folder), one archive per entry the unpacking refuses, "entries_20000",
// "entries_20001", "declared_too_large" and "bench" (about 40 MB).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::test {

// Writes <dir>/<kind>.tar.gz for each kind; throws std::runtime_error with
// the script's error text when it fails.
void make_runtime_archives(const std::filesystem::path& dir, const std::vector<std::string>& kinds);

// The lower-case hex SHA-256 of `bytes`, as a manifest pins an archive.
std::string sha256_hex(const std::string& bytes);

}  // namespace quillmarsh::test
