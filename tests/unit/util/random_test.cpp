#include "util/random.h"

#include <boost/math/distributions/chi_squared.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

using namespace quillmarsh;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t TWO_63 = std::uint64_t{1} << 63;

// Words chosen by the test, in order; counts what was taken.
struct ScriptedWords {
  std::deque<std::uint64_t> values;
  int taken = 0;
  std::uint64_t next() {
    if (values.empty()) throw std::logic_error("script exhausted");
    const std::uint64_t value = values.front();
    values.pop_front();
    ++taken;
    return value;
  }
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next()); }
  std::uint64_t next_u64() { return next(); }
};

// The chi-square statistic's bound that a fair draw exceeds with
// probability 1e-6: a failure means the draw is biased, not bad luck.
double chi_square_bound(std::size_t categories) {
  const boost::math::chi_squared distribution(static_cast<double>(categories - 1));
  return boost::math::quantile(boost::math::complement(distribution, 1e-6));
}

double chi_square(const std::vector<std::uint64_t>& counts, double expected_each) {
  double statistic = 0;
  for (const auto count : counts) {
    const double difference = static_cast<double>(count) - expected_each;
    statistic += difference * difference / expected_each;
  }
  return statistic;
}

TEST(RandomDraw, AcceptsAProductWhoseLowHalfIsInsideTheZoneAndDrawsAgainOtherwise) {
  // n = 3: zone = (3 << 62) - 1. v = 2^64 - 1 gives the product 2^65 + 2^64 - 3,
  // whose low half 2^64 - 3 lies beyond the zone; v = 2^63 gives high 1, low 2^63.
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> words;
    std::uint64_t expected;
    int taken;
  };
  const Case cases[] = {
      {3, {U64_MAX, TWO_63}, 1, 2},
      {3, {0}, 0, 1},
      {3, {U64_MAX, U64_MAX, 0}, 0, 3},
      {1, {TWO_63 - 1}, 0, 1},
      {1, {TWO_63, 5}, 0, 2},  // low half 2^63 is beyond the zone 2^63 - 1
      {U64_MAX, {U64_MAX}, U64_MAX - 1, 1},
      {U64_MAX, {1, 0}, 0, 2},  // low half 2^64 - 1 is beyond the zone 2^64 - 2
      {TWO_63 + 1, {U64_MAX}, TWO_63, 1},
      {TWO_63 + 1, {1, 2}, 1, 2},  // low half 2^63 + 1 is beyond the zone 2^63
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ScriptedWords words{{c.words.begin(), c.words.end()}};
    EXPECT_EQ(util::rng_uniform_below(words, c.n), c.expected);
    EXPECT_EQ(words.taken, c.taken);
  }
}

TEST(RandomDraw, TheThirtyTwoBitFormUsesOneWordAndTheSameRule) {
  // n = 3: zone = (3 << 30) - 1. w = 2^32 - 1: product 3 * 2^32 - 3, low half
  // 2^32 - 3 beyond the zone; w = 2^31: high 1, low 2^31.
  struct Case {
    std::uint32_t n;
    std::vector<std::uint64_t> words;
    std::uint32_t expected;
    int taken;
  };
  const Case cases[] = {
      {3, {0xFFFFFFFFu, 0x80000000u}, 1, 2},
      {3, {0}, 0, 1},
      {1, {0x7FFFFFFFu}, 0, 1},
      {1, {0x80000000u, 0}, 0, 2},
      {0xFFFFFFFFu, {0xFFFFFFFFu}, 0xFFFFFFFEu, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ScriptedWords words{{c.words.begin(), c.words.end()}};
    EXPECT_EQ(util::rng_uniform_below_u32(words, c.n), c.expected);
    EXPECT_EQ(words.taken, c.taken);
  }
  // Below 2^32 an index costs one word; above, the 64-bit form.
  ScriptedWords one{{0x80000000u}};
  EXPECT_EQ(util::rng_index_below(one, 2), 1u);
  ScriptedWords wide{{TWO_63}};
  EXPECT_EQ(util::rng_index_below(wide, std::uint64_t{1} << 32), std::uint64_t{1} << 31);
}

TEST(RandomDraw, NeverReachesTheBound) {
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{7},
                                std::uint64_t{1000}, std::uint64_t{0xFFFFFFFFu}, std::uint64_t{1} << 32,
                                (std::uint64_t{1} << 32) + 1, TWO_63 - 1, TWO_63, TWO_63 + 1, U64_MAX}) {
    SCOPED_TRACE(n);
    for (int k = 0; k < 2000; ++k) {
      ASSERT_LT(util::rng_uniform_below(n), n);
      ASSERT_LT(util::rng_index_below(n), n);
    }
  }
  for (int k = 0; k < 100; ++k) EXPECT_EQ(util::rng_uniform_below(1), 0u);
}

