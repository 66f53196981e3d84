/*
 * Checks a slot that holds at most one snapshot record and hands out copies of it. Publishing
 * replaces the whole record, clearing empties the slot, and copies taken earlier keep their
 * content. The threaded test runs one writer against three readers to show that a copy is never a
 * mixture.
 */
#include "services/svp/graph_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::services::svp {
namespace {

// Path and hash both follow from the revision, so a mixed record gives itself away: revision 3
// means graph-3.vpy and 64 times 'd'.
SvpGraphSnapshot snapshot(std::uint64_t revision) {
  return {.revision = revision,
          .snapshot_path = "/private/snapshots/graph-" + std::to_string(revision) + ".vpy",
          .snapshot_sha256 = std::string(64, static_cast<char>('a' + revision % 6))};
}

TEST(SvpGraphSlot, AbsentUntilPublishedThenReplacedWholeAndCleared) {
  SvpGraphSlot slot;
  EXPECT_EQ(slot.copy(), std::nullopt);

  slot.publish(snapshot(3));
  ASSERT_TRUE(slot.copy());
  EXPECT_EQ(*slot.copy(), snapshot(3));
  EXPECT_EQ(slot.copy()->kind, "manager_snapshot");

  // A copy taken before a publish keeps what it was.
  const auto before = slot.copy();
  slot.publish(snapshot(4));
  EXPECT_EQ(*before, snapshot(3));
  EXPECT_EQ(*slot.copy(), snapshot(4));

  // Every member comes from the newest publish, none from the one before.
  slot.publish({.revision = 5, .snapshot_path = "/other.vpy", .snapshot_sha256 = std::string(64, 'f')});
  EXPECT_EQ(*slot.copy(), (SvpGraphSnapshot{.revision = 5, .snapshot_path = "/other.vpy",
                                            .snapshot_sha256 = std::string(64, 'f')}));

  slot.clear();
  EXPECT_EQ(slot.copy(), std::nullopt);
  EXPECT_EQ(*before, snapshot(3));
  slot.clear();
  EXPECT_EQ(slot.copy(), std::nullopt);
}

// Readers never see a record made of two publishes.
TEST(SvpGraphSlot, ReadersSeeWholeRecordsWhilePublishesRun) {
  SvpGraphSlot slot;
  // Published before any thread starts, because a reader that found the slot empty would fail its
  // first assertion.
  slot.publish(snapshot(1));
  std::thread writer([&] {
    for (std::uint64_t revision = 1; revision <= 2000; ++revision) slot.publish(snapshot(revision));
  });
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader)
    readers.emplace_back([&] {
      for (int read = 0; read < 2000; ++read) {
        const auto seen = slot.copy();
        ASSERT_TRUE(seen);
        // Rebuilds the record from the revision seen and compares every member.
        EXPECT_EQ(*seen, snapshot(seen->revision));
      }
    });
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(slot.copy()->revision, 2000u);
}

}  // namespace
}  // namespace quillmarsh::services::svp
