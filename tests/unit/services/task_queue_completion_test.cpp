/*
 * Runs the pass that completes fast imports, against real picture and video files in a temporary
 * library. A test imports files without their costly parts, calls run_complete_directory_imports
 * on its own thread, then reads the result from the directory database, the thumbnail files, the
 * captured log and the event channel. Running the pass again shows what it remembers, including
 * content that could not be decoded. The last test covers the low-priority threads such work runs
 * on.
 */
#include "services/task_queue_completion.h"

#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>

using namespace quillmarsh;
using namespace quillmarsh::services::task_queue;
using nlohmann::json;

namespace {

class CompletionTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  // The final true selects the fast import, which leaves the perceptual hash NULL. The pass under
  // test then has something to fill in.
  void import_fast(const std::filesystem::path& path, std::int64_t directory = 1) {
    services::importer::import_file(*state, *library, path.string(), directory, true);
  }
  // Empties the channel and keeps the events of one type. Events of other types are lost, so a
  // second call sees what was sent after the first. The JSON text begins after six characters of
  // each message.
  std::vector<json> events_of(const std::string& type) {
    std::vector<json> seen;
    for (auto received = receiver.try_receive(); received.kind == services::events::ReceiveResult::Kind::Message;
         received = receiver.try_receive()) {
      auto envelope = json::parse(received.message->substr(6));
      if (envelope["type"] == type) seen.push_back(envelope["data"]);
    }
    return seen;
  }
  std::int64_t in_directory(const std::string& sql) const {
    auto connection = directory_db();
    return count(*connection, sql);
  }

  // Subscribes when the fixture is built, so events from the imports land here too and must be
  // drained before progress events are counted.
  services::events::EventReceiver receiver = state->events.library.subscribe();
};

TEST_F(CompletionTest, FastImportsGetTheirThumbnailsHashesAndVideoFacts) {
  for (int i = 0; i < 7; ++i) {
    picture(media / ("p" + std::to_string(i) + ".png"), i * 20);
    import_fast(media / ("p" + std::to_string(i) + ".png"));
  }
  test::write_video(media / "clip.mp4", 0.6, 48, 32);
  import_fast(media / "clip.mp4");
  ASSERT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 8);
  receiver.try_receive();
  // Called for its draining; the returned events are dropped.
  events_of("image_added");

  test::LogCapture logs;
  run_complete_directory_imports(state, library, 1, make_cancellation_token());

  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 0);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE filename LIKE '%.mp4' AND width = 48 AND height = 32 AND "
                         "duration > 0"),
            1);
  auto connection = directory_db();
  SQLite::Statement hashes(*connection, "SELECT file_hash FROM images");
  while (hashes.executeStep())
    EXPECT_TRUE(std::filesystem::exists(
        services::importer::ThumbnailSpec::path(library->root(), hashes.getColumn(0).getString())));
  EXPECT_TRUE(logs.contains("[TaskQueue] Directory #1: 8 images need thumbnails"));
  EXPECT_TRUE(logs.contains(
      "[TaskQueue] Complete imports for directory #1: 8 thumbnails, 8 perceptual hashes, 1 video probes"));

  std::vector<json> progress;
  for (auto& event : events_of("task_progress")) progress.push_back(event);
  // A multiset, so that a progress step announced twice would give a count of 2 and fail.
  std::multiset<std::pair<std::string, std::size_t>> seen;
  for (const auto& event : progress) {
    EXPECT_EQ(event["task_type"], "complete_directory_imports");
    EXPECT_EQ(event["library_id"], library->uuid());
    seen.insert({event["phase"].get<std::string>(), event["processed"].get<std::size_t>()});
  }
  // With 8 files the thumbnail phase reports at the start, after 5 and at the end.
  EXPECT_EQ(seen.count({"thumbnails", 0}), 1u);
  EXPECT_EQ(seen.count({"thumbnails", 5}), 1u);
  EXPECT_EQ(seen.count({"thumbnails", 8}), 1u);
  EXPECT_EQ(seen.count({"hashing", 0}), 1u);
  EXPECT_EQ(seen.count({"hashing", 8}), 1u);

  // Nothing left to do: no thumbnail line, one hashing event with total 0.
  logs.clear();
  // The channel was drained above, so what arrives now belongs to this second run alone.
  run_complete_directory_imports(state, library, 1, make_cancellation_token());
  EXPECT_FALSE(logs.contains("need thumbnails"));
  const auto again = events_of("task_progress");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["total"], 0);
}

TEST_F(CompletionTest, ThumbnailsAreMadeUprightFromTheExifOrientation) {
  test::write_oriented_picture(media / "phone.jpg", 1200, 600, 6);
  import_fast(media / "phone.jpg");
  run_complete_directory_imports(state, library, 1, make_cancellation_token());
  auto connection = directory_db();
  // The database keeps the size as stored in the file. Orientation 6 is a quarter turn, so the
  // upright picture is 600 by 1200, and scaled to a third it gives the 200 by 400 thumbnail.
  EXPECT_EQ(row(*connection, "SELECT width, height FROM images"), "1200|600");
  const auto thumbnail = test::decode_picture(
      services::importer::ThumbnailSpec::path(library->root(), row(*connection, "SELECT file_hash FROM images")));
  EXPECT_EQ(thumbnail.width, 200);
  EXPECT_EQ(thumbnail.height, 400);
}

