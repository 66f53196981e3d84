// The per-image lock: one holder per image, other images never wait, and no
// entry outlives its last user.
#include "services/images/image_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace quillmarsh::services::images;

TEST(ImageLock, OneImageHasOneHolderAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto guard = lock_image("lib-uuid", 1, 7);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(image_lock_entries(), 0u);
}

TEST(ImageLock, OtherImagesDoNotWaitAndEntriesGoWithTheirLastUser) {
  auto held = lock_image("lib-uuid", 1, 7);
  EXPECT_EQ(image_lock_entries(), 1u);
  // Another image id, directory or library: each is its own lock.
  auto others = std::async(std::launch::async, [] {
    auto a = lock_image("lib-uuid", 1, 8);
    auto b = lock_image("lib-uuid", 2, 7);
    auto c = lock_image("other-uuid", 1, 7);
    return image_lock_entries();
  });
  ASSERT_EQ(others.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(others.get(), 4u);
  EXPECT_EQ(image_lock_entries(), 1u);

  // A waiter gets the image once the holder lets go.
  std::promise<void> asking;
  auto waiter = std::async(std::launch::async, [&] {
    asking.set_value();
    auto guard = lock_image("lib-uuid", 1, 7);
    return true;
  });
  asking.get_future().wait();
  ImageLock moved = std::move(held);  // still held, by the new owner
  { ImageLock gone = std::move(moved); }
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(image_lock_entries(), 0u);
}
