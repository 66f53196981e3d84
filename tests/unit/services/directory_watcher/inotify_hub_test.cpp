#include "services/directory_watcher/inotify_hub.h"

#include "db/owned_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::directory_watcher;

namespace {

// Collects what a subscription reports.
class Recorder {
 public:
  InotifyHub::Sink sink() {
    return [this](std::vector<WatchEvent> events) {
      std::lock_guard lock(mutex_);
      for (auto& event : events) events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }
  // Waits until an event of `kind` for `path` arrived.
  bool saw(WatchEventKind kind, const std::filesystem::path& path,
           std::chrono::milliseconds within = std::chrono::seconds(3)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return has(kind, path.string()); });
  }
  bool renamed_to(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_)
      if (event.kind == WatchEventKind::Renamed && event.paths.size() == 2 && event.paths[0] == from.string() &&
          event.paths[1] == to.string())
        return true;
    return false;
  }
  bool saw_anything_about(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_)
      for (const auto& p : event.paths)
        if (p == path.string()) return true;
    return false;
  }

 private:
  bool has(WatchEventKind kind, const std::string& path) const {
    for (const auto& event : events_)
      if (event.kind == kind && !event.paths.empty() && event.paths[0] == path) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchEvent> events_;
};

// One inotify instance reports its events in the order they happened, and a
// subscription gets them in that order: once the event about a file made
// afterwards arrived, an event about anything done before would have as well.
void wait_for_later_file(Recorder& recorder, const std::filesystem::path& sentinel) {
  test::write_file(sentinel, "x");
  ASSERT_TRUE(recorder.saw(WatchEventKind::CloseWrite, sentinel, std::chrono::seconds(30)));
}

TEST(InotifyHub, AFlatWatchReportsItsOwnEntriesOnly) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto hub = InotifyHub::create();
  Recorder recorder;
  auto subscription = hub->subscribe(dir.path().string(), false, recorder.sink());
  test::TempDir outside;
  test::write_file(dir / "a.png", "x");
  test::write_file(dir / "sub" / "b.png", "x");
  std::filesystem::rename(dir / "a.png", dir / "c.png");
  std::filesystem::rename(dir / "c.png", outside / "d.png");
  std::filesystem::rename(outside / "d.png", dir / "e.png");
  std::filesystem::remove(dir / "e.png");
  EXPECT_TRUE(recorder.saw(WatchEventKind::Create, dir / "a.png"));
  EXPECT_TRUE(recorder.saw(WatchEventKind::CloseWrite, dir / "a.png"));
  EXPECT_TRUE(recorder.saw(WatchEventKind::Renamed, dir / "a.png"));
  EXPECT_TRUE(recorder.renamed_to(dir / "a.png", dir / "c.png"));
  EXPECT_TRUE(recorder.saw(WatchEventKind::RenamedFrom, dir / "c.png"));
  EXPECT_TRUE(recorder.saw(WatchEventKind::RenamedTo, dir / "e.png"));
  EXPECT_TRUE(recorder.saw(WatchEventKind::Remove, dir / "e.png"));
  wait_for_later_file(recorder, dir / "sentinel.png");
  EXPECT_FALSE(recorder.saw_anything_about(dir / "sub" / "b.png"));
}

TEST(InotifyHub, ARecursiveWatchFollowsNewFoldersAndReportsWhatTheyBroughtIn) {
  test::TempDir dir;
  test::TempDir outside;
  std::filesystem::create_directories(dir / "old" / "deeper");
  auto hub = InotifyHub::create();
  Recorder recorder;
  auto subscription = hub->subscribe(dir.path().string(), true, recorder.sink());

  test::write_file(dir / "old" / "deeper" / "a.png", "x");
  EXPECT_TRUE(recorder.saw(WatchEventKind::Create, dir / "old" / "deeper" / "a.png"));

  std::filesystem::create_directory(dir / "new");
  ASSERT_TRUE(recorder.saw(WatchEventKind::Create, dir / "new"));
  test::write_file(dir / "new" / "b.png", "x");
  EXPECT_TRUE(recorder.saw(WatchEventKind::Create, dir / "new" / "b.png"));

  // A folder moved in with files already inside: they are reported as created.
  std::filesystem::create_directories(outside / "album" / "disc1");
  test::write_file(outside / "album" / "disc1" / "c.png", "x");
  std::filesystem::rename(outside / "album", dir / "album");
  EXPECT_TRUE(recorder.saw(WatchEventKind::Create, dir / "album" / "disc1" / "c.png"));
  test::write_file(dir / "album" / "disc1" / "d.png", "x");
  EXPECT_TRUE(recorder.saw(WatchEventKind::Create, dir / "album" / "disc1" / "d.png"));

  // A folder moved out takes its watches along.
  std::filesystem::rename(dir / "album", outside / "album2");
  // Its watches were dropped before the move was reported.
  EXPECT_TRUE(recorder.saw(WatchEventKind::RenamedFrom, dir / "album"));
  test::write_file(outside / "album2" / "disc1" / "e.png", "x");
  wait_for_later_file(recorder, dir / "sentinel.png");
  EXPECT_FALSE(recorder.saw_anything_about(dir / "album" / "disc1" / "e.png"));
}