TEST_F(CompletionTest, ContentThatMakesNoThumbnailIsNotDecodedAgainOnTheNextPass) {
  test::write_file(media / "fake.png", "plain text with a picture's name");
  picture(media / "good.png", 1);
  import_fast(media / "fake.png");
  import_fast(media / "good.png");
  const std::string failure = "[Thumbnail] Decoder failed for path=" + (media / "fake.png").string();
  // The import records the file although it holds no picture. Its hash names the failure marker
  // that the first pass leaves behind.
  const auto fake_hash = row(*directory_db(), "SELECT file_hash FROM images WHERE original_filename = 'fake.png'");

  test::LogCapture logs;
  run_complete_directory_imports(state, library, 1, make_cancellation_token());
  EXPECT_EQ(logs.matching(failure).size(), 1u);
  EXPECT_TRUE(logs.contains("[TaskQueue] Directory #1: 2 images need thumbnails"));
  EXPECT_TRUE(std::filesystem::exists(services::importer::ThumbnailSpec::failure_marker(library->root(), fake_hash)));

  logs.clear();
  run_complete_directory_imports(state, library, 1, make_cancellation_token());
  EXPECT_TRUE(logs.matching(failure).empty());
  // The marker counts as an answer: neither the good picture nor the fake one is listed as needing
  // a thumbnail any more.
  EXPECT_FALSE(logs.contains("need thumbnails"));
}

TEST_F(CompletionTest, APerceptualHashKnownInAnotherDirectoryIsBorrowed) {
  test::TempDir other;
  const auto second = add_directory(other.path());
  picture(media / "a.png", 1);
  std::filesystem::copy_file(media / "a.png", other / "a.png");
  import_fast(media / "a.png");
  import_fast(other / "a.png", second);
  // No hashing of the picture would produce this word. Finding it in directory 1 proves that the
  // value was copied from the file with the same content and not computed.
  directory_db(second)->exec("UPDATE images SET perceptual_hash = 'borrowed'");
  run_complete_directory_imports(state, library, 1, make_cancellation_token());
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE perceptual_hash = 'borrowed'"), 1);
}

TEST_F(CompletionTest, ACancelledTaskStopsAfterTheThumbnailPass) {
  picture(media / "a.png", 1);
  import_fast(media / "a.png");
  auto cancel = make_cancellation_token();
  // Set before the run, yet the log shows that the pass stops during thumbnails, before the
  // hashing phase; the perceptual hash therefore stays NULL.
  cancel->store(true);
  test::LogCapture logs;
  run_complete_directory_imports(state, library, 1, cancel);
  EXPECT_TRUE(logs.contains("[TaskQueue] Complete imports cancelled during thumbnail pass"));
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 1);
}

TEST_F(CompletionTest, AgeDetectionIsQueuedForStillPicturesWhenTheDirectoryAsksForIt) {
  picture(media / "a.png", 1);
  picture(media / "b.png", 2);
  test::write_video(media / "clip.mp4", 0.4, 32, 32);
  for (const auto* name : {"a.png", "b.png", "clip.mp4"}) import_fast(media / name);
  // The switch is still off, so nothing is queued. After the update the two pictures qualify and
  // the video does not.
  EXPECT_EQ(queue_age_detection_for_directory(*state, library, 1), 0u);
  library_db()->exec("UPDATE watch_directories SET auto_age_detect = 1 WHERE id = 1");
  test::LogCapture logs;
  run_complete_directory_imports(state, library, 1, make_cancellation_token());
  EXPECT_TRUE(logs.contains("[TaskQueue] Queued 2 age-detection tasks after thumbnails for directory #1"));
  auto connection = library_db();
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'age_detect' AND priority = 10"), 2);
  EXPECT_EQ(queue_age_detection_for_directory(*state, library, 1), 0u);  // already queued
  EXPECT_THROW(queue_age_detection_for_directory(*state, library, 99), util::DomainError);
}

// Thumbnail work fills idle processors but must give way to the server's threads, which keep their own priority.
TEST(BackgroundThreads, RunAtTheLowestPriorityWhileTheCallerKeepsItsOwn) {
  // Linux keeps the nice value per thread, so it is asked for by thread id and not by process id.
  const auto nice_of_this_thread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int caller_nice = nice_of_this_thread();
  const int caller_policy = ::sched_getscheduler(0);

  std::mutex mutex;
  std::vector<std::pair<int, int>> seen;  // nice, policy of each thread
  std::vector<pid_t> threads;
  run_at_low_priority(3, [&] {
    // The callback runs on three threads at once and all of them append to the same vectors.
    std::lock_guard lock(mutex);
    seen.emplace_back(nice_of_this_thread(), ::sched_getscheduler(0));
    threads.push_back(::gettid());
  });
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [nice, policy] : seen) {
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(policy, SCHED_BATCH);
  }
  EXPECT_EQ(std::set<pid_t>(threads.begin(), threads.end()).size(), 3u);
  // The work must not borrow the calling thread: on Linux an unprivileged thread that raised its
  // nice value generally cannot lower it again.
  EXPECT_EQ(nice_of_this_thread(), caller_nice);
  EXPECT_EQ(::sched_getscheduler(0), caller_policy);

  // An exception that left a thread's own function would end the process, so it has to be carried
  // over to the caller and thrown there.
  EXPECT_THROW(run_at_low_priority(2, [] { throw std::runtime_error("undecodable"); }), std::runtime_error);
}

}  // namespace
