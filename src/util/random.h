// Unpredictable draws for the program's random orders: the music player's
// related tracks and the unseeded random image order.
//
// Each thread has its own generator, made on first use: blocks of 64 32-bit
// words from OpenSSL's DRBG (seeded from the operating system, reseeding
// itself), refilled when used up. Words left in a block when the process
// forks are thrown away in the child, so parent and child never share a
// draw. No lock is taken: only the owning thread touches its generator.
//
// The draws are templates over any word source with next_u32/next_u64, so
// their rejection rules can be checked against words chosen by a test.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

namespace quillmarsh::util {

class ThreadRandom {
 public:
  static constexpr std::size_t BLOCK_WORDS = 64;

  std::uint32_t next_u32();
  // Two consecutive words, the first in the high half.
  std::uint64_t next_u64();

 private:
  friend ThreadRandom& thread_random();
  ThreadRandom() = default;
  void refill();

  std::array<std::uint32_t, BLOCK_WORDS> words_{};
  std::size_t used_ = BLOCK_WORDS;
  std::uint64_t fork_generation_ = 0;
};

// The calling thread's generator.
ThreadRandom& thread_random();

// A uniform integer in 0 .. n - 1 by multiply-and-reject: the high half of
// the 128-bit product of a 64-bit word and n, accepted when the low half is
// at most (n << leading zeros of n) - 1. n = 0 answers 0 (no range to draw from).
template <class Words>
std::uint64_t rng_uniform_below(Words& words, std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(words.next_u64()) * n;
    const auto low = static_cast<std::uint64_t>(product);
    const auto high = static_cast<std::uint64_t>(product >> 64);
    if (low <= zone) return high;
  }
}

// The same method on one 32-bit word and a 64-bit product, for n below 2^32.
template <class Words>
std::uint32_t rng_uniform_below_u32(Words& words, std::uint32_t n) {
  if (n == 0) return 0;
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(words.next_u32()) * n;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

// 0 .. n - 1: the 32-bit form while n fits it, which spends one word.
template <class Words>
std::uint64_t rng_index_below(Words& words, std::uint64_t n) {
  if (n <= std::numeric_limits<std::uint32_t>::max()) return rng_uniform_below_u32(words, static_cast<std::uint32_t>(n));
  return rng_uniform_below(words, n);
}

// On the calling thread's generator.
inline std::uint64_t rng_uniform_below(std::uint64_t n) { return rng_uniform_below(thread_random(), n); }
inline std::uint64_t rng_index_below(std::uint64_t n) { return rng_index_below(thread_random(), n); }

// A uniformly random order, in place: for i from the size down to 2, swap
// position i - 1 with a position drawn from 0 .. i - 1.
template <class T, class Words>
void shuffle(std::span<T> items, Words& words) {
  for (std::size_t i = items.size(); i >= 2; --i) {
    const auto j = static_cast<std::size_t>(rng_index_below(words, i));
    using std::swap;
    swap(items[i - 1], items[j]);
  }
}
template <class T>
void shuffle(std::span<T> items) {
  shuffle(items, thread_random());
}

}  // namespace quillmarsh::util
