// The one way tests wait for something another thread or process does: poll
// the exact condition the test then checks until it holds or a deadline has
// passed. A failed wait is a failed test, not a hang, and it says what it saw
// last, so a time-out under load reads differently from a wrong value.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillmarsh::test {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{10};

// Polls `done` until it holds or `within` has passed.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return true;
}

// Polls `observe()` until `accept(value)` holds or `within` has passed. The
// result carries the last value seen, for the failure message:
//   ASSERT_TRUE(eventually_is([&] { return windows_of(pid); }, [](auto& w) { return w.size() == 1; }));
// `last`, when given, receives that value either way, so the test checks the
// very value the wait accepted instead of reading again.
template <class Observe, class Accept, class Value = std::invoke_result_t<Observe&>>
::testing::AssertionResult eventually_is(Observe observe, Accept accept,
                                         std::chrono::milliseconds within = std::chrono::seconds(10),
                                         Value* last = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    Value value = observe();
    const bool accepted = accept(std::as_const(value));
    const bool late = !accepted && std::chrono::steady_clock::now() > deadline;
    if (accepted || late) {
      auto result = accepted ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
      if (late)
        result << "still not there after " << within.count() << " ms; last seen: " << ::testing::PrintToString(value);
      if (last) *last = std::move(value);
      return result;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace quillmarsh::test
