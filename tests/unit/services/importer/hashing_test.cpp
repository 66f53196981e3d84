/*
 * Checks the content hashes against the xxhsum program. The tests assemble by hand the bytes each
 * hash should cover, have xxhsum hash them and compare, so a change in what is sampled shows up as
 * well as a change in the hash itself. The remaining tests cover the blind spots of sampling, how
 * each function reports an unreadable file, and matching a file against a stored hash of either
 * kind.
 */
#include "services/importer/hashing.h"

#include "support/temp_dir.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <random>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

namespace {

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The size as eight bytes, lowest first: 49153 is 0xC001 and gives 01 C0 followed by six zero
// bytes.
std::string size_prefix(std::uint64_t size) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
  return bytes;
}

// XXH64 of `bytes` as Debian's xxhsum computes it (an independent implementation).
std::string xxhsum(const test::TempDir& dir, const std::string& bytes) {
  const auto file = dir / "sampled.bin";
  test::write_file(file, bytes);
  auto result = util::process::run(util::process::Options{.argv = {"xxhsum", "-H1", file.string()}});
  EXPECT_TRUE(result.success()) << result.err << result.start_error;
  // The hash is the first 16 characters of the output, with the file name after it. If the program
  // didn't run, the output is empty and so is the result.
  return result.out.substr(0, 16);
}

}  // namespace

TEST(ContentHashes, MatchXxhsumOverTheSampledBytes) {
  test::TempDir dir;
  // Each limit is tested at its last size and one byte above: 49152 is three blocks of 16 KiB,
  // 131072 two blocks of 64 KiB.
  const std::size_t sizes[] = {0, 49152, 49153, 131072, 131073};
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, seed++);
    const auto file = dir / "media.bin";
    test::write_file(file, content);

    std::string quick = size_prefix(size) + content.substr(0, std::min<std::size_t>(size, 65536));
    // The tail counts only above 128 KiB. At 131073 bytes it starts at 65537, so just byte 65536
    // is left out.
    if (size > 131072) quick += content.substr(size - 65536);
    std::string sampled = size_prefix(size);
    // Above 48 KiB only start, middle and end count. At 49153 bytes the middle block covers 16384
    // to 32767 and the last starts at 32769, which skips byte 32768.
    if (size > 49152)
      sampled += content.substr(0, 16384) + content.substr(size / 2 - 8192, 16384) + content.substr(size - 16384);
    else
      sampled += content;

    EXPECT_EQ(compute_quick_hash(file), xxhsum(dir, quick));
    // The same hash, with the first block kept for the picture header probe.
    const auto read = read_quick_hash(file);
    EXPECT_EQ(read.hash, xxhsum(dir, quick));
    EXPECT_EQ(read.head, content.substr(0, std::min<std::size_t>(size, 65536)));
    EXPECT_EQ(compute_sampled_hash(file), xxhsum(dir, sampled));
    // The full hash covers the content alone, with no size in front.
    EXPECT_EQ(compute_file_hash(file), xxhsum(dir, content));
  }
}

TEST(ContentHashes, BytesOutsideTheSamplesDoNotCount) {
  test::TempDir dir;
  std::string a = random_bytes(131072, 7);
  std::string b = a;
  b[100000] ^= 1;  // past the first 64 KiB of a file of at most 128 KiB
  test::write_file(dir / "a", a);
  test::write_file(dir / "b", b);
  EXPECT_EQ(compute_quick_hash(dir / "a"), compute_quick_hash(dir / "b"));
  EXPECT_NE(compute_file_hash(dir / "a"), compute_file_hash(dir / "b"));

  // An empty file: the size (eight zero bytes) alone, so every empty file shares it.
  test::write_file(dir / "empty", "");
  EXPECT_EQ(compute_quick_hash(dir / "empty"), xxhsum(dir, std::string(8, '\0')));
  EXPECT_EQ(compute_sampled_hash(dir / "empty"), compute_quick_hash(dir / "empty"));
}

TEST(ContentHashes, TextAndFailures) {
  // Small values are padded with zeros to 16 digits.
  EXPECT_EQ(hash_text(0x1), "0000000000000001");
  EXPECT_EQ(hash_text(0xfedcba9876543210ull), "fedcba9876543210");
  test::TempDir dir;
  // The quick and the full hash throw when the file can't be read, while the sampled hash returns
  // nothing.
  EXPECT_THROW(compute_quick_hash(dir / "missing"), std::system_error);
  EXPECT_THROW(compute_file_hash(dir / "missing"), std::system_error);
  EXPECT_EQ(compute_sampled_hash(dir / "missing"), std::nullopt);
  EXPECT_EQ(compute_sampled_hash(dir.path()), std::nullopt);  // a directory cannot be read
}

TEST(ContentHashes, AFileMatchesItsQuickOrItsFullHash) {
  test::TempDir dir;
  const auto path = dir / "big.bin";
  // The quick hash reads the first and last 64 KiB of these 300, so a byte at 150 KiB lies outside
  // both.
  std::string content(300 * 1024, 'a');
  content[150 * 1024] = 'b';  // in the middle: only the full hash sees it
  test::write_file(path, content);
  const std::string quick = services::importer::compute_quick_hash(path);
  const std::string full = services::importer::compute_file_hash(path);
  ASSERT_NE(quick, full);
  EXPECT_TRUE(services::importer::file_matches_image_hash(path, quick));
  EXPECT_TRUE(services::importer::file_matches_image_hash(path, full));
  // A stored hash has to match in full: a shortened or empty one is no match.
  EXPECT_FALSE(services::importer::file_matches_image_hash(path, quick.substr(0, 15)));
  EXPECT_FALSE(services::importer::file_matches_image_hash(path, ""));

  content[150 * 1024] = 'c';  // the quick hash stays, the full one changes
  test::write_file(path, content);
  EXPECT_TRUE(services::importer::file_matches_image_hash(path, quick));
  EXPECT_FALSE(services::importer::file_matches_image_hash(path, full));
  // A missing file simply doesn't match; nothing is thrown.
  EXPECT_FALSE(services::importer::file_matches_image_hash(dir / "missing.bin", quick));
}
