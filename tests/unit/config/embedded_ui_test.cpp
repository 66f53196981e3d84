/*
 * Checks a generated table of Brotli-compressed web files against the page build it came from. The
 * helpers read the build from disk and compute script hashes independently, so lookups,
 * decompressed bytes, key order and hashes are compared with values the table did not supply.
 * Later tests cover missing keys and damaged streams, which must end in a null pointer and an
 * exception respectively.
 */
#include "config/embedded_ui.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace quillmarsh::config::embedded_ui;

namespace {

// Every file of the page build that the table was generated from, by key.
std::map<std::string, std::string> page_build() {
  const std::filesystem::path dist = QUILLMARSH_FRONTEND_DIST;
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dist)) {
    // Directories come up as items too; they are skipped here, but the iterator still descends
    // into them.
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The key is the path below the build root with forward slashes, so assets/a.js under it
    // becomes "/assets/a.js". An empty file yields an empty string.
    files["/" + item.path().lexically_relative(dist).generic_string()] = bytes.str();
  }
  return files;
}

// Builds a quoted source in the form Content-Security-Policy uses. EVP_EncodeBlock ends its output
// with a NUL that its return value leaves out, so 32 digest bytes fill 45 of the 64 bytes and 44
// go into the string.
std::string sha256_policy_source(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) + "'";
}

}  // namespace

TEST(EmbeddedUi, EveryFileOfThePageBuildDecompressesToItsBytes) {
  const auto build = page_build();
  // Without this an empty build directory would let the loop pass without checking anything.
  ASSERT_FALSE(build.empty());
  // Equal counts, with each build key found below, rule out extra entries in the table.
  EXPECT_EQ(table().files.size(), build.size());
  for (const auto& [key, bytes] : build) {
    const File* file = table().find(key);
    ASSERT_NE(file, nullptr) << key;
    EXPECT_EQ(file->key, key);
    EXPECT_EQ(decompress(*file), bytes) << key;
  }
}

TEST(EmbeddedUi, KeysAreSortedUniqueAndRooted) {
  const auto files = table().files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(files[i].key.starts_with("/")) << files[i].key;
    if (i > 0) {
      // Strictly less proves order and uniqueness at once, since a repeated key would compare
      // equal.
      EXPECT_LT(files[i - 1].key, files[i].key);
    }
  }
}

TEST(EmbeddedUi, ThePageShellIsThereAndHasNoInlineScripts) {
  const File* shell = table().find("/index.html");
  ASSERT_NE(shell, nullptr);
  const auto html = decompress(*shell);
  EXPECT_NE(html.find("<html lang=\"en\" style=\"background-color: #141414;\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Hollowmere</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"/assets/index-"), std::string::npos);
  EXPECT_TRUE(table().inline_hashes_of("/index.html").empty());
  // An unknown key gives an empty hash list as well, so the entry itself must be looked for to
  // show that the page was covered.
  const auto entries = table().inline_script_hashes;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const InlineScriptHashes& entry) { return entry.html_key == "/index.html"; }));
  ASSERT_NE(table().find("/icon.png"), nullptr);
  EXPECT_TRUE(decompress(*table().find("/icon.png")).starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(EmbeddedUi, ScriptHashesAreTheSha256OfTheEmbeddedScripts) {
  std::vector<std::string> expected;
  for (const auto& file : table().files)
    if (file.key.ends_with(".js")) expected.push_back(sha256_policy_source(decompress(file)));
  std::vector<std::string> actual(table().script_hashes.begin(), table().script_hashes.end());
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_GE(expected.size(), 2u);  // at least the entry module and the desktop bridge
  EXPECT_EQ(actual, expected);
  // The length is 8 characters for the opening quote and "sha256-", 44 of base64 and 1 closing
  // quote, 53 in all.
  for (const auto& hash : actual) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(EmbeddedUi, LookupsOfMissingKeysGiveNull) {
  // Lookup is by exact key: case, the leading slash, a trailing slash and a shortened name all
  // matter, and directories or page routes have no entry.
  for (std::string_view key : {"/assets/missing.js", "", "/", "index.html", "/INDEX.HTML", "/index.html/",
                               "/settings/network", "/assets", "/index.htm"})
    EXPECT_EQ(table().find(key), nullptr) << key;
  EXPECT_TRUE(table().inline_hashes_of("/missing.html").empty());
}

TEST(EmbeddedUi, ABrokenStreamThrowsInsteadOfAnsweringPartBytes) {
  const File* shell = table().find("/index.html");
  ASSERT_NE(shell, nullptr);
  // The three bad streams are one byte short, one byte too long, and not derived from the page at
  // all. The extra byte matters because the stream before it is complete.
  const std::vector<std::uint8_t> whole(shell->brotli.begin(), shell->brotli.end());
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 1);
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage(32, 0xff);
  for (const auto& bytes : {truncated, trailing, garbage}) {
    const File broken{"/index.html", bytes};
    EXPECT_THROW(decompress(broken), std::runtime_error);
  }
  EXPECT_THROW(decompress(File{"/empty", {}}), std::runtime_error);
}