TEST(RandomDraw, SmallBoundsAreDrawnUniformly) {
  constexpr std::size_t n = 10;
  constexpr std::uint64_t draws = 200000;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64-bit form" : "32-bit form");
    std::vector<std::uint64_t> counts(n, 0);
    for (std::uint64_t k = 0; k < draws; ++k)
      ++counts[wide ? util::rng_uniform_below(n) : util::rng_uniform_below_u32(util::thread_random(), n)];
    EXPECT_LT(chi_square(counts, static_cast<double>(draws) / n), chi_square_bound(n));
  }
}

TEST(RandomDraw, BoundsNearTwoToTheSixtyFourSpreadOverTheirRange) {
  // Half of the range lies above its midpoint; with 40,000 draws the share
  // stays within 0.5 +- 0.025 (ten standard deviations).
  constexpr int draws = 40000;
  struct Case {
    std::uint64_t n;
    std::uint64_t midpoint;
  };
  for (const auto& c : {Case{U64_MAX, TWO_63}, Case{TWO_63 + 1, std::uint64_t{1} << 62}}) {
    SCOPED_TRACE(c.n);
    int above = 0;
    for (int k = 0; k < draws; ++k) {
      const std::uint64_t value = util::rng_uniform_below(c.n);
      ASSERT_LT(value, c.n);
      above += value >= c.midpoint;
    }
    EXPECT_NEAR(static_cast<double>(above) / draws, 0.5, 0.025);
  }
}

TEST(RandomShuffle, SwapsFromTheEndWithADrawnPosition) {
  // i = 3 draws 0 (swap 2 and 0), i = 2 draws 0 (swap 1 and 0).
  std::array<int, 3> items{0, 1, 2};
  ScriptedWords words{{0, 0}};
  util::shuffle(std::span<int>(items), words);
  EXPECT_EQ(items, (std::array<int, 3>{1, 2, 0}));
  EXPECT_EQ(words.taken, 2);
  // A draw of i - 1 leaves the position where it is (2 of 3, then 1 of 2).
  std::array<int, 3> kept{0, 1, 2};
  ScriptedWords last{{0xC0000000u, 0x80000000u}};
  util::shuffle(std::span<int>(kept), last);
  EXPECT_EQ(kept, (std::array<int, 3>{0, 1, 2}));
  // Nothing to draw for zero or one item.
  std::vector<int> none;
  ScriptedWords unused{};
  util::shuffle(std::span<int>(none), unused);
  std::array<int, 1> single{7};
  util::shuffle(std::span<int>(single), unused);
  EXPECT_EQ(unused.taken, 0);
}

TEST(RandomShuffle, EachOrderOfThreeItemsIsAboutEquallyLikely) {
  constexpr std::uint64_t shuffles = 60000;
  std::map<std::array<int, 3>, std::uint64_t> seen;
  for (std::uint64_t k = 0; k < shuffles; ++k) {
    std::array<int, 3> items{0, 1, 2};
    util::shuffle(std::span<int>(items));
    ++seen[items];
  }
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::uint64_t> counts;
  for (const auto& [order, count] : seen) counts.push_back(count);
  EXPECT_LT(chi_square(counts, static_cast<double>(shuffles) / 6), chi_square_bound(6));
}

TEST(RandomGenerator, ThreadsDrawTheirOwnWords) {
  std::vector<std::uint64_t> here(8), there(8);
  for (auto& word : here) word = util::thread_random().next_u64();
  std::thread other([&] {
    for (auto& word : there) word = util::thread_random().next_u64();
  });
  other.join();
  EXPECT_NE(here, there);
  EXPECT_NE(here[0], here[1]);
}

TEST(RandomGenerator, AForkedChildDoesNotRepeatTheParentsWords) {
  // A block is in use: without the fork check the child would hand out the
  // words the parent draws next.
  (void)util::thread_random().next_u32();
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    std::array<std::uint32_t, 8> words{};
    for (auto& word : words) word = util::thread_random().next_u32();
    const bool written = write(pipe_ends[1], words.data(), sizeof(words)) == static_cast<ssize_t>(sizeof(words));
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::array<std::uint32_t, 8> parent{};
  for (auto& word : parent) word = util::thread_random().next_u32();
  std::array<std::uint32_t, 8> from_child{};
  std::size_t received = 0;
  while (received < sizeof(from_child)) {
    const ssize_t got =
        read(pipe_ends[0], reinterpret_cast<char*>(from_child.data()) + received, sizeof(from_child) - received);
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
  }
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(received, sizeof(from_child));
  EXPECT_NE(parent, from_child);
}

}  // namespace
