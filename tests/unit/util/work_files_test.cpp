/*
 * Checks the names given to files still being written, the atomic writers that use them, and the
 * sweep that deletes leftovers. One test pins the name shape with matching and near-miss strings,
 * the next watches a directory through inotify to see which names the writers create, and the last
 * runs the sweep over a mix of old and new entries. Tests that touch the disk work in their own
 * temporary directories and share no state.
 */
#include "util/work_files.h"

#include "support/temp_dir.h"
#include "util/private_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// Sets a file's (or link's) modification time without following links.
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  // Splits the time into whole seconds and leftover nanoseconds, so 1.5 s after the epoch becomes
  // {1, 500000000}. The time must not lie before the epoch, since a negative remainder is not a
  // valid nanosecond field.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec time{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

TEST(WorkFiles, NamesHaveOneShapeThatNoPublishedFileHas) {
  const auto plain = util::work_file_name();
  const auto frame = util::work_file_name(".webp");
  EXPECT_TRUE(util::is_work_file_name(plain)) << plain;
  EXPECT_TRUE(util::is_work_file_name(frame)) << frame;
  EXPECT_TRUE(frame.ends_with(".webp"));
  EXPECT_NE(util::work_file_name(), util::work_file_name());

  struct Case {
    const char* name;
    bool work;
  };
  // The accepted shape is the dotted prefix, exactly 32 lower-case hex digits, then nothing or
  // lower-case extensions, of which there may be two in a row.
  const Case cases[] = {
      {".quillmarsh-partial-0123456789abcdef0123456789abcdef", true},
      {".quillmarsh-partial-0123456789abcdef0123456789abcdef.tmp", true},
      {".quillmarsh-partial-0123456789abcdef0123456789abcdef.tmp.webp", true},
      // Thumbnails and preview folders as they are published.
      {"0123456789abcdef.webp", false},
      {"0123456789abcdef", false},
      {"frame_0.webp", false},
      {".complete", false},
      // Near misses: short, upper case, foreign suffixes, another prefix.
      {".quillmarsh-partial-0123456789abcdef", false},
      {".quillmarsh-partial-0123456789ABCDEF0123456789abcdef", false},
      {".quillmarsh-partial-0123456789abcdef0123456789abcdefx", false},
      {".quillmarsh-partial-0123456789abcdef0123456789abcdef.JPG", false},
      {".quillmarsh-partial-0123456789abcdef0123456789abcdef.", false},
      {".quillmarsh-partial-0123456789abcdef0123456789abcdef/x", false},
      {"quillmarsh-partial-0123456789abcdef0123456789abcdef", false},
      {".0123456789abcdef.webp.0123.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_work_file_name(c.name), c.work) << c.name;
}

TEST(WorkFiles, TheAtomicWritersWriteUnderWorkNames) {
  test::TempDir dir;
  // Non-blocking mode lets the read loop below end with -1 once the queue is empty; a blocking
  // descriptor would hang there.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch must exist before the first writer runs. IN_CREATE reports new entries but not
  // renames, so moving a finished file to its final name adds no event.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);

  util::write_cache_file_atomic(dir / "0123456789abcdef.webp", "thumbnail");
  util::write_owner_only_file_atomic(dir / "settings.json", "{}");
  util::write_private_file_atomic(dir / "secret", "s", false);

  // The kernel queued every creation before the writers returned.
  std::vector<std::string> created;
  // One read can return several variable-length events, and the buffer is read through
  // inotify_event pointers, hence the alignment.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) created.emplace_back(event->name);
      // The `len` field counts the name with its padding zeros, so a 52-character name takes 64
      // bytes and the step is 80 with the 16-byte header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  // One creation per writer: a file created directly under its final name would fail the shape
  // check below.
  ASSERT_EQ(created.size(), 3u);
  for (const auto& name : created) EXPECT_TRUE(util::is_work_file_name(name)) << name;
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{}");
}

TEST(WorkFiles, OnlyStaleWorkEntriesAreRemoved) {
  test::TempDir dir;
  const auto before_start = util::process_start_time() - 1h;
  const auto stale_file = dir / util::work_file_name(".webp");
  const auto stale_folder = dir / util::work_file_name();
  const auto stale_link = dir / util::work_file_name(".tmp");
  // Keeps its current modification time, which is later than the process start, so the sweep must
  // leave it although its name matches.
  const auto fresh_file = dir / util::work_file_name(".tmp");
  const auto old_thumbnail = dir / "0123456789abcdef.webp";
  const auto old_other = dir / ".0123456789abcdef.webp.1234.tmp";
  test::TempDir outside;
  test::write_file(outside / "kept.webp", "x");

  test::write_file(stale_file, "partial");
  std::filesystem::create_directories(stale_folder);
  test::write_file(stale_folder / "frame_0.webp", "partial");
  std::filesystem::create_symlink(outside.path(), stale_link);
  test::write_file(fresh_file, "being written");
  test::write_file(old_thumbnail, "published");
  test::write_file(old_other, "not ours to judge");
  // Times are set only after everything is created, because adding frame_0.webp to the stale
  // folder would refresh that folder's own time.
  for (const auto& path : {stale_file, stale_folder, stale_link, old_thumbnail, old_other})
    set_modified(path, before_start);

  // The folder counts once, whatever it contains, so file, folder and link make 3.
  EXPECT_EQ(util::remove_stale_work_files(dir.path(), util::process_start_time()), 3u);
  // Looking at the entry itself matters for links: a plain exists() follows them and would report
  // a dangling link as gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale_file)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale_folder)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale_link)));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept.webp"));  // a link is removed, never followed
  EXPECT_TRUE(std::filesystem::exists(fresh_file));
  EXPECT_TRUE(std::filesystem::exists(old_thumbnail));
  EXPECT_TRUE(std::filesystem::exists(old_other));

  // A directory that does not exist counts as nothing to remove rather than an error.
  EXPECT_EQ(util::remove_stale_work_files(dir / "missing", util::process_start_time()), 0u);
}
