/*
 * Runs an ImportBatcher against a temporary library and checks what each submitted request is
 * told, what the databases hold afterwards and what the batcher's counters say. The fixture owns a
 * single-thread pool and a gate that can occupy that thread, so a test can queue a whole burst
 * before any batch starts. Requests go in with a callback, outcomes come back on pool threads, and
 * shared counters tell the test when all have arrived. The gate has to be opened before the pool
 * is joined, because the join waits for the held handler.
 */
#include "services/importer/import_batcher.h"

#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;
using namespace std::chrono_literals;

namespace {

class ImportBatcherTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  // Directory 1 is set up with videos switched off, which is what makes clip.mp4 inadmissible in
  // the admission test below.
  ImportBatcherTest() : test::LibraryFixture("show_videos = 0") {}
  // The gate opens first, since a test that ended early may still hold the thread and join() would
  // then never return.
  ~ImportBatcherTest() override {
    release();
    pool->join();
  }

  // Holds the batcher's only pool thread until release(): whatever is
  // submitted meanwhile waits together, as a burst does behind a running batch.
  void hold_pool() {
    // The handler owns a shared future rather than a reference to the member, so it keeps waiting
    // on its own gate even after a test assigns a new promise.
    boost::asio::post(*pool, [gate = gate.get_future().share()] { gate.wait(); });
  }
  // Can be called repeatedly: submit_all(), a test body and the destructor may all do so, but a
  // second set_value() on one promise would throw, so the exchange lets just the first call
  // through.
  void release() {
    if (!released.exchange(true)) gate.set_value();
  }

  ImportRequest request(const std::filesystem::path& path, bool only_if_admitted = false) {
    return {state, library, 1, path.string(), only_if_admitted, true};
  }

  // Submits every path; the outcomes in submission order once all came.
  std::vector<BulkImportOutcome> submit_all(ImportBatcher& batcher, const std::vector<ImportRequest>& requests) {
    // Results and counter are shared with the callbacks, so one that arrives after the wait has
    // timed out still writes to live memory.
    auto outcomes = std::make_shared<std::vector<BulkImportOutcome>>(requests.size());
    auto done = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < requests.size(); ++i)
      batcher.submit(requests[i], [outcomes, done, i](BulkImportOutcome outcome) {
        (*outcomes)[i] = std::move(outcome);
        // Counted after the outcome is stored, so a waiter that sees the full count can read every
        // slot.
        ++*done;
      });
    release();
    EXPECT_TRUE(test::eventually([&] { return *done == requests.size(); }, 60s)) << *done;
    return *outcomes;
  }

  std::int64_t directory_count(const std::string& sql) {
    auto connection = directory_db();
    return count(*connection, sql);
  }

  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
  std::promise<void> gate;
  std::atomic<bool> released{false};
};

TEST_F(ImportBatcherTest, ABurstIsRecordedWholeInBatchesOfItsSize) {
  constexpr int PICTURES = 300;
  // The colour encodes the index, so all contents differ: p0 is (0, 0, 90) and p256 is (0, 1, 90).
  // Equal pictures would come back as duplicates.
  for (int i = 0; i < PICTURES; ++i)
    test::write_picture(media / ("p" + std::to_string(i) + ".png"), 8, 8, {double(i % 256), double(i / 256), 90}, ".png");
  std::filesystem::copy_file(media / "p7.png", media / "p7-copy.png");

  struct Case {
    std::size_t max_batch;
    std::uint64_t batches;
    // One per batch that imported anything: the last batch of 100 holds only the copy and the missing file.
    std::uint64_t completions;
  };
  // The requests wait behind one held pool thread, so the batches are exactly the burst cut at the cap.
  for (const Case c : {Case{2048, 1, 1}, Case{100, 4, 3}}) {
    SCOPED_TRACE(c.max_batch);
    auto connection = directory_db();
    connection->exec("DELETE FROM image_files; DELETE FROM images");
    auto fresh_pool = std::make_shared<boost::asio::thread_pool>(1);
    // After the swap fresh_pool holds the previous pool, which is joined here so that its work is
    // over before the gate is replaced.
    pool.swap(fresh_pool);
    fresh_pool->join();
    // A promise can be fulfilled once, so each case needs a new gate and a cleared flag.
    gate = {};
    released = false;
    hold_pool();
    ImportBatcher batcher(pool, {.max_batch = c.max_batch, .prepare_threads = 3});

    std::vector<ImportRequest> requests;
    for (int i = 0; i < PICTURES; ++i) requests.push_back(request(media / ("p" + std::to_string(i) + ".png")));
    requests.push_back(request(media / "p7-copy.png"));
    requests.push_back(request(media / "gone.png"));
    const auto outcomes = submit_all(batcher, requests);

    std::set<std::int64_t> ids;
    for (int i = 0; i < PICTURES; ++i) {
      const auto& outcome = outcomes[static_cast<std::size_t>(i)];
      ASSERT_FALSE(outcome.error) << i << ": " << *outcome.error;
      ASSERT_TRUE(outcome.result) << i;
      EXPECT_EQ(outcome.result->status, ImportStatus::Imported) << i;
      EXPECT_FALSE(outcome.result->message) << i;
      ids.insert(outcome.result->image_id.value_or(0));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(PICTURES));
    ASSERT_TRUE(outcomes[PICTURES].result);
    EXPECT_EQ(outcomes[PICTURES].result->status, ImportStatus::Duplicate);
    EXPECT_EQ(outcomes[PICTURES].result->image_id, outcomes[7].result->image_id);
    EXPECT_EQ(outcomes[PICTURES].result->message, "Duplicate file (added new path reference)");
    ASSERT_TRUE(outcomes[PICTURES + 1].result);
    EXPECT_EQ(outcomes[PICTURES + 1].result->status, ImportStatus::Error);
    EXPECT_EQ(outcomes[PICTURES + 1].result->message, "File not found");

    EXPECT_EQ(directory_count("SELECT COUNT(*) FROM images"), PICTURES);
    // The copy adds a path but no image: 301 paths for 300 images.
    EXPECT_EQ(directory_count("SELECT COUNT(*) FROM image_files"), PICTURES + 1);
    auto library_connection = library_db();
    // The rows deleted at the start of a case do not reset this counter, so the second case would
    // show 600 if imports merely added to it.
    EXPECT_EQ(row(*library_connection, "SELECT image_count FROM watch_directories WHERE id = 1"),
              std::to_string(PICTURES));

    const auto counters = batcher.counters();
    EXPECT_EQ(counters.batches, c.batches);
    EXPECT_EQ(counters.files, static_cast<std::uint64_t>(PICTURES + 2));
    EXPECT_EQ(counters.completions_queued, c.completions);
    // The queue is not emptied between cases, yet one pending task remains after 1 and then 3 more
    // queued completions.
    EXPECT_EQ(count(*library_connection, "SELECT COUNT(*) FROM task_queue WHERE task_type = "
                                         "'complete_directory_imports' AND status = 'pending'"),
              1);
  }
}