TEST(InotifyHub, SubscriptionsShareOneInstanceAndEndWithTheirRelease) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "nested");
  auto hub = InotifyHub::create();
  Recorder outer_recorder;
  Recorder inner_recorder;
  auto outer = hub->subscribe(dir.path().string(), true, outer_recorder.sink());
  auto inner = hub->subscribe((dir / "nested").string(), false, inner_recorder.sink());
  EXPECT_EQ(hub->watch_count(), 2u);  // the nested folder is one kernel watch for both

  test::write_file(dir / "nested" / "a.png", "x");
  EXPECT_TRUE(outer_recorder.saw(WatchEventKind::Create, dir / "nested" / "a.png"));
  EXPECT_TRUE(inner_recorder.saw(WatchEventKind::Create, dir / "nested" / "a.png"));

  inner.reset();
  EXPECT_EQ(hub->watch_count(), 2u);
  outer.reset();
  EXPECT_EQ(hub->watch_count(), 0u);
  test::write_file(dir / "nested" / "b.png", "x");
  {
    // Another subscription of the same instance hears a later file; its
    // release waits until the delivery that brought it has ended.
    test::TempDir later;
    Recorder later_recorder;
    auto marker = hub->subscribe(later.path().string(), false, later_recorder.sink());
    wait_for_later_file(later_recorder, later / "sentinel.png");
  }
  EXPECT_FALSE(outer_recorder.saw_anything_about(dir / "nested" / "b.png"));

  EXPECT_THROW(hub->subscribe((dir / "missing").string(), true, outer_recorder.sink()), std::system_error);
}

// Events of one instance arrive in the order they happened: once the later
// picture is reported, an event about the earlier file would have been too.
TEST(InotifyHub, FoldersTheSubscriptionLeavesOutAreNeverWatched) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "photos");
  std::filesystem::create_directories(dir / "program" / "thumbnails");
  std::filesystem::create_directory_symlink(dir / "program", dir / "program-link");
  const auto program = db::resolve_existing_part(dir / "program");
  const auto appearing = db::resolve_existing_part(dir / "photos" / "appearing");
  auto hub = InotifyHub::create();
  Recorder recorder;
  auto subscription =
      hub->subscribe(dir.path().string(), true, recorder.sink(), [&](std::string_view resolved, bool) {
        return resolved == program || resolved.starts_with(program + "/") || resolved == appearing;
      });
  EXPECT_EQ(hub->watch_count(), 2u);  // the folder and photos, not the program's folders nor the link to them

  test::write_file(dir / "program" / "thumbnails" / "0123456789abcdef.webp", "x");
  std::filesystem::create_directory(dir / "photos" / "appearing");
  test::write_file(dir / "photos" / "appearing" / "b.png", "x");
  test::write_file(dir / "photos" / "a.png", "x");
  ASSERT_TRUE(recorder.saw(WatchEventKind::Create, dir / "photos" / "a.png"));
  EXPECT_TRUE(recorder.saw(WatchEventKind::Create, dir / "photos" / "appearing"));
  EXPECT_FALSE(recorder.saw_anything_about(dir / "program" / "thumbnails" / "0123456789abcdef.webp"));
  EXPECT_FALSE(recorder.saw_anything_about(dir / "program-link" / "thumbnails" / "0123456789abcdef.webp"));
  EXPECT_FALSE(recorder.saw_anything_about(dir / "photos" / "appearing" / "b.png"));
  EXPECT_EQ(hub->watch_count(), 2u);

  // A subscription whose folder is itself left out watches nothing.
  Recorder inside;
  auto nothing = hub->subscribe((dir / "program").string(), true, inside.sink(),
                                [&](std::string_view resolved, bool) { return resolved.starts_with(program); });
  EXPECT_EQ(hub->watch_count(), 2u);
}

// The question a watch asks of the watched roots: a folder reached through a
// link is left out when another watch covers it; plain folders never are.
TEST(InotifyHub, FoldersReachedThroughALinkAreAskedAsSuch) {
  test::TempDir dir;
  test::TempDir covered;
  test::TempDir outside;
  std::filesystem::create_directories(covered / "deep");
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_directory_symlink(covered.path(), dir / "to-covered");
  std::filesystem::create_directory_symlink(outside.path(), dir / "to-outside");
  std::filesystem::create_directory_symlink(covered / "deep", outside / "back");
  const auto covered_root = db::resolve_existing_part(covered.path());
  std::mutex asked_mutex;
  std::vector<std::pair<std::string, bool>> asked;
  auto hub = InotifyHub::create();
  Recorder recorder;
  auto subscription =
      hub->subscribe(dir.path().string(), true, recorder.sink(), [&](std::string_view resolved, bool through_link) {
        std::lock_guard lock(asked_mutex);
        asked.emplace_back(std::string(resolved), through_link);
        return through_link && (resolved == covered_root || resolved.starts_with(covered_root + "/"));
      });
  EXPECT_EQ(hub->watch_count(), 3u);  // the folder, plain and outside: not the covered folder, by either link
  {
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(asked.front(), std::make_pair(db::resolve_existing_part(dir.path()), false));
  }

  // A folder moved in with a link into the covered one: only its own files are reported.
  test::TempDir staging;
  std::filesystem::create_directory(staging / "album");
  test::write_file(staging / "album" / "mine.png", "x");
  std::filesystem::create_directory_symlink(covered.path(), staging / "album" / "to-covered");
  test::write_file(covered / "theirs.png", "x");
  std::filesystem::rename(staging / "album", dir / "album");
  ASSERT_TRUE(recorder.saw(WatchEventKind::Create, dir / "album" / "mine.png"));
  EXPECT_FALSE(recorder.saw_anything_about(dir / "album" / "to-covered" / "theirs.png"));
  // A folder made below a followed link is asked as reached through it.
  std::filesystem::create_directory(outside / "new");
  ASSERT_TRUE(recorder.saw(WatchEventKind::Create, dir / "to-outside" / "new"));
  std::lock_guard lock(asked_mutex);
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(db::resolve_existing_part(outside / "new"), true)),
            asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(db::resolve_existing_part(dir / "album"), false)),
            asked.end());
}

}  // namespace
