// Waits for something another thread does: polls `done` until it holds or
// `within` has passed. A failed wait is a failed test, not a hang.
#pragma once

#include <chrono>
#include <thread>

namespace quillmarsh::test {

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quillmarsh::test