TEST_F(ImportBatcherTest, WhatTheDirectoryNoLongerAdmitsIsLeftAloneWhenAsked) {
  hold_pool();
  ImportBatcher batcher(pool);
  picture(media / "shown.png", 1);
  test::write_video(media / "clip.mp4", 0.4, 32, 32);
  picture(data.path() / "thumbnails" / "own.png", 2);
  test::write_file(media / "notes.txt", "text");
  // The flag asks for the admission check. The clip goes in twice, with and without it, so the
  // flag alone explains the different outcomes.
  const auto outcomes = submit_all(
      batcher, {request(media / "shown.png", true), request(media / "clip.mp4", true),
                request(data.path() / "thumbnails" / "own.png", true), request(media / "notes.txt", true),
                request(media / "clip.mp4", false)});

  ASSERT_TRUE(outcomes[0].result);
  EXPECT_EQ(outcomes[0].result->status, ImportStatus::Imported);
  // Neither a result nor an error marks a request that was skipped: a video, a file from the
  // library's own thumbnails folder and a text file.
  for (std::size_t i : {1u, 2u, 3u}) {
    EXPECT_FALSE(outcomes[i].result) << i;
    EXPECT_FALSE(outcomes[i].error) << i;
  }
  // Without the check the batcher imports whatever it is given, as import_file does.
  ASSERT_TRUE(outcomes[4].result);
  EXPECT_EQ(outcomes[4].result->status, ImportStatus::Imported);
  EXPECT_EQ(directory_count("SELECT COUNT(*) FROM images"), 2);
}

TEST_F(ImportBatcherTest, StoppingEndsEveryWaitingRequestOnceAndLaterOnesAtOnce) {
  for (int i = 0; i < 50; ++i) picture(media / ("p" + std::to_string(i) + ".png"), i);
  struct Case {
    bool hold;  // everything still queued when the stop comes, or batches already running
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.hold);
    auto calls = std::make_shared<std::vector<std::atomic<int>>>(2000);
    auto stopped = std::make_shared<std::atomic<int>>(0);
    {
      auto fresh_pool = std::make_shared<boost::asio::thread_pool>(c.hold ? 1 : 4);
      pool.swap(fresh_pool);
      fresh_pool->join();
      gate = {};
      released = false;
      if (c.hold) hold_pool();
      auto batcher = std::make_unique<ImportBatcher>(pool);
      for (std::size_t i = 0; i < calls->size(); ++i) {
        // Several directories' lanes; the ids past 1 have no database, which fails their batches.
        ImportRequest one = request(media / ("p" + std::to_string(i % 50) + ".png"));
        one.directory_id = 1 + static_cast<std::int64_t>(i % 3);
        batcher->submit(std::move(one), [calls, stopped, i](BulkImportOutcome outcome) {
          ++(*calls)[i];
          if (outcome.error == IMPORT_STOPPED) ++*stopped;
        });
      }
      batcher->stop();
      // With the thread held no batch can have begun, so all 2000 must end as stopped. On four
      // running threads some may finish first, so that number is left open.
      if (c.hold) {
        EXPECT_EQ(*stopped, 2000);
      }
      BulkImportOutcome after;
      // Capturing a local by reference relies on the callback running inside submit(), as the
      // check right after it expects.
      batcher->submit(request(media / "p1.png"), [&after](BulkImportOutcome outcome) { after = std::move(outcome); });
      EXPECT_EQ(after.error, IMPORT_STOPPED);
      // Gone while its batches may still sit on the pool.
      batcher.reset();
      release();
      // Joining lets every remaining handler finish before the calls are counted; a request
      // answered twice or not at all would show up below.
      pool->join();
    }
    for (std::size_t i = 0; i < calls->size(); ++i) ASSERT_EQ((*calls)[i], 1) << i;
  }
}

}  // namespace
