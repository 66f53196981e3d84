/*
 * Prepares test archives by running a Python script from the test source tree, and computes the
 * digest to go with their bytes. The script does its work in a child process, and its failure
 * comes back as an exception.
 */
#include "support/runtime_archive.h"

#include "util/process.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace quillmarsh::test {

void make_runtime_archives(const std::filesystem::path& dir, const std::vector<std::string>& kinds) {
  util::process::Options options;
  options.argv = {"python3",
                  (std::filesystem::path(QUILLMARSH_TEST_SOURCE_DIR) / "support" / "runtime_archive" / "make.py").string(),
                  dir.string()};
  // Each kind becomes an argument of its own after the target folder.
  options.argv.insert(options.argv.end(), kinds.begin(), kinds.end());
  const util::process::Result result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("make.py failed: " + result.start_error + result.err);
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string text;
  // Two digits per byte keep leading zeros: 0x0a gives "0a", so the 32 bytes make 64 characters.
  for (unsigned i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

}  // namespace quillmarsh::test
