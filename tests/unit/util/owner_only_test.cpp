/*
 * Checks how narrow_mode and ensure_owner_only_file change permission bits, working on real files
 * in a temporary folder. One test drives a table of starting modes through chmod, the call and
 * stat; the other creates and tightens database files with the umask cleared. The mode is read
 * back from disk each time, independently of what the call returned.
 */
#include "util/owner_only.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillmarsh;

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // 07777 also keeps the set-ID and sticky bits, so a stray special bit would fail a comparison.
  return info.st_mode & 07777;
}

// The process umask for one scope: modes must not depend on it.
class Umask {
 public:
  // umask() returns the old mask while setting the new one, which is what the destructor needs to
  // restore it.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

}  // namespace

TEST(OwnerOnly, NarrowingOnlyEverTakesBitsAway) {
  struct Case {
    const char* name;
    bool folder;
    mode_t before;
    mode_t allowed;
    // In each row this is before & allowed: 0440 & 0600 gives 0400, so a missing write bit is not
    // added. narrowed is true exactly when the two modes differ.
    mode_t after;
    bool narrowed;
  };
  const Case cases[] = {
      {"open folder", true, 0755, 0700, 0700, true},
      {"group folder", true, 0750, 0700, 0700, true},
      {"closed folder", true, 0700, 0700, 0700, false},
      {"readable file", false, 0644, 0600, 0600, true},
      {"world-writable file", false, 0666, 0600, 0600, true},
      {"private file", false, 0600, 0600, 0600, false},
      {"read-only file stays read-only", false, 0400, 0600, 0400, false},
      {"group-readable read-only file", false, 0440, 0600, 0400, true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    if (c.folder)
      std::filesystem::create_directory(path);
    else
      test::write_file(path, "x");
    // chmod ignores the umask, so the starting mode is exact.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    const auto result = util::narrow_mode(path, c.allowed);
    EXPECT_EQ(result.has_value(), c.narrowed);
    if (result) {
      EXPECT_EQ(*result, c.before);
    }
    EXPECT_EQ(mode_of(path), c.after);
  }
  EXPECT_FALSE(util::narrow_mode(dir / "missing", 0600));
}

TEST(OwnerOnly, FilesAreMadeOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  // With no bits masked, 0600 below has to come from the call itself.
  Umask open_umask(0);
  ASSERT_TRUE(util::ensure_owner_only_file(dir / "new.db"));
  EXPECT_EQ(mode_of(dir / "new.db"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir / "new.db"), 0u);

  // An existing file keeps its content and loses the others' bits.
  test::write_file(dir / "old.db", "content");
  ASSERT_EQ(::chmod((dir / "old.db").c_str(), 0644), 0);
  ASSERT_TRUE(util::ensure_owner_only_file(dir / "old.db"));
  EXPECT_EQ(mode_of(dir / "old.db"), 0600u);
  EXPECT_EQ(test::read_file(dir / "old.db"), "content");

  EXPECT_FALSE(util::ensure_owner_only_file(dir / "no-such-folder" / "x.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}
